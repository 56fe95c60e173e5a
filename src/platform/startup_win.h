#pragma once
// Process start-up on Windows: the console and the command line as the portable code expects
// them on POSIX.
#include <string>
#include <vector>

namespace tamsel::startup {

// Standard streams in binary mode (no CR added to our line feeds), closed ones taken by NUL,
// UTF-8 console output and ANSI colour sequences where the console supports them.
void prepare_console();

// The command line as UTF-8 arguments, the program first; main's argv is in the code page.
std::vector<std::string> utf8_arguments();

}  // namespace tamsel::startup
