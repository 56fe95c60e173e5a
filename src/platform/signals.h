#pragma once
// Stopping a run by a signal: SIGTERM, SIGINT and SIGHUP (on Windows Ctrl-C and Ctrl-Break)
// while the installer does its own work. Ending the process at once would leave partial files
// behind, and as PID 1 of a container a signal without a handler does not reach us at all;
// instead the run is told, unwinds and ends with stopped_error. While a child that stands in
// for us runs (process::Settings::forward_signals), its forwarding takes the signals over.
#include <functional>
#include <memory>

#include "errors.h"

namespace tamsel::signals {

// While alive, the stop signals no longer end the process: the first one runs `on_stop` once,
// on a thread of the watcher's own (so it may lock and wake other threads), and later ones
// change nothing. A signal ignored when the watcher starts (under nohup, say) stays ignored.
// Only one may be alive at a time. Children started meanwhile still get every signal at its
// default (process.h).
class StopWatcher {
  public:
    explicit StopWatcher(std::function<void(int signal)> on_stop);
    ~StopWatcher();
    StopWatcher(const StopWatcher&) = delete;
    StopWatcher& operator=(const StopWatcher&) = delete;

    // The signal that stopped the run; 0 while none came.
    int signal() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// The signal the live watcher took; 0 when none did or no watcher is alive. A child that
// would stand in for us is not started once the run is stopping.
int stop_signal();

// "Stopped by signal N", asking for the exit status 128 + N, as a shell reports a command a
// signal ended.
InstallerError stopped_error(int signal);

}  // namespace tamsel::signals
