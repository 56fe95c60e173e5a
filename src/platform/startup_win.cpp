/*
 * Readies the standard streams and console, rebuilds the command line as UTF-8, and decides
 * whether to hold the window open. The decision itself is pure: the caller fills a ConsoleStart,
 * so it can be tested without a console.
 */
#include "platform/startup_win.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/utf16_win.h"

namespace tamsel::startup {

void prepare_console() {
    for (int fd = 0; fd <= 2; ++fd) {
        // A closed stream would be taken by the next file we open: NUL holds its number, read
        // only, so that writes to it still fail as they would on the closed stream.
        if (::_get_osfhandle(fd) == -1) {
            int opened = ::_wopen(L"NUL", _O_RDONLY);
            // The open returns the lowest free descriptor, often fd itself; another number is
            // duplicated onto fd and closed.
            if (opened >= 0 && opened != fd) {
                ::_dup2(opened, fd);
                ::_close(opened);
            }
        }
        ::_setmode(fd, _O_BINARY);
    }
    ::SetConsoleOutputCP(CP_UTF8);
    for (DWORD id : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE console = ::GetStdHandle(id);
        DWORD mode = 0;
        // Fails for a stream redirected to a file or pipe, which is then left alone.
        if (console != INVALID_HANDLE_VALUE && ::GetConsoleMode(console, &mode))
            ::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}

std::vector<std::string> utf8_arguments() {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    if (wide == nullptr)
        return arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        arguments.push_back(utf16::to_utf8(wide[i]));
    ::LocalFree(wide);
    return arguments;
}

bool waits_before_closing(const ConsoleStart& start) {
    return start.arguments <= 1 && start.console_processes == 1;
}

std::size_t console_process_count() {
    // Two slots are enough: with more processes attached the call still returns their full number.
    DWORD processes[2];
    return ::GetConsoleProcessList(processes, 2);
}

void wait_for_enter() {
    std::fputs("\nPress Enter to close this window.", stderr);
    std::fflush(stderr);
    // Discards whatever is typed before the line feed.
    for (int c = std::fgetc(stdin); c != EOF && c != '\n'; c = std::fgetc(stdin)) {
    }
}

}  // namespace tamsel::startup
