#pragma once
// A table-driven command-line parser: commands with flag forms and aliases, typed options,
// defaults, possible values, generated help pages, version output and usage errors.
// Our own rather than CLI11: its messages, error order, value handling and missing help
// subcommand/alias visibility would each need overriding.
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamsel::args {

enum class Kind {
    Text,     // any text, the empty text included
    Path,     // any non-empty text
    Boolean,  // exactly "true" or "false"
    Switch,   // no value; "true" when given, else "false"
};

struct Option {
    std::string long_name{};
    char short_name = 0;       // 0: none
    std::string value_name{};  // shown as <NAME>; unused for switches
    Kind kind = Kind::Text;
    std::string help{};
    bool required = false;
    std::optional<std::string> default_value{};
    // When not empty, the only values accepted (shown in help); Boolean implies true, false.
    std::vector<std::string> possible_values{};
    bool ignore_case = false;  // possible values match in any letter case, kept as typed
    // A following argument that starts with "-" is taken as the value, not as an option.
    bool allow_hyphen_values = false;
    // Also an option of every command below (with_global_options copies it there); usage lines
    // do not count it as one of a command's [OPTIONS].
    bool global = false;
};

struct Alias {
    std::string name{};
    bool flag = false;    // written --name in the command's place
    bool visible = true;  // listed in help as [aliases: ...]
};

struct Command {
    std::string name{};
    std::string long_flag{};  // empty: no flag form
    std::vector<Alias> aliases{};
    std::string about{};
    std::string version{};  // non-empty: the command has -V, --version
    std::vector<Option> options{};
    std::vector<Command> subcommands{};  // a command with subcommands also gets "help"
    bool arg_required_else_help = false;
    // Positional arguments, filled in order by the words that are not options. Each is keyed
    // by its long name in the matches and shown as <VALUE_NAME>; short names are unused.
    std::vector<Option> arguments{};
    // When set, the words after "--" are taken as they are, each one value, however they
    // look (shown as [-- <VALUE_NAME>...]); without it they fill the positional arguments.
    std::optional<Option> trailing{};
};

// What the parser matched for one command. Values are keyed by the option's long name and
// include defaults; switches hold "true" or "false".
struct Matches {
    std::map<std::string, std::string, std::less<>> values{};
    std::set<std::string, std::less<>> explicit_options{};  // given on the command line
    std::string subcommand_name{};                          // canonical name, empty if none
    std::vector<Matches> subcommand{};                      // zero or one element
    std::vector<std::string> trailing{};                    // the words after "--"

    std::optional<std::string> value(std::string_view long_name) const;
    // A switch or boolean option that holds "true".
    bool is_true(std::string_view long_name) const;
    // The matches of the subcommand `name` when that one was chosen.
    const Matches* subcommand_matches(std::string_view name) const;
};

// The parser ends the run itself: help and version (status 0, standard output), usage
// errors (status 2, standard error), no argument at all where one is required (root help,
// status 2, standard error). `text` is complete, final line feed included.
struct Exit {
    int status = 0;
    std::string text{};
    bool to_stderr = false;
};

using Outcome = std::variant<Matches, Exit>;

// `argv[0]` is the program path; its file name is the program name in usage lines.
Outcome parse(const Command& root, std::span<const std::string> argv);

// `command` with its global options appended to the options of every command below it.
Command with_global_options(Command command);

// The values an option accepts: its possible values, or true and false for a boolean.
std::vector<std::string> accepted_values(const Option& option);

// Jaro similarity of two texts, 0 (nothing alike) to 1 (equal), compared byte by byte.
double jaro_similarity(std::string_view a, std::string_view b);

// The candidates whose similarity to `word` exceeds 0.7, the most similar first.
std::vector<std::string> similar_names(std::string_view word,
                                       const std::vector<std::string>& candidates);

}  // namespace tamsel::args
