#pragma once
// The manual page tamsel-installer(1), generated from the command tree the parser uses.
#include <string>

#include "platform/args.h"

namespace tamsel::ui::cli {

// The tree as the manual shows it: the default directories described, not this machine's.
args::Command documented_command_tree();

// The page in man(7) markup: every command with its usage, aliases, options, defaults and
// possible values, then the environment and the exit statuses.
std::string manual_page(const args::Command& tree);

}  // namespace tamsel::ui::cli
