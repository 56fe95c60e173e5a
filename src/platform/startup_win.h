#pragma once
// Process start-up on Windows: the console and the command line as the portable code expects
// them on POSIX.
#include <cstddef>
#include <string>
#include <vector>

namespace tamsel::startup {

// Standard streams in binary mode (no CR added to our line feeds), closed ones taken by NUL,
// UTF-8 console output and ANSI colour sequences where the console supports them.
void prepare_console();

// The command line as UTF-8 arguments, the program first; main's argv is in the code page.
std::vector<std::string> utf8_arguments();

// How the program was started, as far as its console tells.
struct ConsoleStart {
    std::size_t arguments = 0;          // the program's own path included
    std::size_t console_processes = 0;  // attached to our console; 0 when there is none
};

// Started from Explorer without arguments, the program is alone in a console of its own, which
// closes with it: the help it shows would be gone before anyone could read it. A console shared
// with the shell that started us stays open anyway.
bool waits_before_closing(const ConsoleStart& start);

// The processes attached to this process's console (GetConsoleProcessList).
std::size_t console_process_count();

// Asks for Enter on standard error and waits for it (or the end of the input).
void wait_for_enter();

}  // namespace tamsel::startup
