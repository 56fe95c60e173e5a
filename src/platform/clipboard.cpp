#include "platform/clipboard.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace tamsel::clipboard {
namespace {

using Command = std::vector<std::string>;

bool env_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// The tools to try, best first; a later one is used only when an earlier one is not
// installed.
std::vector<Command> candidate_tools() {
#if defined(__APPLE__)
    return {{"pbcopy"}};
#elif defined(_WIN32)
    return {{"clip"}};
#else
    std::vector<Command> tools;
    if (env_set("WAYLAND_DISPLAY"))
        tools.push_back({"wl-copy"});
    if (env_set("DISPLAY")) {
        tools.push_back({"xclip", "-selection", "clipboard", "-in"});
        tools.push_back({"xsel", "--clipboard", "--input"});
    }
    return tools;
#endif
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

class SpawnActions {
  public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

// Writes all of `data`; a reader that went away gives EPIPE instead of killing us.
int write_all_without_sigpipe(int fd, std::string_view data) {
    sigset_t pipe_only, old_mask;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    sigset_t pending;
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    int error = 0;
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    if (error == EPIPE && !was_pending) {
        timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return error;
}

struct Outcome {
    bool installed = true;
    Status status;
};

Outcome run_tool(const Command& command, std::string_view text) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {true, std::unexpected(io_error_from_errno(errno))};
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);

    // xclip leaves a process behind that keeps the selection; it must not hold on to our
    // output streams, or whoever reads them waits for that process to end.
    SpawnActions actions;
    ::posix_spawn_file_actions_adddup2(actions.get(), read_end.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The tool may outlive us holding the selection: it must not hold our connections too.
    ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

    std::vector<char*> argv;
    for (const std::string& arg : command)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int spawn_error = ::posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
    if (spawn_error == ENOENT)
        return {false, fail("Clipboard tool " + command[0] + " not found")};
    if (spawn_error != 0)
        return {true, std::unexpected(io_error_from_errno(spawn_error, command[0]))};
    read_end.reset();

    int write_error = write_all_without_sigpipe(write_end.get(), text);
    write_end.reset();

    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR)
            return {true, std::unexpected(io_error_from_errno(errno, command[0]))};
    }
    if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
        return {true, fail("Clipboard tool " + command[0] + " failed")};
    }
    if (write_error != 0)
        return {true, std::unexpected(io_error_from_errno(write_error, command[0]))};
    return {true, {}};
}

}  // namespace

Status set_text(std::string_view utf8_text) {
    std::vector<Command> tools = candidate_tools();
    if (tools.empty())
        return fail("No desktop display to reach the clipboard");
    Status last = fail("No clipboard tool found");
    for (const Command& tool : tools) {
        Outcome outcome = run_tool(tool, utf8_text);
        if (outcome.installed)
            return outcome.status;
        last = std::move(outcome.status);
    }
    return last;
}

}  // namespace tamsel::clipboard
