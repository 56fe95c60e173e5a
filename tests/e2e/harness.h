#pragma once
// End-to-end harness: runs the offline mirror and the installer binary as child processes.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tamsel::e2e {

struct MirrorOptions {
    bool tls = false;
    int latency_ms = 0;
};

// Starts tamsel-mirror as a child process, reads its base URL, kills it in the destructor.
class Mirror {
  public:
    explicit Mirror(MirrorOptions options = {});
    ~Mirror();
    Mirror(const Mirror&) = delete;
    Mirror& operator=(const Mirror&) = delete;

    std::string base_url() const;  // e.g. http://127.0.0.1:PORT
    // TAMSEL_MANIFEST_URL=<base>, TAMSEL_META_URL=<base>/meta, TAMSEL_MAVEN_URL=<base>/maven,
    // and SSL_CERT_FILE=<ca> when tls.
    std::vector<std::string> env() const;

    // Faults apply to requests whose path equals `path`; a path ending in "*" matches every
    // path starting with what comes before the "*". A later fault for the same path replaces it.
    void set_fault(const std::string& path, int status, const std::string& body = "");
    void set_truncated(const std::string& path);  // body cut short, connection closed
    void set_stalled(const std::string& path);    // never answers (until clear_faults)
    void set_latency(int ms);
    void clear_faults();
    std::vector<std::string> requests() const;  // paths requested so far, in order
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
    std::filesystem::path work_dir_;
    std::filesystem::path ca_file_;
};

struct RunResult {
    int exit_status = -1;  // -1 when the process was killed by a signal or the timeout
    std::string out;
    std::string err;
};

// Runs build/tamsel-installer with args; env entries are added to a CLEAN environment holding
// only PATH, HOME (set to a temp dir unless given) and TAMSEL_LOG_STYLE unset; cwd default =
// current dir. A run that outlives `timeout` is killed (exit_status -1, a note on err).
RunResult run_installer(const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {},
                        const std::filesystem::path& cwd = {},
                        std::chrono::seconds timeout = std::chrono::seconds(300));

// Runs any program the same way (no shell); `program` is looked up on PATH when it has no "/".
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {},
                      const std::filesystem::path& cwd = {},
                      std::chrono::seconds timeout = std::chrono::seconds(300));

std::filesystem::path installer_path();
std::filesystem::path mirror_path();
std::filesystem::path mirror_data_dir();

}  // namespace tamsel::e2e
