#include "platform/args.h"

#include <algorithm>
#include <filesystem>

#include "platform/args_command.h"
#include "platform/args_help.h"
#include "platform/args_suggest.h"
#include "platform/text.h"

namespace tamsel::args {

namespace {

using detail::child_level;
using detail::find_flag_subcommand;
using detail::find_long;
using detail::find_short;
using detail::find_word_subcommand;
using detail::help_command_page;
using detail::help_usage;
using detail::join;
using detail::label_of;
using detail::Level;
using detail::long_option_tip;
using detail::option_label;
using detail::possible_values;
using detail::render_help;
using detail::required_usage;
using detail::unrecognized_subcommand;
using detail::usage_error;

constexpr std::string_view FALLBACK_PROGRAM_NAME = "tamsel-installer";

class Parser {
  public:
    Parser(std::span<const std::string> argv) : argv_(argv) {}

    // Parses the tokens of one command level, entering a subcommand when one is named, then
    // fills in the defaults and checks the required values.
    std::optional<Exit> parse_level(const Level& level, Matches& matches) {
        LevelState state;
        while (pos_ < argv_.size() && !state.entered_subcommand) {
            const std::string& token = argv_[pos_++];
            std::optional<Exit> exit;
            if (state.pending != nullptr) {
                exit = take_pending_value(level, token, matches, state);
            } else if (!state.trailing && token == "--") {
                state.trailing = true;
            } else if (state.trailing && level.command->trailing) {
                matches.trailing.push_back(token);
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
        if (state.pending != nullptr)
            return empty_value(level, *state.pending);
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
        std::string_view name = body.substr(0, equals);
        std::optional<std::string_view> attached;
        if (equals != std::string_view::npos)
            attached = body.substr(equals + 1);

        if (name == "help")
            return Exit{0, render_help(level), false};
        if (!command.version.empty() && name == "version")
            return version(command);
        if (const Option* option = find_long(command, name)) {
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
        if (!attached) {
            if (const Command* sub = find_flag_subcommand(command, name))
                return enter(level, *sub, matches, state);
        }
        return usage_error("unexpected argument '--" + std::string(name) + "' found" +
                               long_option_tip(command, name),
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
        Level level = start;
        bool help_of_help = false;
        while (pos_ < argv_.size()) {
            const std::string& word = argv_[pos_++];
            if (word == "--help" || word == "-h")
                return {0, help_command_page(start), false};
            const Command* sub =
                help_of_help ? nullptr : find_word_subcommand(*level.command, word);
            if (sub == nullptr && !help_of_help && word == "help" &&
                !level.command->subcommands.empty()) {
                help_of_help = true;
                continue;
            }
            if (sub == nullptr)
                return unrecognized_subcommand(level, word);
            level = child_level(level, *sub);
        }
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

Command with_global_options(Command command) {
    for (Command& sub : command.subcommands) {
        for (const Option& option : command.options) {
            if (option.global)
                sub.options.push_back(option);
        }
        sub = with_global_options(std::move(sub));
    }
    return command;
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
