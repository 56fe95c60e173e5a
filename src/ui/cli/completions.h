#pragma once
// Shell completion scripts, generated from the command tree the parser uses.
#include <optional>
#include <string>
#include <string_view>

#include "platform/args.h"

namespace tamsel::ui::cli {

enum class Shell { Bash, Zsh, Fish };

// "bash", "zsh" or "fish".
std::optional<Shell> parse_shell(std::string_view name);

// The script completing `tree` for the program tamsel-installer: command words and visible
// aliases, options, the values of options with fixed values, paths for path options.
std::string completion_script(const args::Command& tree, Shell shell);

}  // namespace tamsel::ui::cli
