/*
 * Starts an X server and learns its display number through a pipe, and reads a selection by
 * running an external program and returning what it printed.
 */
#include "support/x11_display.h"

#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "support/processes.h"

namespace tamsel::testing {

Xvfb::Xvfb() {
    Pipe display_fd = make_pipe();
    try {
        pid_ = spawn_process("Xvfb",
                             {"-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "320x240x24"},
                             current_environment(), {}, {.fd3 = display_fd.write_end.get()});
    } catch (const std::runtime_error&) {
        pid_ = -1;
        return;
    }
    // Drop the parent's copy of the write end: while it stays open, the read loop would not see
    // end of file if Xvfb exits without writing a number, and would block.
    display_fd.write_end.reset();
    // Xvfb writes the display number once it accepts connections.
    std::string number;
    char c;
    while (::read(display_fd.read_end.get(), &c, 1) == 1 && c != '\n')
        number += c;
    if (!number.empty())
        display_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        wait_exit_status(pid_);
    }
}

std::string read_clipboard(const std::string& display) {
    return run_program("xclip", {"-selection", "clipboard", "-o"}, {"DISPLAY=" + display}).out;
}

}  // namespace tamsel::testing
