#pragma once
// Child processes: the one way the installer starts a program (Java, the clipboard tools) and
// waits for it. A child starts clean: every signal at its default disposition, no signal
// blocked, no descriptor of ours but the three standard streams, our environment unchanged.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"

namespace tamsel::process {

// How a child ended: `exit_code` when it exited, `signal` when a signal ended it.
struct Exit {
    bool exited = false;
    int exit_code = 0;
    int signal = 0;
    // With Input::Data: the error number of feeding the child's standard input (for example
    // EPIPE when it ended without reading all), 0 when everything was written.
    int input_error = 0;
    // With Output::Capture for the error stream: what the child wrote there (at most 1 MiB).
    std::string captured_error{};
    // The time limit passed and the child was killed.
    bool timed_out = false;
    // With forward_signals: the first signal passed on to the child, 0 when none was.
    int forwarded_signal = 0;
};

enum class Input {
    Inherit,  // our standard input
    Null,     // /dev/null
    Data,     // a pipe fed with `Settings::input_data`, closed after it
};

enum class Output {
    Inherit,  // our standard output or error
    Null,     // /dev/null
    Capture,  // the error stream only: kept in Exit::captured_error
};

struct Settings {
    std::filesystem::path working_directory{};  // empty: ours
    Input input = Input::Inherit;
    std::string_view input_data{};
    Output output = Output::Inherit;
    Output error = Output::Inherit;
    // For a child that stands in for us, such as the server: while it runs, SIGTERM and
    // SIGHUP sent to us are passed on to it and we keep waiting; SIGINT and SIGQUIT are
    // ignored, as the terminal sends them to the child itself. This also works when we are
    // PID 1 of a container, where a signal without a handler never reaches us. Only one
    // such child may run at a time. On Windows, where the console sends Ctrl-C and Ctrl-Break
    // to the child as well, we ignore them while it runs. Once a stop signal ended the run
    // (signals.h), such a child is not started: the failure is signals::stopped_error.
    bool forward_signals = false;
    // For a helper that must answer soon (a probe): once this has passed, the child and what
    // it started are killed. Not together with forward_signals.
    std::optional<std::chrono::milliseconds> time_limit{};
};

// Why a child could not be started or waited for: the system's error number and its
// conversion (a file-system error naming the program or directory).
struct Failure {
    int error_number = 0;
    InstallerError error;
};

// Starts `program` (looked up on PATH when it has no "/") with `arguments` after it and waits
// until it ends. Our buffered output is flushed first so that it comes before the child's. A
// program named by a relative path is found from our working directory, not the child's. A
// program that cannot be started (not found, not executable, working directory missing) is a
// Failure. As PID 1 or a child subreaper, where orphans are re-parented to us, the orphans
// that end while the child runs are reaped too; no other child of ours may then be waited
// for at the same time.
std::expected<Exit, Failure> run(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const Settings& settings = {});

}  // namespace tamsel::process
