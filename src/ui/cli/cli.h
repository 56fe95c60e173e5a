#pragma once
// The command line: command tree, parsing, dispatch and the version listings.
#include <span>
#include <string>

namespace tamsel::ui::cli {

// Parses the process arguments, runs the chosen command and reports its outcome.
// Returns the process exit status.
int run(std::span<char*> args);

}  // namespace tamsel::ui::cli
