#pragma once
// End-to-end harness: runs the offline mirror and the installer binary as child processes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/processes.h"

namespace tamsel::e2e {

struct MirrorOptions {
    bool tls = false;
    int latency_ms = 0;
    long long server_jar_size = 0;  // --server-jar-size when above 0
};

// Starts tamsel-mirror as a child process, reads its base URL, kills it in the destructor.
class Mirror {
  public:
    explicit Mirror(MirrorOptions options = {});
    ~Mirror();
    Mirror(const Mirror&) = delete;
    Mirror& operator=(const Mirror&) = delete;

    std::string base_url() const;  // e.g. http://localhost:PORT (it listens on 127.0.0.1)
    // TAMSEL_MANIFEST_URL=<base>, TAMSEL_META_URL=<base>/meta, TAMSEL_MAVEN_URL=<base>/maven,
    // and SSL_CERT_FILE=<ca> when tls (as shown_path gives it).
    std::vector<std::string> env() const;

    // Faults apply to requests whose path equals `path`; a path ending in "*" matches every
    // path starting with what comes before the "*". A later fault for the same path replaces it.
    void set_fault(const std::string& path, int status, const std::string& body = "");
    // Body cut short, connection closed: for `count` requests (-1: all).
    void set_truncated(const std::string& path, int count = -1);
    void set_stalled(const std::string& path);  // never answers (until clear_faults)
    // The next `count` requests for `path` get `status` (with a Retry-After of `retry_after`
    // seconds when 0 or more); later ones are served normally.
    void fail_next(const std::string& path, int status, int count, int retry_after = -1);
    // The next `count` requests for `path` (all with -1) have their connection reset, unanswered.
    void reset_connection(const std::string& path, int count = -1);
    void set_stalled_body(const std::string& path);  // headers, then nothing (until clear_faults)
    void set_endless(const std::string& path);       // status 200 and a chunked body without end
    void set_redirect(const std::string& path, const std::string& location);  // 302 to location
    void set_latency(int ms);
    void set_delay(const std::string& path, int ms);  // this path answers ms later (until clear)
    void clear_faults();
    std::vector<std::string> requests() const;  // paths requested so far, in order
    // The same, each followed by a tab and the value of each named request header
    // ("if-none-match,if-modified-since"; empty when the request had none).
    std::vector<std::string> requests_with(const std::string& headers) const;
    // Which validators documents are sent with (both by default).
    void set_validators(bool etag, bool last_modified);
    void reset_requests();
    // GET a document from the mirror (for expected values in tests); throws unless the status is
    // 200. Such requests are not logged and see no faults or latency.
    std::string fetch(const std::string& path) const;

    // Additions.
    const std::filesystem::path& ca_file() const { return ca_file_; }  // empty without tls
    int pid() const { return pid_; }

  private:
    std::string control(const std::string& path, const std::string& body = "") const;

    int pid_ = -1;
    int lifeline_fd_ = -1;  // write end of the mirror's stdin
    std::string base_url_;
    std::string control_url_;  // base_url_ with the address for localhost
    std::filesystem::path work_dir_;
    std::filesystem::path ca_file_;
};

// The runner of any program without a shell lives in the test support library.
using tamsel::testing::run_program;
using RunResult = tamsel::testing::RunResult;

// Runs build/tamsel-installer with args as run_program runs a program: env entries are added to
// a CLEAN environment holding only PATH and HOME (set to a temp dir unless given); cwd default =
// current dir. A run that outlives `timeout` is killed (exit_status -1, a note on err).
RunResult run_installer(const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {},
                        const std::filesystem::path& cwd = {},
                        std::chrono::seconds timeout = std::chrono::seconds(300));

// TAMSEL_E2E_INSTALLER, when set, names another build of the installer to test.
std::filesystem::path installer_path();
// True when that build is the Windows one: an .exe, or the Wine wrapper
// (tamsel-installer-wine) that scripts/build-windows.sh writes. Tests of what Wine cannot
// give (X11, Linux programs as java, pseudo-terminals, resource limits, Unix directory
// links, a certificate directory under Schannel) skip themselves there.
bool installer_is_windows();
// `path` as the installer shows it: as it is, or for the Windows build under Wine on the Z:
// drive with backslashes.
std::string shown_path(const std::filesystem::path& path);
std::filesystem::path mirror_path();
std::filesystem::path mirror_data_dir();

// What the installer writes before the reason of a failure.
inline constexpr std::string_view kFailurePrefix = "Failed to load Tamsel Installer CLI: ";

// `env` followed by `more`: later entries win in run_installer.
std::vector<std::string> with_env(std::vector<std::string> env,
                                  const std::vector<std::string>& more);
// The lines of `text` without their line feeds.
std::vector<std::string> lines_of(const std::string& text);
// Every entry below `root`: directories as "/", links as "-> target", files by content.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

// A fixture whose test suite shares one mirror; faults are cleared around every test.
class SharedMirrorTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;
    static Mirror& mirror() { return *mirror_; }

  private:
    static Mirror* mirror_;
};

}  // namespace tamsel::e2e
