#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <csignal>

#include "net/net.h"
#include "platform/log.h"
#include "ui/cli/cli.h"
#include "version.h"

namespace {

// A standard stream that was closed at start-up would be reused by the next file or socket we
// open, and listings or log lines would land there. Such a number is taken by /dev/null opened
// for reading only, so writes to it still fail as they would on the closed stream.
void reserve_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1)
            ::open("/dev/null", O_RDONLY);  // takes the lowest free number
    }
}

}  // namespace

int main(int argc, char** argv) {
    reserve_closed_standard_streams();
    // libarchive needs a UTF-8 character type to read entry names.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    // libcurl's global state and the proxy environment must be set up before any thread exists.
    tamsel::net::init_process();
    // A closed output pipe (`game-versions | head -1`) must give an error, not kill us. The
    // programs we start get every signal at its default again (platform/process).
    std::signal(SIGPIPE, SIG_IGN);

    tamsel::log::init_from_env();
    tamsel::log::info("tamsel_installer", "Tamsel Installer v{}", tamsel::VERSION);
    // No curl_global_cleanup: the shared client lives until static destruction.
    return tamsel::ui::cli::run({argv, static_cast<std::size_t>(argc)});
}
