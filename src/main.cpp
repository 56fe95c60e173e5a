#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "platform/log.h"
#include "ui/cli/cli.h"
#ifdef _WIN32
#include "platform/startup_win.h"
#endif

namespace {

// A standard stream that was closed at start-up would be reused by the next file or socket we
// open, and listings or log lines would land there. Such a number is taken by /dev/null opened
// for reading only, so writes to it still fail as they would on the closed stream.
#ifndef _WIN32
void reserve_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1)
            ::open("/dev/null", O_RDONLY);  // takes the lowest free number
    }
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    tamsel::startup::prepare_console();
    std::vector<std::string> arguments = tamsel::startup::utf8_arguments();
    std::vector<char*> utf8_argv;
    for (std::string& argument : arguments)
        utf8_argv.push_back(argument.data());
    if (!utf8_argv.empty()) {
        argc = static_cast<int>(utf8_argv.size());
        argv = utf8_argv.data();
    }
#else
    reserve_closed_standard_streams();
#endif
    // The proxy environment must be set up before any thread exists.
    tamsel::ui::cli::prepare_process();
    // A closed output pipe (`game-versions | head -1`) must give an error, not kill us. The
    // programs we start get every signal at its default again (platform/process).
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif

    tamsel::log::init_from_env();
#ifdef _WIN32
    const bool waits = tamsel::startup::waits_before_closing(
        {static_cast<std::size_t>(argc), tamsel::startup::console_process_count()});
    int status = tamsel::ui::cli::run({argv, static_cast<std::size_t>(argc)});
    if (waits)
        tamsel::startup::wait_for_enter();
    return status;
#else
    return tamsel::ui::cli::run({argv, static_cast<std::size_t>(argc)});
#endif
}
