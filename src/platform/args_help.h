#pragma once
// Help pages, usage lines and the layout of usage errors.
#include <string>
#include <vector>

#include "platform/args.h"
#include "platform/args_command.h"

namespace tamsel::args::detail {

// The usage line of a help page: options tag, required options, subcommand placeholder.
std::string help_usage(const Level& level);
// The usage line of a missing-argument error: the required options, then the ones given.
std::string required_usage(const Level& level, const std::vector<const Option*>& used);
// The help page of a command: about, usage, commands, arguments and options.
std::string render_help(const Level& level);
// The page of "help help".
std::string help_command_page(const Level& level);
// An "error: ..." text with the usage line and the hint at --help, for standard error.
Exit usage_error(const std::string& first_lines, const std::string& usage);

}  // namespace tamsel::args::detail
