#include "platform/args_command.h"

#include <algorithm>

namespace tamsel::args::detail {

namespace {

bool is_argument(const Command& command, const Option& option) {
    return !command.arguments.empty() && &option >= &command.arguments.front() &&
           &option <= &command.arguments.back();
}

}  // namespace

Level child_level(const Level& parent, const Command& sub) {
    std::string names =
        sub.long_flag.empty() ? sub.name : "{" + sub.name + "|--" + sub.long_flag + "}";
    return {&sub, parent.bin_name + options_usage(*parent.command) + " " + names,
            parent.bin_name + " " + sub.name};
}

std::string options_usage(const Command& command) {
    std::string usage;
    if (std::any_of(command.options.begin(), command.options.end(),
                    [](const Option& option) { return !option.required && !option.global; }))
        usage += " [OPTIONS]";
    for (const auto& option : command.options) {
        // Appended in two steps: "literal" + a returned string trips a false g++ 12 -Wrestrict.
        if (option.required)
            usage.append(" ").append(option_label(option));
    }
    return usage;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0)
            out += separator;
        out += items[i];
    }
    return out;
}

std::string option_label(const Option& option) {
    std::string label = "--" + option.long_name;
    if (option.kind != Kind::Switch)
        label += " <" + option.value_name + ">";
    return label;
}

std::string trailing_label(const Option& trailing) {
    std::string label = "[-- <";
    label += trailing.value_name;
    label += ">...]";
    return label;
}

std::string label_of(const Command& command, const Option& option) {
    return is_argument(command, option) ? "<" + option.value_name + ">" : option_label(option);
}

std::vector<std::string> possible_values(const Option& option) {
    if (option.kind == Kind::Boolean)
        return {"true", "false"};
    if (option.kind == Kind::Switch)
        return {};
    return option.possible_values;
}

const Option* find_long(const Command& command, std::string_view name) {
    for (const auto& option : command.options) {
        if (option.long_name == name)
            return &option;
    }
    return nullptr;
}

const Option* find_short(const Command& command, char name) {
    for (const auto& option : command.options) {
        if (option.short_name != 0 && option.short_name == name)
            return &option;
    }
    return nullptr;
}

const Command* find_word_subcommand(const Command& command, std::string_view word) {
    for (const auto& sub : command.subcommands) {
        if (sub.name == word)
            return &sub;
        for (const auto& alias : sub.aliases) {
            if (!alias.flag && alias.name == word)
                return &sub;
        }
    }
    return nullptr;
}

const Command* find_flag_subcommand(const Command& command, std::string_view flag) {
    for (const auto& sub : command.subcommands) {
        if (!sub.long_flag.empty() && sub.long_flag == flag)
            return &sub;
        for (const auto& alias : sub.aliases) {
            if (alias.flag && alias.name == flag)
                return &sub;
        }
    }
    return nullptr;
}

}  // namespace tamsel::args::detail
