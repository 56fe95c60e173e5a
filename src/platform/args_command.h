#pragma once
// The command table as the parser and the help pages see it: the levels on the way from the
// root, lookups of options and subcommands, and the labels options are shown by.
#include <string>
#include <string_view>
#include <vector>

#include "platform/args.h"

namespace tamsel::args::detail {

// One command on the way from the root, with the names it goes by in usage lines.
struct Level {
    const Command* command;
    std::string usage_name;  // "prog {client|--client}"
    std::string bin_name;    // "prog client": the prefix of the subcommands' usage names
};

// A subcommand's level; its usage name carries what its parent's usage line requires, as
// the parent's options must come before the subcommand's word.
Level child_level(const Level& parent, const Command& sub);

// What a usage line shows of a command's options: " [OPTIONS]" when it has optional ones
// that are not global, then each required one.
std::string options_usage(const Command& command);

std::string join(const std::vector<std::string>& items, std::string_view separator);

// "--dir <DIR>", or "--download-minecraft" for a switch.
std::string option_label(const Option& option);
// "[-- <JAVA_ARG>...]" for the words after "--".
std::string trailing_label(const Option& trailing);
// "<SHELL>" for a positional argument, else as option_label.
std::string label_of(const Command& command, const Option& option);
// Its possible values, or true and false for a boolean; none for a switch.
std::vector<std::string> possible_values(const Option& option);

const Option* find_long(const Command& command, std::string_view name);
const Option* find_short(const Command& command, char name);
// A subcommand by its name or a word alias.
const Command* find_word_subcommand(const Command& command, std::string_view word);
// A subcommand by its flag form or a flag alias, without the dashes.
const Command* find_flag_subcommand(const Command& command, std::string_view flag);

}  // namespace tamsel::args::detail
