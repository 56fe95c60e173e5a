#pragma once
// Child processes for the tests, started without a shell: descriptors and pipes, a spawn with
// exactly the given environment, and a runner that collects what a program writes.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tamsel::testing {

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
// shell; throws when it cannot start. Reap it with wait_exit_status. The installer's cache is
// off ("TAMSEL_CACHE_DIR=") unless `env` names one: a run sees no other run's documents.
pid_t spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                    std::vector<std::string> env, const std::filesystem::path& cwd,
                    const ChildFds& fds);
// The exit status, or -1 when the process ended by a signal.
int wait_exit_status(pid_t pid);
// "PATH=..." of this process (a default when unset).
std::string path_entry();
// Every "NAME=value" entry of this process's environment, for a child that inherits it whole.
std::vector<std::string> current_environment();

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

}  // namespace tamsel::testing
