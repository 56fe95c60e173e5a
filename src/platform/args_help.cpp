/*
 * Builds the text shown in place of running a command: help pages, usage lines and usage errors.
 * render_help joins the about text, the line from help_usage and up to three sections, each laid
 * out by render_entries from pairs of label and description. usage_error wraps a message and a
 * ready usage line into an Exit, so its callers choose the usage line that suits the error. No
 * state is kept between calls; the texts depend on the Level and the other arguments passed in.
 */
#include "platform/args_help.h"

#include <algorithm>

namespace tamsel::args::detail {

namespace {

constexpr std::string_view HELP_COMMAND_ABOUT =
    "Print this message or the help of the given subcommand(s)";

// Takes a plain char of any value, where std::isspace needs one that fits unsigned char and
// follows the locale.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A default holding white space is shown quoted, with quotes and backslashes escaped.
std::string shown_default(const std::string& value) {
    // A value without white space is returned untouched, so quotes and backslashes in it are not
    // escaped: true stays true, while /tmp/out dir becomes "/tmp/out dir".
    if (std::none_of(value.begin(), value.end(), is_space))
        return value;
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

struct Entry {
    std::string label;
    std::string description;
};

// Puts each entry on its own line, with the descriptions starting two blanks after the longest
// label. The first indent_labels characters of a label are left out of the measured width and
// added back in the padding, so every label must be at least that long, or the unsigned
// subtraction wraps.
std::string render_entries(const std::vector<Entry>& entries, std::size_t indent_labels) {
    std::size_t longest = 2;
    for (const auto& entry : entries)
        longest = std::max(longest, entry.label.size() - indent_labels);
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i != 0)
            out += "\n";
        const auto& entry = entries[i];
        out += "  " + entry.label;
        if (!entry.description.empty()) {
            // With indent_labels 4 and a longest label of 15 after its prefix, "-d, --dir <DIR>"
            // has 15 characters and gets 15 + 4 + 2 - 15 = 6 blanks.
            out += std::string(longest + indent_labels + 2 - entry.label.size(), ' ');
            out += entry.description;
        }
    }
    return out;
}

std::string option_description(const Option& option) {
    std::vector<std::string> parts;
    if (!option.help.empty())
        parts.push_back(option.help);
    // A switch takes no value, so a default is not shown for it.
    if (option.default_value && option.kind != Kind::Switch) {
        parts.push_back("[default: " + shown_default(*option.default_value) + "]");
    }
    auto values = possible_values(option);
    if (!values.empty())
        parts.push_back("[possible values: " + join(values, ", ") + "]");
    return join(parts, " ");
}

}  // namespace

// The usage line of a help page: options tag, required options, subcommand placeholder.
std::string help_usage(const Level& level) {
    const Command& command = *level.command;
    std::string usage = level.usage_name + options_usage(command);
    for (const auto& argument : command.arguments)
        usage +=
            argument.required ? " <" + argument.value_name + ">" : " [" + argument.value_name + "]";
    if (command.trailing)
        usage.append(" ").append(trailing_label(*command.trailing));
    if (!command.subcommands.empty())
        usage += " [COMMAND]";
    return usage;
}

// The usage line of a missing-argument error: the required options, then the ones given.
std::string required_usage(const Level& level, const std::vector<const Option*>& used) {
    std::vector<std::string> labels;
    // Skips a label already listed, since a required option that was also given comes in through
    // both loops.
    auto add = [&](const Option& option) {
        std::string label = option_label(option);
        if (std::find(labels.begin(), labels.end(), label) == labels.end())
            labels.push_back(label);
    };
    for (const auto& option : level.command->options) {
        if (option.required)
            add(option);
    }
    for (const Option* option : used)
        add(*option);
    // Required positional arguments follow the options, as in "tool emit --verbose <SHELL>";
    // optional ones are left out.
    for (const auto& argument : level.command->arguments) {
        if (argument.required)
            labels.push_back("<" + argument.value_name + ">");
    }
    std::string usage = level.usage_name;
    for (const auto& label : labels)
        usage += " " + label;
    return usage;
}

std::string render_help(const Level& level) {
    const Command& command = *level.command;
    std::string out;
    if (!command.about.empty())
        out += command.about + "\n\n";
    out += "Usage: " + help_usage(level) + "\n";

    std::vector<std::string> sections;
    if (!command.subcommands.empty()) {
        std::vector<Entry> entries;
        for (const auto& sub : command.subcommands) {
            std::string label = sub.name;
            if (!sub.long_flag.empty())
                label += ", --" + sub.long_flag;
            std::vector<std::string> aliases;
            // Two passes put word aliases before flag aliases, whatever their order in the
            // command: "[aliases: make, --make]".
            for (const auto& alias : sub.aliases) {
                if (alias.visible && !alias.flag)
                    aliases.push_back(alias.name);
            }
            for (const auto& alias : sub.aliases) {
                if (alias.visible && alias.flag)
                    aliases.push_back("--" + alias.name);
            }
            std::string description = sub.about;
            if (!aliases.empty())
                description += " [aliases: " + join(aliases, ", ") + "]";
            entries.push_back({label, description});
        }
        // The help entry does not come from command.subcommands; it is added last, and only when
        // there are subcommands.
        entries.push_back({"help", std::string(HELP_COMMAND_ABOUT)});
        sections.push_back("Commands:\n" + render_entries(entries, 0));
    }
    if (!command.arguments.empty() || command.trailing) {
        std::vector<Entry> entries;
        for (const auto& argument : command.arguments) {
            std::string label = argument.required ? "<" + argument.value_name + ">"
                                                  : "[" + argument.value_name + "]";
            entries.push_back({label, option_description(argument)});
        }
        if (command.trailing)
            entries.push_back(
                {trailing_label(*command.trailing), option_description(*command.trailing)});
        sections.push_back("Arguments:\n" + render_entries(entries, 0));
    }

    // Option labels start with "-x, " or four blanks; the column is measured without them.
    std::vector<Entry> entries;
    auto add = [&](char short_name, std::string label, std::string description) {
        // Both forms are four characters long, which the indent of 4 passed to render_entries
        // below relies on.
        std::string prefix = short_name != 0 ? std::string("-") + short_name + ", " : "    ";
        entries.push_back({prefix + label, std::move(description)});
    };
    for (const auto& option : command.options) {
        add(option.short_name, option_label(option), option_description(option));
    }
    add('h', "--help", "Print help");
    if (!command.version.empty())
        add('V', "--version", "Print version");
    sections.push_back("Options:\n" + render_entries(entries, 4));

    // The usage line already ended in a newline, so this one makes the blank line before the first
    // section. The Options section is always present, as --help is added unconditionally, so there
    // is at least one section to join.
    out.append("\n").append(join(sections, "\n\n")).append("\n");
    return out;
}

std::string help_command_page(const Level& level) {
    return std::string(HELP_COMMAND_ABOUT) + "\n\nUsage: " + level.bin_name +
           " help [COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n";
}

Exit usage_error(const std::string& first_lines, const std::string& usage) {
    return {2,
            "error: " + first_lines + "\n\nUsage: " + usage +
                "\n\nFor more information, try '--help'.\n",
            true};
}

}  // namespace tamsel::args::detail
