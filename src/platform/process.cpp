#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <thread>

#include "platform/signals.h"

extern char** environ;

namespace tamsel::process {
namespace {

std::unexpected<Failure> failure(int error_number, std::string_view context = {}) {
    return std::unexpected(Failure{error_number, io_error_from_errno(error_number, context)});
}

class FileActions {
  public:
    FileActions() : init_error_(posix_spawn_file_actions_init(&actions_)) {}
    ~FileActions() {
        if (init_error_ == 0)
            posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    int init_error() const { return init_error_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
    int init_error_;
};

class SpawnAttributes {
  public:
    SpawnAttributes() : init_error_(posix_spawnattr_init(&attributes_)) {}
    ~SpawnAttributes() {
        if (init_error_ == 0)
            posix_spawnattr_destroy(&attributes_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    int init_error() const { return init_error_; }
    posix_spawnattr_t* get() { return &attributes_; }

  private:
    posix_spawnattr_t attributes_;
    int init_error_;
};

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// What we ignore or block (SIGPIPE, in the installer) is no business of the child's: it gets
// the default disposition of every signal and an empty mask. A child with a time limit leads
// a process group of its own, so that what it started is killed with it.
int reset_signals_in_child(posix_spawnattr_t* attributes, bool own_group) {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (int rc = posix_spawnattr_setsigdefault(attributes, &all); rc != 0)
        return rc;
    if (int rc = posix_spawnattr_setsigmask(attributes, &none); rc != 0)
        return rc;
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_group) {
        if (int rc = posix_spawnattr_setpgroup(attributes, 0); rc != 0)
            return rc;
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    return posix_spawnattr_setflags(attributes, flags);
}

int redirect_to_null(posix_spawn_file_actions_t* actions, int fd, int flags) {
    return posix_spawn_file_actions_addopen(actions, fd, "/dev/null", flags, 0);
}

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
    // Take back the SIGPIPE our write raised, so that it does not strike once unblocked.
    if (error == EPIPE && !was_pending) {
        timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return error;
}

// ---- Signal forwarding ----------------------------------------------------------------
// A signal handler reaches nothing but process-wide state: the child to pass signals on to,
// and the signals that came while there was none yet (bit n for signal n). Lock-free atomics
// are safe in a handler.
std::atomic<pid_t> forward_to{0};
std::atomic<std::uint64_t> unforwarded_signals{0};
// Handlers between reading `forward_to` and sending: the child is not reaped before they end.
std::atomic<int> handlers_running{0};
// The first signal sent on to the child.
std::atomic<int> first_forwarded{0};
static_assert(std::atomic<pid_t>::is_always_lock_free &&
              std::atomic<std::uint64_t>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free);

constexpr std::array kForwardedSignals{SIGTERM, SIGHUP};
constexpr std::array kIgnoredSignals{SIGINT, SIGQUIT};

void send_to_child(pid_t child, int signal_number) {
    int none = 0;
    first_forwarded.compare_exchange_strong(none, signal_number);
    ::kill(child, signal_number);
}

template <class Send>
void send_each(std::uint64_t signals, Send send) {
    for (int signal_number = 1; signal_number < 64; ++signal_number) {
        if (signals & (std::uint64_t{1} << signal_number))
            send(signal_number);
    }
}

extern "C" void forward_signal(int signal_number) {
    int saved_errno = errno;
    handlers_running.fetch_add(1);
    // Whoever takes a signal out of the set sends it: this handler, or attach() when the
    // child was not known yet when the signal came.
    unforwarded_signals.fetch_or(std::uint64_t{1} << signal_number);
    pid_t child = forward_to.load();
    if (child > 0) {
        send_each(unforwarded_signals.exchange(0),
                  [child](int pending) { send_to_child(child, pending); });
    }
    handlers_running.fetch_sub(1);
    errno = saved_errno;
}

// Installed before the child starts, so that no signal falls between our start-up
// dispositions and the forwarding; restored when the child has ended.
class SignalForwarding {
  public:
    explicit SignalForwarding(bool enabled) : enabled_(enabled) {
        if (!enabled_)
            return;
        unforwarded_signals.store(0);
        first_forwarded.store(0);
        struct sigaction forward {};
        forward.sa_handler = forward_signal;
        forward.sa_flags = SA_RESTART;
        sigemptyset(&forward.sa_mask);
        for (int signal_number : kForwardedSignals)
            sigaddset(&forward.sa_mask, signal_number);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        for (std::size_t i = 0; i < kForwardedSignals.size(); ++i)
            ::sigaction(kForwardedSignals[i], &forward, &saved_forwarded_[i]);
        for (std::size_t i = 0; i < kIgnoredSignals.size(); ++i)
            ::sigaction(kIgnoredSignals[i], &ignore, &saved_ignored_[i]);
    }
    ~SignalForwarding() {
        if (!enabled_)
            return;
        detach();
        for (std::size_t i = 0; i < kForwardedSignals.size(); ++i)
            ::sigaction(kForwardedSignals[i], &saved_forwarded_[i], nullptr);
        for (std::size_t i = 0; i < kIgnoredSignals.size(); ++i)
            ::sigaction(kIgnoredSignals[i], &saved_ignored_[i], nullptr);
        // A signal that found no child (it failed to start, or had just ended) is ours again.
        send_each(unforwarded_signals.exchange(0), [](int pending) { ::raise(pending); });
    }
    SignalForwarding(const SignalForwarding&) = delete;
    SignalForwarding& operator=(const SignalForwarding&) = delete;

    void attach(pid_t child) {
        if (!enabled_)
            return;
        forward_to.store(child);
        send_each(unforwarded_signals.exchange(0),
                  [child](int pending) { send_to_child(child, pending); });
    }
    int forwarded() const { return enabled_ ? first_forwarded.load() : 0; }
    // Before the child is reaped: its PID may then be reused by another process.
    void detach() {
        if (!enabled_)
            return;
        forward_to.store(0);
        while (handlers_running.load() != 0)
            sched_yield();
    }

  private:
    bool enabled_;
    std::array<struct sigaction, kForwardedSignals.size()> saved_forwarded_{};
    std::array<struct sigaction, kIgnoredSignals.size()> saved_ignored_{};
};

// ---- Orphans --------------------------------------------------------------------------
// As PID 1 of a PID namespace, or as a child subreaper, every orphan below us becomes our
// child: nobody else reaps it, so we do, or each stays a zombie for as long as we run.
bool reaps_orphans() {
    int subreaper = 0;
    return ::getpid() == 1 ||
           (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) == 0 && subreaper != 0);
}

// Waits until `child` has ended, without reaping it, so that no forwarded signal can reach
// another process that received its PID after it. A reaper reaps the orphans that end
// meanwhile; the child is only looked at, so that its status stays ours.
int wait_until_ended(pid_t child, bool reaper) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(reaper ? P_ALL : P_PID, reaper ? 0 : static_cast<id_t>(child), &info,
                     WEXITED | WNOWAIT) != 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (info.si_pid == child)
            return 0;
        while (::waitpid(info.si_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

// The orphans that ended together with the child, which the wait above did not come to.
void reap_ended_orphans() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// ---- Captured output and time limits ------------------------------------------------------
constexpr std::size_t kMaxCaptured = std::size_t{1} << 20;

// Reads the captured stream until the child closes it and, with a deadline, kills the child's
// process group once that passes. True when it was killed. The child is not reaped here.
bool collect_until_ended(pid_t child, Fd& captured, std::string& text,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
    using namespace std::chrono;
    for (;;) {
        int wait_ms = -1;
        if (deadline) {
            auto remaining = duration_cast<milliseconds>(*deadline - steady_clock::now()).count();
            if (remaining <= 0) {
                ::kill(-child, SIGKILL);
                return true;
            }
            // Without a stream to wait on, whether the child ended is asked now and then.
            wait_ms = captured.get() >= 0 ? static_cast<int>(remaining)
                                          : static_cast<int>(std::min<long long>(remaining, 10));
        }
        if (captured.get() >= 0) {
            pollfd ready{captured.get(), POLLIN, 0};
            int n = ::poll(&ready, 1, wait_ms);
            if (n < 0 && errno != EINTR)
                captured.reset();
            if (n <= 0)
                continue;
            char buffer[4096];
            ssize_t got = ::read(captured.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                captured.reset();
                continue;
            }
            // Past the limit the stream is still read, so that the child does not block.
            std::size_t room = kMaxCaptured - text.size();
            text.append(buffer, std::min(room, static_cast<std::size_t>(got)));
            continue;
        }
        if (!deadline)
            return false;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
            errno != EINTR)
            return false;
        if (info.si_pid == child)
            return false;
        std::this_thread::sleep_for(milliseconds(wait_ms));
    }
}

}  // namespace

std::expected<Exit, Failure> run(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const Settings& settings) {
    FileActions actions;
    if (actions.init_error() != 0)
        return failure(actions.init_error());
    SpawnAttributes attributes;
    if (attributes.init_error() != 0)
        return failure(attributes.init_error());
    if (int rc = reset_signals_in_child(attributes.get(), settings.time_limit.has_value()); rc != 0)
        return failure(rc);

    const std::filesystem::path& working_directory = settings.working_directory;
    if (!working_directory.empty()) {
        // posix_spawn reports a failed chdir with the same code as a missing program; check
        // the directory first so that the error names the right path.
        struct stat st {};
        if (::stat(working_directory.c_str(), &st) != 0)
            return failure(errno, working_directory.string());
        if (!S_ISDIR(st.st_mode))
            return failure(ENOTDIR, working_directory.string());
        if (int rc = posix_spawn_file_actions_addchdir_np(actions.get(), working_directory.c_str());
            rc != 0) {
            return failure(rc, working_directory.string());
        }
    }

    Fd input_read, input_write;
    int rc = 0;
    if (settings.input == Input::Data) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return failure(errno);
        input_read.reset(fds[0]);
        input_write.reset(fds[1]);
        rc = posix_spawn_file_actions_adddup2(actions.get(), input_read.get(), STDIN_FILENO);
    } else if (settings.input == Input::Null) {
        rc = redirect_to_null(actions.get(), STDIN_FILENO, O_RDONLY);
    }
    if (rc == 0 && settings.output == Output::Null)
        rc = redirect_to_null(actions.get(), STDOUT_FILENO, O_WRONLY);
    if (rc == 0 && settings.error == Output::Null)
        rc = redirect_to_null(actions.get(), STDERR_FILENO, O_WRONLY);
    Fd captured_read, captured_write;
    if (rc == 0 && settings.error == Output::Capture) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return failure(errno);
        captured_read.reset(fds[0]);
        captured_write.reset(fds[1]);
        rc = posix_spawn_file_actions_adddup2(actions.get(), captured_write.get(), STDERR_FILENO);
    }
    // The child gets the standard streams only, not our connections and files; a clipboard
    // tool may even outlive us holding them.
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    if (rc != 0)
        return failure(rc);

    // A relative program path names a file from where we are, not from the child's directory.
    std::string executable = program;
    if (program.find('/') != std::string::npos && !working_directory.empty()) {
        std::error_code ec;
        std::filesystem::path absolute = std::filesystem::absolute(program, ec);
        if (!ec)
            executable = absolute.string();
    }

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    SignalForwarding forwarding(settings.forward_signals);
    // A stop that came before the forwarding took over ends the run instead of starting it.
    if (settings.forward_signals) {
        if (int stopped = signals::stop_signal(); stopped != 0)
            return std::unexpected(Failure{EINTR, signals::stopped_error(stopped)});
    }
    const bool reaper = reaps_orphans();
    pid_t pid = 0;
    rc = posix_spawnp(&pid, executable.c_str(), actions.get(), attributes.get(), argv.data(),
                      environ);
    if (rc != 0)
        return failure(rc, program);
    forwarding.attach(pid);
    // Only the child's end keeps the stream open now.
    captured_write.reset();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (settings.time_limit)
        deadline = std::chrono::steady_clock::now() + *settings.time_limit;

    Exit exit;
    if (settings.input == Input::Data) {
        input_read.reset();
        exit.input_error = write_all_without_sigpipe(input_write.get(), settings.input_data);
        input_write.reset();
    }
    if (captured_read.get() >= 0 || deadline)
        exit.timed_out = collect_until_ended(pid, captured_read, exit.captured_error, deadline);

    if (int error = wait_until_ended(pid, reaper); error != 0)
        return failure(error, program);
    forwarding.detach();
    exit.forwarded_signal = forwarding.forwarded();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return failure(errno, program);
    }
    if (reaper)
        reap_ended_orphans();
    if (WIFEXITED(status)) {
        exit.exited = true;
        exit.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exit.signal = WTERMSIG(status);
    }
    return exit;
}

}  // namespace tamsel::process
