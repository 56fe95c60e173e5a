#include "platform/signals.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

namespace tamsel::signals {
namespace {

// A handler reaches nothing but process-wide state: the pipe that wakes the watcher's thread
// and the signal taken. Lock-free atomics and write() are safe in a handler.
std::atomic<int> wake_fd{-1};
std::atomic<int> taken_signal{0};
// Handlers between entering and writing: the pipe is not closed before they end.
std::atomic<int> handlers_running{0};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr std::array kStopSignals{SIGTERM, SIGINT, SIGHUP};

extern "C" void take_stop_signal(int signal_number) {
    int saved_errno = errno;
    handlers_running.fetch_add(1);
    int none = 0;
    taken_signal.compare_exchange_strong(none, signal_number);
    if (int fd = wake_fd.load(); fd >= 0) {
        unsigned char byte = 1;
        [[maybe_unused]] ssize_t written = ::write(fd, &byte, 1);
    }
    handlers_running.fetch_sub(1);
    errno = saved_errno;
}

void wait_for_handlers() {
    while (handlers_running.load() != 0)
        sched_yield();
}

}  // namespace

struct StopWatcher::State {
    std::function<void(int)> on_stop;
    int read_fd = -1;
    int write_fd = -1;
    std::atomic<bool> ending{false};
    std::array<struct sigaction, kStopSignals.size()> saved{};
    std::array<bool, kStopSignals.size()> replaced{};  // our handler in place of `saved`
    std::thread thread;

    // Sleeps in read() until a handler or the destructor writes a byte.
    void watch() {
        bool stopped = false;
        for (;;) {
            unsigned char bytes[64];
            ssize_t n = ::read(read_fd, bytes, sizeof bytes);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || ending.load())
                return;
            if (int signal_number = taken_signal.load(); signal_number != 0 && !stopped) {
                stopped = true;
                on_stop(signal_number);
            }
        }
    }
};

StopWatcher::StopWatcher(std::function<void(int)> on_stop) : state_(std::make_unique<State>()) {
    state_->on_stop = std::move(on_stop);
    int fds[2];
    // Without a pipe (no descriptor left) the signals end the process as they would anyway.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    state_->read_fd = fds[0];
    state_->write_fd = fds[1];
    // A handler must never block, however many signals come before the thread reads.
    ::fcntl(state_->write_fd, F_SETFL, O_NONBLOCK);
    taken_signal.store(0);
    wake_fd.store(state_->write_fd);
    state_->thread = std::thread([state = state_.get()] { state->watch(); });

    struct sigaction take {};
    take.sa_handler = take_stop_signal;
    take.sa_flags = SA_RESTART;
    sigemptyset(&take.sa_mask);
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        // A signal we were started with ignored (nohup, a background job) stays ignored.
        ::sigaction(kStopSignals[i], nullptr, &state_->saved[i]);
        if (state_->saved[i].sa_handler == SIG_IGN)
            continue;
        state_->replaced[i] = ::sigaction(kStopSignals[i], &take, nullptr) == 0;
    }
}

StopWatcher::~StopWatcher() {
    if (state_->read_fd < 0)
        return;
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        if (state_->replaced[i])
            ::sigaction(kStopSignals[i], &state_->saved[i], nullptr);
    }
    wake_fd.store(-1);
    wait_for_handlers();
    state_->ending.store(true);
    // The thread drains the pipe, so a full one takes this byte soon.
    unsigned char byte = 0;
    while (::write(state_->write_fd, &byte, 1) < 0 && (errno == EINTR || errno == EAGAIN))
        sched_yield();
    state_->thread.join();
    ::close(state_->read_fd);
    ::close(state_->write_fd);
    taken_signal.store(0);
}

int StopWatcher::signal() const {
    return stop_signal();
}

int stop_signal() {
    // A handler that has begun has taken its signal once it ends.
    wait_for_handlers();
    return taken_signal.load();
}

}  // namespace tamsel::signals
