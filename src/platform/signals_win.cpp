// Ctrl-C and Ctrl-Break through a console control handler. Windows runs the handler on a
// thread of its own, so it can stop the run itself; without one (or once it lets the event
// pass) the process would end at once.
#include <windows.h>

#include <atomic>
#include <csignal>
#include <mutex>

#include "platform/signals.h"

namespace tamsel::signals {
namespace {

// The handler's reach: the live watcher, if any, and the signal taken.
std::mutex watcher_mutex;
StopWatcher::State* live_watcher = nullptr;  // guarded by watcher_mutex
std::atomic<int> taken_signal{0};

int signal_of(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            return SIGINT;
        case CTRL_BREAK_EVENT:
            return SIGBREAK;
        default:
            return 0;  // closing the console, logging off: the default ending
    }
}

BOOL WINAPI take_console_event(DWORD event);

}  // namespace

struct StopWatcher::State {
    std::function<void(int)> on_stop;
    bool installed = false;
};

namespace {

BOOL WINAPI take_console_event(DWORD event) {
    int signal_number = signal_of(event);
    if (signal_number == 0)
        return FALSE;
    std::lock_guard lock(watcher_mutex);
    if (live_watcher == nullptr)
        return FALSE;
    int none = 0;
    if (taken_signal.compare_exchange_strong(none, signal_number))
        live_watcher->on_stop(signal_number);
    return TRUE;
}

}  // namespace

StopWatcher::StopWatcher(std::function<void(int)> on_stop) : state_(std::make_unique<State>()) {
    state_->on_stop = std::move(on_stop);
    taken_signal.store(0);
    {
        std::lock_guard lock(watcher_mutex);
        live_watcher = state_.get();
    }
    state_->installed = ::SetConsoleCtrlHandler(take_console_event, TRUE) != 0;
}

StopWatcher::~StopWatcher() {
    {
        // A handler running now finishes before the watcher goes.
        std::lock_guard lock(watcher_mutex);
        live_watcher = nullptr;
    }
    if (state_->installed)
        ::SetConsoleCtrlHandler(take_console_event, FALSE);
    taken_signal.store(0);
}

int StopWatcher::signal() const {
    return stop_signal();
}

int stop_signal() {
    std::lock_guard lock(watcher_mutex);
    return live_watcher != nullptr ? taken_signal.load() : 0;
}

}  // namespace tamsel::signals
