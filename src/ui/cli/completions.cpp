/*
 * Turns the command tree into a completion script for bash, zsh or fish. levels_of flattens the
 * tree into one Level per command, and from these levels each generator writes a script that
 * follows the same plan: walk the words before the cursor to find the current level, complete the
 * value if an option is waiting for one, and otherwise offer the commands or options of that
 * level. Bash and zsh share the branches made by walk_branches and value_branches, while fish gets
 * a helper function for the walk and separate complete lines guarded by it.
 */
#include "ui/cli/completions.h"

#include <functional>
#include <vector>

namespace tamsel::ui::cli {

namespace {

// One command of the tree, named by the command words leading to it ("" for the root,
// "server run").
struct Level {
    std::string name;
    // Points into the tree passed to the generator and is not owned, so the tree must outlive the
    // levels.
    const args::Command* command;
};

// Gives "server" for server under the root and "server run" for run under server. The scripts keep
// the same text in their level variable, so the names written in all parts of a script have to
// come from here.
std::string child_name(const std::string& parent, const args::Command& sub) {
    return parent.empty() ? sub.name : parent + " " + sub.name;
}

// Adds a command before its subcommands, so the root, with its empty name, is always the first
// level.
void collect(const args::Command& command, const std::string& name, std::vector<Level>& out) {
    out.push_back({name, &command});
    for (const auto& sub : command.subcommands)
        collect(sub, child_name(name, sub), out);
}

std::vector<Level> levels_of(const args::Command& tree) {
    std::vector<Level> levels;
    collect(tree, "", levels);
    return levels;
}

// Every way to write the command in its parent's place, hidden aliases included, so that
// completion still follows the user into it.
std::vector<std::string> entry_words(const args::Command& sub) {
    // For mmc this gives mmc and --mmc along with its aliases. Aliases that are never offered must
    // be here all the same, or the walk would stay at the parent level and offer the wrong words.
    std::vector<std::string> words{sub.name};
    if (!sub.long_flag.empty())
        words.push_back("--" + sub.long_flag);
    for (const auto& alias : sub.aliases)
        words.push_back(alias.flag ? "--" + alias.name : alias.name);
    return words;
}

// A word to offer and the text shown beside it. Bash uses the word alone; zsh and fish show both.
struct Word {
    std::string text;
    std::string description;
};

// The command words offered at a level: names, visible word aliases and "help", then the
// values of a positional argument with fixed values.
std::vector<Word> offered_commands(const args::Command& command) {
    std::vector<Word> words;
    for (const auto& sub : command.subcommands) {
        words.push_back({sub.name, sub.about});
        for (const auto& alias : sub.aliases) {
            if (alias.visible && !alias.flag)
                words.push_back({alias.name, sub.about});
        }
    }
    if (!command.subcommands.empty())
        words.push_back({"help", "Print this message or the help of the given subcommand(s)"});
    // A command whose argument has a fixed set of values offers them like command words, so
    // completions offers bash, zsh and fish, all described by the help of the argument.
    for (const auto& argument : command.arguments) {
        for (const auto& value : args::accepted_values(argument))
            words.push_back({value, argument.help});
    }
    return words;
}

// The options offered at a level, long and short forms, then the flag forms of its commands.
std::vector<Word> offered_options(const args::Command& command) {
    std::vector<Word> words;
    for (const auto& option : command.options) {
        words.push_back({"--" + option.long_name, option.help});
        // A short name of 0 means there is none. The braces build a string from two characters;
        // with parentheses the same two values would be read as a count and a fill character.
        if (option.short_name != 0)
            words.push_back({std::string{'-', option.short_name}, option.help});
    }
    for (const auto& sub : command.subcommands) {
        if (!sub.long_flag.empty())
            words.push_back({"--" + sub.long_flag, sub.about});
        for (const auto& alias : sub.aliases) {
            if (alias.visible && alias.flag)
                words.push_back({"--" + alias.name, sub.about});
        }
    }
    // Help and version are not among the options of the tree, so they are added by hand: help at
    // every level, version just where the command has one.
    words.push_back({"--help", "Print help"});
    words.push_back({"-h", "Print help"});
    if (!command.version.empty()) {
        words.push_back({"--version", "Print version"});
        words.push_back({"-V", "Print version"});
    }
    return words;
}

std::vector<std::string> option_forms(const args::Option& option) {
    std::vector<std::string> forms{"--" + option.long_name};
    if (option.short_name != 0)
        forms.push_back(std::string{'-', option.short_name});
    return forms;
}

// What the value of an option completes to.
enum class ValueKind { Free, Fixed, Directory, File };

// The order matters: fixed values come before the kind. A Path option completes to directories
// when its value name is exactly DIR and to files otherwise, so changing that placeholder also
// changes the completion. Switches take no value, and callers sort them out beforehand.
ValueKind value_kind(const args::Option& option) {
    if (!args::accepted_values(option).empty())
        return ValueKind::Fixed;
    if (option.kind == args::Kind::Path)
        return option.value_name == "DIR" ? ValueKind::Directory : ValueKind::File;
    return ValueKind::Free;
}

// Nothing can be escaped inside single quotes in bash and zsh, so a quote in the text closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Fish reads \\ and \' as escapes inside single quotes.
std::string fish_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // The backslash has to be escaped along with the quote, because text quoted once may be
        // quoted again, as the conditions in fish_script are.
        if (c == '\'' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "'";
}

std::string joined_texts(const std::vector<Word>& words) {
    std::string out;
    for (const auto& word : words) {
        if (!out.empty())
            out += ' ';
        out += word.text;
    }
    return out;
}

// The shells split this list at blanks themselves, in compgen -W, compadd and the -a of fish, so a
// value must not contain one.
std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) {
        if (!out.empty())
            out += ' ';
        out += text;
    }
    return out;
}

// `"level:word" | ...` patterns of a case statement, quoted for bash and zsh.
std::string case_patterns(const std::string& level, const std::vector<std::string>& words) {
    // For the level "server" and the words --dir and -d this gives 'server:--dir' | 'server:-d'.
    // At the root the level is empty, so the patterns start with the colon, as in ':client'. The
    // quotes make the shell compare the text literally instead of as a glob.
    std::string out;
    for (const auto& word : words) {
        if (!out.empty())
            out += " | ";
        out += quoted(level + ":" + word);
    }
    return out;
}

// The case branches shared by bash and zsh that walk the words before the cursor: entering a
// command sets `level`, an option taking a value skips the next word.
std::string walk_branches(const std::vector<Level>& levels, std::string_view indent) {
    // A command server with the flag form --server and no alias gives (':server' | ':--server')
    // level='server' ;; at the root. Having the level in the pattern keeps a word from matching
    // where it is not a command.
    std::string out;
    for (const auto& level : levels) {
        for (const auto& sub : level.command->subcommands) {
            out += std::string(indent) + "(" + case_patterns(level.name, entry_words(sub)) +
                   ") level=" + quoted(child_name(level.name, sub)) + " ;;\n";
        }
        std::vector<std::string> forms;
        for (const auto& option : level.command->options) {
            // A switch takes no value, so the word after it must be read as usual and not skipped.
            if (option.kind != args::Kind::Switch) {
                for (auto& form : option_forms(option))
                    forms.push_back(std::move(form));
            }
        }
        // A level without value options gets no branch, since a case branch without a pattern is a
        // syntax error.
        if (!forms.empty())
            out += std::string(indent) + "(" + case_patterns(level.name, forms) + ") skip=1 ;;\n";
    }
    return out;
}

// The case branches shared by bash and zsh that complete the value of the option before the
// cursor: one per option that takes a value, with the shell's own completion for it.
std::string value_branches(const std::vector<Level>& levels, std::string_view open,
                           const std::function<std::string(const args::Option&)>& complete) {
    // The pattern starts with open, which is empty for bash and a parenthesis for zsh. Every
    // branch ends in return, so the general offer of commands and options further down the script
    // is not reached while a value is expected.
    std::string out;
    for (const auto& level : levels) {
        for (const auto& option : level.command->options) {
            if (option.kind == args::Kind::Switch)
                continue;
            out += "        " + std::string(open) +
                   case_patterns(level.name, option_forms(option)) + ")\n" + complete(option) +
                   "            return\n            ;;\n";
        }
    }
    return out;
}

std::string bash_script(const args::Command& tree) {
    auto levels = levels_of(tree);
    // At run time the walk stops before the word under the cursor. Bash counts = as a word break,
    // so after --dir the skip has to last through the = and is cleared by the word that follows
    // it.
    std::string out =
        "# bash completion for tamsel-installer, generated by `tamsel-installer completions "
        "bash`\n"
        "_tamsel_installer() {\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=\"\" level=\"\" word i skip=0\n"
        "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "        word=${COMP_WORDS[i]}\n"
        "        if ((skip)); then\n"
        "            # \"--dir=x\" arrives as three words: --dir, = and x.\n"
        "            [[ $word == = ]] || skip=0\n"
        "            continue\n"
        "        fi\n"
        "        case \"$level:$word\" in\n";
    out += walk_branches(levels, "            ");
    // The same splitting affects the word being completed. With the cursor right after "--dir=",
    // the current word is = itself, so it is emptied and the previous word is already --dir. After
    // "--dir=x" the previous word is =, so the option is taken from two words back.
    out +=
        "        esac\n"
        "    done\n"
        "    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
        "    if [[ $cur == = ]]; then\n"
        "        cur=\"\"\n"
        "    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then\n"
        "        prev=${COMP_WORDS[COMP_CWORD - 2]}\n"
        "    fi\n"
        "    case \"$level:$prev\" in\n";
    // The return type is spelled out because one branch returns a std::string and the others
    // return literals, from which no common type could be deduced.
    out += value_branches(levels, "", [](const args::Option& option) -> std::string {
        switch (value_kind(option)) {
            case ValueKind::Fixed:
                return "            mapfile -t COMPREPLY < <(compgen -W " +
                       quoted(joined(args::accepted_values(option))) + " -- \"$cur\")\n";
            case ValueKind::Directory:
                // The filenames option makes bash treat the matches as paths, for instance by
                // adding a slash to a directory. Its error output is discarded, so a failure does
                // not disturb the prompt.
                return "            compopt -o filenames 2>/dev/null\n"
                       "            mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")\n";
            case ValueKind::File:
                return "            compopt -o filenames 2>/dev/null\n"
                       "            mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n";
            case ValueKind::Free:
                break;
        }
        // A free value has no suggestions, and clearing the list keeps words from other branches
        // out.
        return "            COMPREPLY=()\n";
    });
    out +=
        "    esac\n"
        "    local options=\"\" commands=\"\"\n"
        "    case \"$level\" in\n";
    for (const auto& level : levels) {
        out += "        " + quoted(level.name) + ")\n";
        out +=
            "            options=" + quoted(joined_texts(offered_options(*level.command))) + "\n";
        out +=
            "            commands=" + quoted(joined_texts(offered_commands(*level.command))) + "\n";
        out += "            ;;\n";
    }
    // Options are offered after a dash, and also without one where the level has no commands. At
    // client, a bare Tab therefore lists its options instead of nothing.
    out +=
        "    esac\n"
        "    if [[ $cur == -* || -z $commands ]]; then\n"
        "        mapfile -t COMPREPLY < <(compgen -W \"$options\" -- \"$cur\")\n"
        "    else\n"
        "        mapfile -t COMPREPLY < <(compgen -W \"$commands\" -- \"$cur\")\n"
        "    fi\n"
        "}\n"
        "complete -F _tamsel_installer tamsel-installer\n";
    return out;
}

// An entry of zsh's _describe: "word:description", colons in the word escaped.
std::string describe_entry(const Word& word) {
    std::string text;
    for (char c : word.text) {
        if (c == ':')
            text += '\\';
        text += c;
    }
    // The quoting comes last so that it encloses the added backslashes, which then reach _describe
    // unchanged.
    return quoted(text + ":" + word.description);
}

// Each entry is quoted separately and so becomes one element of the zsh array, even with blanks in
// its description.
std::string describe_entries(const std::vector<Word>& words) {
    std::string out;
    for (const auto& word : words) {
        if (!out.empty())
            out += ' ';
        out += describe_entry(word);
    }
    return out;
}

std::string zsh_script(const args::Command& tree) {
    auto levels = levels_of(tree);
    // zsh counts words from 1 and the first is the program, so the walk starts at 2. Here --dir=x
    // stays one word; it matches no pattern and sets no skip, and so a skip can simply end after
    // one word.
    std::string out =
        "#compdef tamsel-installer\n"
        "# zsh completion for tamsel-installer, generated by `tamsel-installer completions zsh`\n"
        "\n"
        "_tamsel-installer() {\n"
        "    local cur=${words[CURRENT]} prev=${words[CURRENT - 1]} level=\"\" word i skip=0\n"
        "    for ((i = 2; i < CURRENT; i++)); do\n"
        "        word=${words[i]}\n"
        "        if ((skip)); then\n"
        "            skip=0\n"
        "            continue\n"
        "        fi\n"
        "        case \"$level:$word\" in\n";
    out += walk_branches(levels, "            ");
    // Since --dir=/w is a single word here, the option is cut off into prev and compset moves
    // everything up to the = out of the way, so that just /w is completed.
    out +=
        "        esac\n"
        "    done\n"
        "    if [[ $cur == -*=* ]]; then\n"
        "        prev=${cur%%=*}\n"
        "        compset -P '*='\n"
        "    fi\n"
        "    case \"$level:$prev\" in\n";
    out += value_branches(levels, "(", [](const args::Option& option) -> std::string {
        switch (value_kind(option)) {
            case ValueKind::Fixed:
                return "            compadd -- " + joined(args::accepted_values(option)) + "\n";
            case ValueKind::Directory:
                return "            _directories\n";
            case ValueKind::File:
                return "            _files\n";
            case ValueKind::Free:
                break;
        }
        // A free value cannot be completed, so its placeholder is shown as a hint without adding a
        // match.
        return "            _message " + quoted(option.value_name) + "\n";
    });
    out +=
        "    esac\n"
        "    local -a opts cmds\n"
        "    case \"$level\" in\n";
    for (const auto& level : levels) {
        out += "        (" + quoted(level.name) + ")\n";
        out += "            opts=(" + describe_entries(offered_options(*level.command)) + ")\n";
        out += "            cmds=(" + describe_entries(offered_commands(*level.command)) + ")\n";
        out += "            ;;\n";
    }
    // The closing test serves two ways of loading. Autoloaded by the completion system, the file
    // runs as the function _tamsel-installer itself and has to call the one it just defined;
    // sourced directly, it registers that function through compdef.
    out +=
        "    esac\n"
        "    if [[ $cur == -* || ${#cmds} -eq 0 ]]; then\n"
        "        _describe -t options option opts\n"
        "    else\n"
        "        _describe -t commands command cmds\n"
        "    fi\n"
        "}\n"
        "\n"
        "if [[ $funcstack[1] == _tamsel-installer ]]; then\n"
        "    _tamsel-installer \"$@\"\n"
        "else\n"
        "    compdef _tamsel-installer tamsel-installer\n"
        "fi\n";
    return out;
}

std::string fish_script(const args::Command& tree) {
    auto levels = levels_of(tree);
    // The helper repeats the walk of the other scripts, but as a yes or no answer for one level.
    // It gets the finished words before the cursor and drops the first, which is the program.
    std::string out =
        "# fish completion for tamsel-installer, generated by `tamsel-installer completions "
        "fish`\n"
        "\n"
        "# True when the words before the cursor lead to the command named by the argument\n"
        "# (\"\" for the root, \"server run\").\n"
        "function __tamsel_installer_at\n"
        "    set -l words (commandline -opc)\n"
        "    set -e words[1]\n"
        "    set -l level ''\n"
        "    set -l skip 0\n"
        "    for word in $words\n"
        "        if test $skip = 1\n"
        "            set skip 0\n"
        "            continue\n"
        "        end\n"
        "        switch \"$level:$word\"\n";
    for (const auto& level : levels) {
        for (const auto& sub : level.command->subcommands) {
            out += "            case";
            for (const auto& word : entry_words(sub))
                (out += ' ') += fish_quoted(level.name + ":" + word);
            out += "\n                set level " + fish_quoted(child_name(level.name, sub)) + "\n";
        }
        std::string forms;
        for (const auto& option : level.command->options) {
            if (option.kind == args::Kind::Switch)
                continue;
            for (const auto& form : option_forms(option))
                (forms += ' ') += fish_quoted(level.name + ":" + form);
        }
        if (!forms.empty())
            out += "            case" + forms + "\n                set skip 1\n";
    }
    // The last line turns file completion off for the whole program; options that take a file
    // switch it on again with -F.
    out +=
        "        end\n"
        "    end\n"
        "    test \"$level\" = \"$argv[1]\"\n"
        "end\n"
        "\n"
        "complete -c tamsel-installer -f\n";
    // fish runs the condition as a command, so the level is quoted once for that command and the
    // whole once more for the script. "server run" becomes '__tamsel_installer_at \'server run\''.
    auto line = [](const std::string& level) {
        return "complete -c tamsel-installer -n " +
               fish_quoted("__tamsel_installer_at " + fish_quoted(level));
    };
    for (const auto& level : levels) {
        const args::Command& command = *level.command;
        for (const auto& word : offered_commands(command)) {
            out += line(level.name) + " -a " + fish_quoted(word.text);
            if (!word.description.empty())
                out += " -d " + fish_quoted(word.description);
            out += "\n";
        }
        for (const auto& option : command.options) {
            out += line(level.name) + " -l " + option.long_name;
            if (option.short_name != 0)
                out += std::string(" -s ") + option.short_name;
            // Switches are sent to Free, whose branch then leaves out -x for them, because it
            // would make fish expect a value. -x asks for a value and rules out files, while -r -F
            // asks for one and allows them.
            switch (option.kind == args::Kind::Switch ? ValueKind::Free : value_kind(option)) {
                case ValueKind::Fixed:
                    out += " -x -a " + fish_quoted(joined(args::accepted_values(option)));
                    break;
                case ValueKind::Directory:
                    out += " -x -a '(__fish_complete_directories)'";
                    break;
                case ValueKind::File:
                    out += " -r -F";
                    break;
                case ValueKind::Free:
                    if (option.kind != args::Kind::Switch)
                        out += " -x";
                    break;
            }
            if (!option.help.empty())
                out += " -d " + fish_quoted(option.help);
            out += "\n";
        }
        // fish wants long names without dashes, so the flag forms are collected bare here instead
        // of being taken from offered_options. Hidden aliases are left out of the offer but are
        // still understood by the walk above.
        for (const auto& sub : command.subcommands) {
            std::vector<std::string> flags;
            if (!sub.long_flag.empty())
                flags.push_back(sub.long_flag);
            for (const auto& alias : sub.aliases) {
                if (alias.visible && alias.flag)
                    flags.push_back(alias.name);
            }
            for (const auto& flag : flags)
                out += line(level.name) + " -l " + flag + " -d " + fish_quoted(sub.about) + "\n";
        }
        out += line(level.name) + " -s h -l help -d 'Print help'\n";
        if (!command.version.empty())
            out += line(level.name) + " -s V -l version -d 'Print version'\n";
    }
    return out;
}

}  // namespace

// Names must match exactly and in lower case; anything else gives no shell, and the caller has to
// handle that.
std::optional<Shell> parse_shell(std::string_view name) {
    if (name == "bash")
        return Shell::Bash;
    if (name == "zsh")
        return Shell::Zsh;
    if (name == "fish")
        return Shell::Fish;
    return std::nullopt;
}

std::string completion_script(const args::Command& tree, Shell shell) {
    switch (shell) {
        case Shell::Bash:
            return bash_script(tree);
        case Shell::Zsh:
            return zsh_script(tree);
        case Shell::Fish:
            return fish_script(tree);
    }
    // A shell value without a case above ends here and yields an empty script.
    return {};
}

}  // namespace tamsel::ui::cli
