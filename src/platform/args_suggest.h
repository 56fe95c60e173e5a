#pragma once
// The "did you mean" tips under unknown subcommands and options.
#include <string>
#include <string_view>

#include "platform/args.h"
#include "platform/args_command.h"

namespace tamsel::args::detail {

// The tip naming the most similar long option or flag subcommand to `name` (without its
// dashes), or nothing.
std::string long_option_tip(const Command& command, std::string_view name);
// The usage error for a word that names no subcommand, with a tip at similar ones.
Exit unrecognized_subcommand(const Level& level, const std::string& word);

}  // namespace tamsel::args::detail
