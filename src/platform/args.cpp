/*
 * Turns an argv into either the option values of a command tree or a finished Exit that carries a
 * status code and a help, version or error text. parse builds the root Level and hands it to a
 * Parser, whose parse_level walks the tokens and, through enter, calls itself for a subcommand;
 * all levels share one read position, so the inner one goes on where the outer one stopped. A
 * filled Exit unwinds through the levels at once, while an empty optional means carry on. The same
 * Command tables drive the parsing, the help pages and the tips for misspelled names.
 */
#include "platform/args.h"

#include <algorithm>
#include <filesystem>

#include "platform/text.h"

namespace tamsel::args {

namespace {

constexpr std::string_view HELP_COMMAND_ABOUT =
    "Print this message or the help of the given subcommand(s)";
constexpr std::string_view FALLBACK_PROGRAM_NAME = "tamsel-installer";

// One command on the way from the root, with the names it goes by in usage lines.
struct Level {
    // Points into the caller's command tree, which has to outlive the Level.
    const Command* command;
    std::string usage_name;  // "prog {client|--client}"
    std::string bin_name;    // "prog client": the prefix of the subcommands' usage names
};

// Builds the names from the parent's bin_name, not its usage_name, so braces show up for the last
// command alone: below "prog client", a command "add" with the flag "add" reads "prog client
// {add|--add}".
Level child_level(const Level& parent, const Command& sub) {
    std::string names =
        sub.long_flag.empty() ? sub.name : "{" + sub.name + "|--" + sub.long_flag + "}";
    return {&sub, parent.bin_name + " " + names, parent.bin_name + " " + sub.name};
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

// "--dir <DIR>", or "--download-minecraft" for a switch.
std::string option_label(const Option& option) {
    std::string label = "--" + option.long_name;
    if (option.kind != Kind::Switch)
        label += " <" + option.value_name + ">";
    return label;
}

bool is_argument(const Command& command, const Option& option) {
    return !command.arguments.empty() && &option >= &command.arguments.front() &&
           &option <= &command.arguments.back();
}

// "<SHELL>" for a positional argument, else as option_label.
std::string label_of(const Command& command, const Option& option) {
    return is_argument(command, option) ? "<" + option.value_name + ">" : option_label(option);
}

// An empty result means that the values are not limited to a list; store and the help texts both
// rely on this.
std::vector<std::string> possible_values(const Option& option) {
    if (option.kind == Kind::Boolean)
        return {"true", "false"};
    // A switch takes no value, so there is nothing to choose from.
    if (option.kind == Kind::Switch)
        return {};
    return option.possible_values;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A default holding white space is shown quoted, with quotes and backslashes escaped.
std::string shown_default(const std::string& value) {
    // Without white space the value is returned untouched, even if it holds quotes or backslashes;
    // the escapes below apply just to the quoted form, where a b"c becomes "a b\"c".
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

// Returns a pointer into command.options, or null if no option has the name; the name comes
// without its dashes.
const Option* find_long(const Command& command, std::string_view name) {
    for (const auto& option : command.options) {
        if (option.long_name == name)
            return &option;
    }
    return nullptr;
}

const Option* find_short(const Command& command, char name) {
    for (const auto& option : command.options) {
        // A short_name of 0 stands for "no short form" and must not match, whatever character is
        // looked up.
        if (option.short_name != 0 && option.short_name == name)
            return &option;
    }
    return nullptr;
}

// Accepts hidden aliases too, which the help page and the tips leave out. A flag alias is skipped,
// as it is matched with dashes by find_flag_subcommand.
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
        // The emptiness test keeps a command without a flag form from matching an empty name.
        if (!sub.long_flag.empty() && sub.long_flag == flag)
            return &sub;
        for (const auto& alias : sub.aliases) {
            if (alias.flag && alias.name == flag)
                return &sub;
        }
    }
    return nullptr;
}

// The usage line of a help page: options tag, required options, subcommand placeholder.
std::string help_usage(const Level& level) {
    const Command& command = *level.command;
    std::string usage = level.usage_name;
    // The built-in --help and --version do not count here, so a command whose options are all
    // required shows no "[OPTIONS]".
    bool has_optional = std::any_of(command.options.begin(), command.options.end(),
                                    [](const Option& option) { return !option.required; });
    if (has_optional)
        usage += " [OPTIONS]";
    for (const auto& option : command.options) {
        if (option.required)
            usage += " " + option_label(option);
    }
    for (const auto& argument : command.arguments)
        usage +=
            argument.required ? " <" + argument.value_name + ">" : " [" + argument.value_name + "]";
    if (!command.subcommands.empty())
        usage += " [COMMAND]";
    return usage;
}

// The usage line of a missing-argument error: the required options, then the ones given.
std::string required_usage(const Level& level, const std::vector<const Option*>& used) {
    std::vector<std::string> labels;
    // A required option that was also given arrives from both loops below; comparing labels keeps
    // its first place and drops the repeat.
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
    // Positional arguments come last, after the options given, and optional ones are left out.
    for (const auto& argument : level.command->arguments) {
        if (argument.required)
            labels.push_back("<" + argument.value_name + ">");
    }
    std::string usage = level.usage_name;
    for (const auto& label : labels)
        usage += " " + label;
    return usage;
}

// One row of a help section: the left column and the text beside it, which may be empty.
struct Entry {
    std::string label;
    std::string description;
};

// Lines up the descriptions two blanks after the longest label. indent_labels is the length of a
// prefix that is not measured, and each label must be at least that long, or the unsigned
// subtraction below wraps round.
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
            // With a prefix of 4, "    --dir <DIR>" measures 11 and "-h, --help" 6, so longest is
            // 11; the padding is 11 + 4 + 2 - 15 = 2 blanks for the first and 11 + 4 + 2 - 10 = 7
            // for the second.
            out += std::string(longest + indent_labels + 2 - entry.label.size(), ' ');
            out += entry.description;
        }
    }
    return out;
}

// Joins the parts that exist with single blanks, so an option without help text does not start
// with a stray one. A switch shows no default, because fill_defaults sets an absent switch to
// "false" whatever its default_value says.
std::string option_description(const Option& option) {
    std::vector<std::string> parts;
    if (!option.help.empty())
        parts.push_back(option.help);
    if (option.default_value && option.kind != Kind::Switch) {
        parts.push_back("[default: " + shown_default(*option.default_value) + "]");
    }
    auto values = possible_values(option);
    if (!values.empty())
        parts.push_back("[possible values: " + join(values, ", ") + "]");
    return join(parts, " ");
}

// Collects the sections first and joins them with blank lines, so that a missing section leaves no
// gap. The options section is present for every command because of the built-in --help.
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
            // Two passes put the word aliases before the flag aliases, whatever their order in the
            // table.
            std::vector<std::string> aliases;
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
        // "help" is not in the command table: parse_word handles it, so its row is added by hand
        // after the declared commands.
        entries.push_back({"help", std::string(HELP_COMMAND_ABOUT)});
        sections.push_back("Commands:\n" + render_entries(entries, 0));
    }
    if (!command.arguments.empty()) {
        std::vector<Entry> entries;
        for (const auto& argument : command.arguments) {
            std::string label = argument.required ? "<" + argument.value_name + ">"
                                                  : "[" + argument.value_name + "]";
            entries.push_back({label, option_description(argument)});
        }
        sections.push_back("Arguments:\n" + render_entries(entries, 0));
    }

    // Option labels start with "-x, " or four blanks; the column is measured without them.
    std::vector<Entry> entries;
    auto add = [&](char short_name, std::string label, std::string description) {
        // Both forms of the prefix are four characters long, matching the 4 passed to
        // render_entries below.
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

    out += "\n" + join(sections, "\n\n") + "\n";
    return out;
}

// The page for "help help". It uses bin_name, so a nested command gives "prog client help
// [COMMAND]..." without braces.
std::string help_command_page(const Level& level) {
    return std::string(HELP_COMMAND_ABOUT) + "\n\nUsage: " + level.bin_name +
           " help [COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n";
}

// Gives all usage errors the same frame. Status 2 goes with true in the last member, while the
// help and version texts a user asks for carry 0 and false.
Exit usage_error(const std::string& first_lines, const std::string& usage) {
    return {2,
            "error: " + first_lines + "\n\nUsage: " + usage +
                "\n\nFor more information, try '--help'.\n",
            true};
}

// The tip line under an unknown word or option that resembles known ones, or nothing.
std::string tip(std::string_view word, const std::vector<std::string>& candidates,
                std::string_view what, std::string_view what_plural) {
    // The result is sorted with the closest name first, and the tip keeps that order.
    auto similar = similar_names(word, candidates);
    if (similar.empty())
        return "";
    std::vector<std::string> quoted;
    for (const auto& name : similar)
        quoted.push_back("'" + name + "'");
    if (similar.size() == 1)
        return "\n\n  tip: a similar " + std::string(what) + " exists: " + quoted.front();
    return "\n\n  tip: some similar " + std::string(what_plural) + " exist: " + join(quoted, ", ");
}

// Names are compared without their dashes, which every candidate shares; of the similar
// options only the most similar is named.
std::string best_tip(std::string_view name, const std::vector<std::string>& candidates) {
    auto similar = similar_names(name, candidates);
    if (similar.empty())
        return "";
    return "\n\n  tip: a similar argument exists: '--" + similar.front() + "'";
}

// The command words a user may type at this level: names, visible aliases and "help".
std::vector<std::string> subcommand_words(const Command& command) {
    // Hidden aliases stay out, so a tip does not reveal them although find_word_subcommand accepts
    // them.
    std::vector<std::string> words;
    for (const auto& sub : command.subcommands) {
        words.push_back(sub.name);
        for (const auto& alias : sub.aliases) {
            if (alias.visible && !alias.flag)
                words.push_back(alias.name);
        }
    }
    if (!command.subcommands.empty())
        words.push_back("help");
    return words;
}

// The long options of this level, flag forms of its commands included, without dashes.
std::vector<std::string> long_names(const Command& command) {
    std::vector<std::string> names;
    for (const auto& option : command.options)
        names.push_back(option.long_name);
    // The built-in options are not in the table and must be added here to be suggested; "version"
    // exists just for a command that has a version text.
    names.push_back("help");
    if (!command.version.empty())
        names.push_back("version");
    for (const auto& sub : command.subcommands) {
        if (!sub.long_flag.empty())
            names.push_back(sub.long_flag);
        for (const auto& alias : sub.aliases) {
            if (alias.visible && alias.flag)
                names.push_back(alias.name);
        }
    }
    return names;
}

Exit unrecognized_subcommand(const Level& level, const std::string& word) {
    return usage_error("unrecognized subcommand '" + word + "'" +
                           tip(word, subcommand_words(*level.command), "subcommand", "subcommands"),
                       help_usage(level));
}

// Reads one argv once. The levels of the recursion share pos_, while all other progress lives in a
// LevelState for each level, so an option pending or used in one command does not affect another.
class Parser {
  public:
    Parser(std::span<const std::string> argv) : argv_(argv) {}

    // Parses the tokens of one command level, entering a subcommand when one is named, then
    // fills in the defaults and checks the required values.
    std::optional<Exit> parse_level(const Level& level, Matches& matches) {
        // The branches below depend on their order. A pending option claims the next token before
        // anything else, even "--". The "--" prefix is tested before looks_like_option, which
        // would accept those tokens as well.
        LevelState state;
        while (pos_ < argv_.size() && !state.entered_subcommand) {
            const std::string& token = argv_[pos_++];
            std::optional<Exit> exit;
            if (state.pending != nullptr) {
                exit = take_pending_value(level, token, matches, state);
            } else if (!state.trailing && token == "--") {
                state.trailing = true;
            } else if (!state.trailing && token.starts_with("--")) {
                exit = parse_long_option(level, token, matches, state);
            } else if (!state.trailing && looks_like_option(token)) {
                exit = parse_short_options(level, token, matches, state);
            } else {
                exit = parse_word(level, token, matches, state);
            }
            if (exit)
                return exit;
        }
        // The tokens ran out while an option still waited for its value, as in a final "--dir".
        if (state.pending != nullptr)
            return empty_value(level, *state.pending);
        // Defaults go in before the check, so a required option that has a default counts as
        // provided. When a subcommand was entered, both steps run after it has finished, so an
        // error inside it is reported ahead of a value missing here.
        fill_defaults(*level.command, matches);
        return check_required(level, matches, state.used);
    }

  private:
    // Where the parse of one level stands between tokens.
    struct LevelState {
        const Option* pending = nullptr;  // an option whose value is the next token
        // Pointers into the command table, used for the usage line of a missing-argument error.
        std::vector<const Option*> used;  // in the order given
        bool trailing = false;            // after "--": every token is a word
        // Index in the command's arguments of the one that the next word fills.
        std::size_t next_argument = 0;
        bool entered_subcommand = false;  // the rest of the tokens belonged to it
    };

    std::optional<Exit> take_pending_value(const Level& level, const std::string& token,
                                           Matches& matches, LevelState& state) {
        const Option& option = *state.pending;
        // "--dir --force" reports a missing value instead of taking "--force" as the directory. A
        // lone "-" is accepted, and so is a dashed value where allow_hyphen_values is set; a value
        // attached with "=" does not pass through here.
        if (!option.allow_hyphen_values && looks_like_option(token))
            return empty_value(level, option);
        state.pending = nullptr;
        return store(level, option, token, matches);
    }

    // "--name", "--name=value" or a flag subcommand such as "--list-loader-versions".
    std::optional<Exit> parse_long_option(const Level& level, const std::string& token,
                                          Matches& matches, LevelState& state) {
        const Command& command = *level.command;
        std::string_view body = std::string_view(token).substr(2);
        auto equals = body.find('=');
        // Without an "=" the position is npos and the name is the whole body. The first "="
        // splits, so "--dir=a=b" gives the name "dir" and the value "a=b".
        std::string_view name = body.substr(0, equals);
        // Tells "--dir=", which has an empty value attached, from "--dir", which takes the next
        // token.
        std::optional<std::string_view> attached;
        if (equals != std::string_view::npos)
            attached = body.substr(equals + 1);

        // Comes before the table lookup, so a declared option called "help" would not be reached.
        // It also returns before any required value is checked, so help works on an incomplete
        // command line.
        if (name == "help")
            return Exit{0, render_help(level), false};
        if (!command.version.empty() && name == "version")
            return version(command);
        if (const Option* option = find_long(command, name)) {
            // Marking comes before the value is looked at, so a second use is reported as such
            // even if its value is also bad.
            if (auto exit = mark_used(level, *option, matches, state.used))
                return exit;
            if (option->kind == Kind::Switch) {
                if (attached) {
                    return usage_error("unexpected value '" + std::string(*attached) + "' for '" +
                                           option_label(*option) + "' found; no more were expected",
                                       help_usage(level));
                }
                matches.values[option->long_name] = "true";
            } else if (attached) {
                return store(level, *option, std::string(*attached), matches);
            } else {
                state.pending = option;
            }
            return std::nullopt;
        }
        // Options were tried first, so they win over a flag subcommand of the same name. A flag
        // subcommand takes no value: with "=" attached it ends in the error below.
        if (!attached) {
            if (const Command* sub = find_flag_subcommand(command, name))
                return enter(level, *sub, matches, state);
        }
        return usage_error("unexpected argument '--" + std::string(name) + "' found" +
                               best_tip(name, long_names(command)),
                           help_usage(level));
    }

    // "-abc": switches, and at most one option that takes the rest of the token (after an
    // optional "=") or else the next token as its value.
    std::optional<Exit> parse_short_options(const Level& level, const std::string& token,
                                            Matches& matches, LevelState& state) {
        const Command& command = *level.command;
        // With a switch v and a value option d, "-vd=out" sets v to "true" at i = 1, then at i = 2
        // takes "=out" as the rest and stores "out" for d.
        for (std::size_t i = 1; i < token.size(); ++i) {
            char name = token[i];
            // Letters are handled from left to right, so an unknown or repeated one before the h
            // ends in an error instead of the help page.
            if (name == 'h')
                return Exit{0, render_help(level), false};
            if (name == 'V' && !command.version.empty())
                return version(command);
            const Option* option = find_short(command, name);
            if (option == nullptr) {
                return usage_error("unexpected argument '-" + std::string(1, name) + "' found",
                                   help_usage(level));
            }
            if (auto exit = mark_used(level, *option, matches, state.used))
                return exit;
            if (option->kind == Kind::Switch) {
                matches.values[option->long_name] = "true";
                continue;
            }
            std::string rest = token.substr(i + 1);
            // Noted before the "=" is removed, so "-d=" supplies an empty value instead of waiting
            // for the next token. One "=" is removed: "-d==x" stores "=x".
            bool has_value = !rest.empty();
            if (rest.starts_with('='))
                rest.erase(0, 1);
            if (has_value)
                return store(level, *option, rest, matches);
            // The option was the last letter of the token, so parse_level passes the next token to
            // take_pending_value.
            state.pending = option;
            return std::nullopt;
        }
        return std::nullopt;
    }

    // A positional argument, "help [COMMAND]..." or a subcommand word.
    std::optional<Exit> parse_word(const Level& level, const std::string& token, Matches& matches,
                                   LevelState& state) {
        const Command& command = *level.command;
        // Positional arguments are filled first, optional ones included; a word can name a
        // subcommand once all of them are taken. The element itself is passed on, as is_argument
        // needs its address. These values do not go through mark_used and so do not appear in
        // explicit_options.
        if (state.next_argument < command.arguments.size())
            return store(level, command.arguments[state.next_argument++], token, matches);
        // After "--" a word no longer names a command, so a surplus one is an error even where
        // subcommands exist.
        if (state.trailing || command.subcommands.empty())
            return usage_error("unexpected argument '" + token + "' found", help_usage(level));
        if (token == "help")
            return help_subcommand(level);
        if (const Command* sub = find_word_subcommand(command, token))
            return enter(level, *sub, matches, state);
        return unrecognized_subcommand(level, token);
    }

    // Switches not given are false; options not given take their default.
    static void fill_defaults(const Command& command, Matches& matches) {
        // Leaves explicit_options alone, so a caller can still tell a value that was typed from
        // one filled in here.
        for (const auto& option : command.options) {
            if (matches.values.contains(option.long_name))
                continue;
            if (option.kind == Kind::Switch) {
                matches.values[option.long_name] = "false";
            } else if (option.default_value) {
                matches.values[option.long_name] = *option.default_value;
            }
        }
    }

    // Gathers all missing values into one error instead of stopping at the first. Arguments are
    // stored under their long_name like options, though the message shows their value_name.
    static std::optional<Exit> check_required(const Level& level, const Matches& matches,
                                              const std::vector<const Option*>& used) {
        const Command& command = *level.command;
        std::vector<std::string> missing;
        std::vector<const Option*> used_and_missing = used;
        for (const auto& option : command.options) {
            if (option.required && !matches.values.contains(option.long_name)) {
                missing.push_back("  " + option_label(option));
                used_and_missing.push_back(&option);
            }
        }
        for (const auto& argument : command.arguments) {
            if (argument.required && !matches.values.contains(argument.long_name))
                missing.push_back("  <" + argument.value_name + ">");
        }
        if (!missing.empty()) {
            return usage_error(
                "the following required arguments were not provided:\n" + join(missing, "\n"),
                required_usage(level, used_and_missing));
        }
        return std::nullopt;
    }

    // A lone "-" is not an option: it can be a value or a word.
    static bool looks_like_option(const std::string& token) {
        return token.size() > 1 && token[0] == '-';
    }

    static Exit version(const Command& command) {
        return {0, command.name + " " + command.version + "\n", false};
    }

    // Runs the whole subcommand before returning to the outer level. Its results are built in a
    // local object and attached on success, so a failing subcommand leaves nothing in the parent's
    // matches.
    std::optional<Exit> enter(const Level& level, const Command& sub, Matches& matches,
                              LevelState& state) {
        state.entered_subcommand = true;
        Matches sub_matches;
        if (auto exit = parse_level(child_level(level, sub), sub_matches))
            return exit;
        // Records the declared name even if an alias or flag form was typed, so callers compare
        // with one spelling.
        matches.subcommand_name = sub.name;
        // The vector serves as an optional child: it holds no element or one.
        matches.subcommand.clear();
        matches.subcommand.push_back(std::move(sub_matches));
        return std::nullopt;
    }

    // "help [COMMAND]...": the help page of the command named by the remaining words.
    Exit help_subcommand(const Level& start) {
        // Works on a copy, because each word replaces the level with that of the command it names,
        // and an unknown word is then reported against the command reached so far.
        Level level = start;
        bool help_of_help = false;
        while (pos_ < argv_.size()) {
            const std::string& word = argv_[pos_++];
            const Command* sub =
                help_of_help ? nullptr : find_word_subcommand(*level.command, word);
            // "help help" asks about the help command itself. A declared command called "help" is
            // found first, and after this step any further word is unrecognized, since help has no
            // subcommands.
            if (sub == nullptr && !help_of_help && word == "help" &&
                !level.command->subcommands.empty()) {
                help_of_help = true;
                continue;
            }
            if (sub == nullptr)
                return unrecognized_subcommand(level, word);
            level = child_level(level, *sub);
        }
        // All remaining tokens were read as command words, dashed ones too, so "help client
        // --help" ends in an unrecognized-subcommand error, not here.
        return {0, help_of_help ? help_command_page(level) : render_help(level), false};
    }

    static std::optional<Exit> mark_used(const Level& level, const Option& option, Matches& matches,
                                         std::vector<const Option*>& used) {
        // insert reports false in second when the name was already present, which makes this one
        // call both the test and the record. Switches are covered too, so giving one twice is an
        // error.
        if (!matches.explicit_options.insert(option.long_name).second) {
            return usage_error(
                "the argument '" + option_label(option) + "' cannot be used multiple times",
                help_usage(level));
        }
        used.push_back(&option);
        return std::nullopt;
    }

    // Covers the end of the tokens, an option-like token in place of the value, and an empty path.
    static Exit empty_value(const Level& level, const Option& option) {
        std::string text = "a value is required for '" + label_of(*level.command, option) +
                           "' but none was supplied";
        auto values = possible_values(option);
        if (!values.empty())
            text += "\n  [possible values: " + join(values, ", ") + "]";
        return usage_error(text, help_usage(level));
    }

    // The single way in for typed values of options and arguments; switches and defaults write to
    // matches.values directly.
    static std::optional<Exit> store(const Level& level, const Option& option,
                                     const std::string& value, Matches& matches) {
        // Just paths are refused when empty; other kinds go on to the list check, and without a
        // list an empty text is stored.
        if (option.kind == Kind::Path && value.empty())
            return empty_value(level, option);
        auto values = possible_values(option);
        if (!values.empty()) {
            bool allowed =
                std::any_of(values.begin(), values.end(), [&](const std::string& candidate) {
                    return option.ignore_case ? text::equals_ignoring_ascii_case(candidate, value)
                                              : candidate == value;
                });
            if (!allowed) {
                return usage_error("invalid value '" + value + "' for '" +
                                       label_of(*level.command, option) +
                                       "'\n  [possible values: " + join(values, ", ") + "]",
                                   help_usage(level));
            }
        }
        // Keeps the text as typed: after a match that ignores case, it may differ in case from the
        // listed value.
        matches.values[option.long_name] = value;
        return std::nullopt;
    }

    // A view without ownership: the strings must stay alive and unchanged while the Parser runs.
    std::span<const std::string> argv_;
    // Starts at 1 to pass over the program name, and is never moved back.
    std::size_t pos_ = 1;
};

}  // namespace

// Empty when the option was neither given nor filled in by a default; an empty text that was given
// comes back as a value.
std::optional<std::string> Matches::value(std::string_view long_name) const {
    auto found = values.find(long_name);
    if (found == values.end())
        return std::nullopt;
    return found->second;
}

// An absent option compares unequal to the text, so it counts as false.
bool Matches::is_true(std::string_view long_name) const {
    return value(long_name) == "true";
}

// name must be the declared name, as enter stores that and not the alias. The pointer refers into
// this object and is valid as long as its subcommand vector is not changed.
const Matches* Matches::subcommand_matches(std::string_view name) const {
    if (subcommand.empty() || subcommand_name != name)
        return nullptr;
    return &subcommand.front();
}

std::vector<std::string> accepted_values(const Option& option) {
    return possible_values(option);
}

// Jaro similarity: characters match within half the longer length less one; half the
// matched characters out of order count as transpositions.
double jaro_similarity(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty())
        return 1.0;
    if (a.empty() || b.empty())
        return 0.0;
    std::size_t range = std::max(a.size(), b.size()) / 2;
    // Unsigned arithmetic would wrap for two single characters, where the half is 0. For lengths
    // of 6 the range is 6 / 2 - 1 = 2.
    range = range == 0 ? 0 : range - 1;
    std::vector<bool> a_matched(a.size()), b_matched(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::size_t low = i > range ? i - range : 0;
        std::size_t high = std::min(b.size(), i + range + 1);
        for (std::size_t j = low; j < high; ++j) {
            // Each character of b can be matched once, so a repeated letter in a does not count
            // the same partner twice.
            if (!b_matched[j] && a[i] == b[j]) {
                a_matched[i] = b_matched[j] = true;
                ++matches;
                break;
            }
        }
    }
    if (matches == 0)
        return 0.0;
    std::size_t out_of_order = 0;
    std::size_t j = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a_matched[i])
            continue;
        // Needs no bounds check: both sides have the same number of matched characters, so for
        // each one in a there is still one left in b.
        while (!b_matched[j])
            ++j;
        if (a[i] != b[j])
            ++out_of_order;
        ++j;
    }
    // For "clinet" and "client" all 6 characters match and n and e are out of order, which is 2 /
    // 2 = 1 transposition: (6/6 + 6/6 + 5/6) / 3 is about 0.94.
    double m = static_cast<double>(matches);
    double transpositions = static_cast<double>(out_of_order / 2);
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
            (m - transpositions) / m) /
           3.0;
}

std::vector<std::string> similar_names(std::string_view word,
                                       const std::vector<std::string>& candidates) {
    std::vector<std::pair<double, std::string>> scored;
    for (const auto& candidate : candidates) {
        double similarity = jaro_similarity(word, candidate);
        // The bound itself is excluded, so a candidate has to score above 0.7 to be suggested.
        if (similarity > 0.7)
            scored.emplace_back(similarity, candidate);
    }
    // The stable sort keeps candidates with equal scores in the order of the command table.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& x, const auto& y) { return x.first > y.first; });
    std::vector<std::string> names;
    for (auto& [similarity, name] : scored) {
        // A name can be listed twice, for example as an option and as a command's flag form; it is
        // suggested once.
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    }
    return names;
}

Outcome parse(const Command& root, std::span<const std::string> argv) {
    std::string program;
    if (!argv.empty())
        program = std::filesystem::path(argv.front()).filename().string();
#ifdef _WIN32
    // Usage lines read as on other systems: "tamsel-installer", not "tamsel-installer.exe".
    if (program.size() > 4 && text::ascii_lower(program.substr(program.size() - 4)) == ".exe")
        program.resize(program.size() - 4);
#endif
    // Reached when argv is empty or its first entry has no file name, such as a path ending in a
    // separator.
    if (program.empty())
        program = FALLBACK_PROGRAM_NAME;
    // At the root both names are the same, as there is no flag form to show.
    Level level{&root, program, program};

    // Shows the help page as a failure, with status 2 and true, unlike a page asked for with
    // --help.
    if (argv.size() <= 1 && root.arg_required_else_help)
        return Exit{2, render_help(level), true};
    Matches matches;
    Parser parser(argv);
    if (auto exit = parser.parse_level(level, matches))
        return *exit;
    // A lone "--" names no command either: treated like no argument at all.
    if (root.arg_required_else_help && matches.subcommand_name.empty())
        return Exit{2, render_help(level), true};
    // If arg_required_else_help is set, matches that get this far name a subcommand.
    return matches;
}

}  // namespace tamsel::args
