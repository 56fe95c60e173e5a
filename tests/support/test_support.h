#pragma once
// Shared helpers for the tests: loopback HTTP servers, temporary directories, child processes
// run without a shell, and readers for what those processes produce.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tamsel::testing {

// An httplib::Server listening on 127.0.0.1 on a free port in a thread of its own.
class LoopbackServer {
  public:
    // A stop waits for idle kept-alive connections of the shared client to time out.
    enum class KeepAlive {
        Reuse,  // connections stay open for a second: requests in a row reuse one
        Close,  // every response closes its connection: the stop does not wait (a server per test)
    };
    explicit LoopbackServer(KeepAlive keep_alive = KeepAlive::Reuse);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& server() { return server_; }
    // Starts listening; register handlers before.
    void start();
    int port() const { return port_; }
    std::string base_url() const;

  private:
    httplib::Server server_;
    int port_ = 0;
    int listen_fd_ = -1;
    std::atomic<bool> listen_returned_{false};
    std::thread thread_;
};

// A started loopback server answering every GET with the document set for its path (as JSON),
// or else with `fallback` (default: 404). It records every request target.
class DocumentServer {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    explicit DocumentServer(Handler fallback = nullptr);
    DocumentServer(const DocumentServer&) = delete;
    DocumentServer& operator=(const DocumentServer&) = delete;

    void serve(const std::string& path, std::string body);
    // Forgets the documents and the recorded targets.
    void clear();
    std::vector<std::string> targets() const;
    std::string base_url() const { return server_.base_url(); }
    std::string url(const std::string& path) const { return base_url() + path; }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> documents_;
    std::vector<std::string> targets_;
    Handler fallback_;
    LoopbackServer server_;  // last: stops before the state its handler reads goes away
};

// A fixture whose test suite shares one DocumentServer, started in the suite's SetUpTestSuite
// by start_document_server; documents and recorded targets are forgotten before every test.
class DocumentServerTest : public ::testing::Test {
  protected:
    static DocumentServer& start_document_server(DocumentServer::Handler fallback = nullptr);
    static void stop_document_server() { server_.reset(); }
    void SetUp() override { server_->clear(); }

    static std::string url(const std::string& path) { return server_->url(path); }
    static void serve(const std::string& path, std::string body) {
        server_->serve(path, std::move(body));
    }
    static std::vector<std::string> targets() { return server_->targets(); }

  private:
    static inline std::unique_ptr<DocumentServer> server_;
};

// A fresh directory under the system temp directory, removed with its content.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);
std::string replace_all(std::string text, const std::string& from, const std::string& to);
// Names of the entries directly in `directory`, sorted.
std::vector<std::string> entry_names(const std::filesystem::path& directory);

// Sets (or, with no value, removes) an environment variable for the lifetime of the object.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ScopedEnv(std::string name, const char* value);  // nullptr removes
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// ---- Child processes ------------------------------------------------------------------

// Closes a file descriptor on scope exit.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    int get() const { return fd_; }
    int release();
    void reset(int fd = -1);

  private:
    int fd_;
};

struct Pipe {
    Fd read_end;
    Fd write_end;
};

// Both ends close on exec; throws on failure.
Pipe make_pipe();

// Descriptors a child starts with; -1 means /dev/null for 0-2 and nothing for 3.
struct ChildFds {
    int in = -1;
    int out = -1;
    int err = -1;
    int fd3 = -1;
};

// Starts `program` (looked up on PATH when it has no "/") with `args` and exactly `env`, no
// shell; throws when it cannot start. Reap it with wait_exit_status.
pid_t spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                    std::vector<std::string> env, const std::filesystem::path& cwd,
                    const ChildFds& fds);
// The exit status, or -1 when the process ended by a signal.
int wait_exit_status(pid_t pid);
// "PATH=..." of this process (a default when unset).
std::string path_entry();

struct RunResult {
    int exit_status = -1;  // -1 when the process was killed by a signal or the timeout
    std::string out;
    std::string err;
};

// Runs `program` to its end without a shell. The child sees a CLEAN environment holding only
// PATH, HOME (a fresh temp dir unless given) and the `env` entries ("NAME=value", later ones
// replace earlier ones); cwd default = current dir; stdin is /dev/null. A run that outlives
// `timeout` is killed (exit_status -1, a note on err).
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {},
                      const std::filesystem::path& cwd = {},
                      std::chrono::seconds timeout = std::chrono::seconds(300));
// The same with standard error and standard output merged into `out` in the order written.
RunResult run_program_merged(const std::filesystem::path& program,
                             const std::vector<std::string>& args,
                             const std::vector<std::string>& env = {},
                             const std::filesystem::path& cwd = {},
                             std::chrono::seconds timeout = std::chrono::seconds(300));

// ---- ZIP archives as other tools see them ---------------------------------------------

struct ZipListing {
    std::string mode, method, name;
};

// Entries as zipinfo lists them: permission string, method and name; expects zipinfo to pass.
std::vector<ZipListing> zipinfo_listing(const std::filesystem::path& archive);
// Expects `unzip -t` to find no errors in the archive.
void expect_valid_zip(const std::filesystem::path& archive);

struct ZipEntry {
    std::string name;
    int method = 0;  // 0 stored, 8 deflate, ...
    std::uint32_t unix_mode = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t size = 0;
};

// The entries as the central directory records them, in directory order. Reads the records
// directly (no decompression), so it also shows the method, mode and CRC a writer chose.
// Fails with a message naming the archive when it cannot be read or its directory is damaged.
std::expected<std::vector<ZipEntry>, std::string> zip_entries(const std::filesystem::path& archive);

// ---- X11 --------------------------------------------------------------------------------

// An X server of our own on a display number it picks itself; ended by its PID. display() is
// empty when it did not start.
class Xvfb {
  public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

// The text of the CLIPBOARD selection on `display`, as xclip reads it back.
std::string read_clipboard(const std::string& display);

}  // namespace tamsel::testing
