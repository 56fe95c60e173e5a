#include "ui/cli/completions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/processes.h"
#include "ui/cli/cli.h"

namespace tamsel::ui::cli {
namespace {

namespace fs = std::filesystem;
using tamsel::testing::run_program;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;

// Completes the words of `line` as bash does: COMP_WORDS split at blanks and around "=".
const char* const BASH_DRIVER = R"(
source "$1" || exit 3
[[ $(complete -p tamsel-installer) == "complete -F _tamsel_installer tamsel-installer" ]] || exit 4
shift
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMPREPLY=()
_tamsel_installer
printf '%s\n' "${COMPREPLY[@]}"
)";

// Runs the zsh function with the completion system's builtins replaced by ones that print
// what would be offered for the word under the cursor.
const char* const ZSH_DRIVER = R"(
compdef() { :; }
compadd() {
    [[ $1 == -- ]] && shift
    local w
    for w in "$@"; do [[ $w == ${PREFIX}* ]] && print -r -- $w; done
}
_describe() {
    local e n
    for e in "${(@P)4}"; do
        n=${e%%:*}
        [[ $n == ${PREFIX}* ]] && print -r -- $n
    done
}
_directories() { print -r -- '<directories>'; }
_files() { print -r -- '<files>'; }
_message() { :; }
compset() { [[ $1 == -P ]] && PREFIX=${PREFIX#*=}; }
source "$1" || exit 3
shift
words=("$@")
CURRENT=$#
PREFIX=${words[CURRENT]}
# Offering nothing is no failure here; errors show on standard error.
_tamsel-installer
exit 0
)";

// Types each line into an interactive zsh with the completion system loaded from `fpath`,
// presses Tab, then Enter, and prints the arguments the command was run with. The stand-in
// command writes its marker in pieces so that the echo of its definition does not match.
const char* const ZSH_INTERACTIVE_DRIVER = R"(
zmodload zsh/zpty || exit 3
zpty z zsh -f -i
zpty -w z "PS1='> '; fpath=($1 \$fpath); autoload -U compinit; compinit -u -d $2/zcompdump"
zpty -w z "tamsel-installer() { print -r -- \"AR\"\"GS:\$*:E\"\"ND\" }"
shift 2
local line out
for line in "$@"; do
    zpty -n -w z "$line"$'\t\n'
    zpty -r z out '*ARGS:*:END*' || exit 4
    print -r -- ${${out##*ARGS:}%%:END*}
done
zpty -d z
)";

std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words{""};
    for (char c : line) {
        if (c == ' ')
            words.emplace_back();
        else
            words.back() += c;
    }
    return words;
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            if (!line.empty())
                lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

class Completions : public ::testing::Test {
  protected:
    void SetUp() override {
        auto tree = build_command_tree(default_directories());
        write_text(dir_.path() / "bash", completion_script(tree, Shell::Bash));
        write_text(dir_.path() / "zsh", completion_script(tree, Shell::Zsh));
        write_text(dir_.path() / "fish", completion_script(tree, Shell::Fish));
        // What path completion may offer: a directory and files beside it.
        fs::create_directories(dir_.path() / "work" / "worlds");
        write_text(dir_.path() / "work" / "world.txt", "");
        write_text(dir_.path() / "work" / "java-17", "");
    }

    static bool have(const char* shell) { return fs::exists(shell); }

    // The candidates for the last word of `line` (blank-separated, a final blank meaning an
    // empty word), sorted.
    std::vector<std::string> bash(const std::string& line) {
        std::vector<std::string> args{"-c", BASH_DRIVER, "bash", (dir_.path() / "bash").string()};
        for (const auto& word : split_words(line)) {
            auto equals = word.find('=');
            if (equals == std::string::npos) {
                args.push_back(word);
            } else {
                args.push_back(word.substr(0, equals));
                args.push_back("=");
                args.push_back(word.substr(equals + 1));
            }
        }
        return run(BASH, args);
    }

    std::vector<std::string> zsh(const std::string& line) {
        std::vector<std::string> args{"-f", "-c", ZSH_DRIVER, "zsh",
                                      (dir_.path() / "zsh").string()};
        for (const auto& word : split_words(line))
            args.push_back(word);
        return run(ZSH, args);
    }

    // fish's own completion of the command line; descriptions cut off, and an option's name
    // cut off a candidate completing "--option=value".
    std::vector<std::string> fish(const std::string& line) {
        auto lines = run(FISH, {"-c", "source $argv[1]; and complete -C $argv[2]",
                                (dir_.path() / "fish").string(), line});
        std::string last = split_words(line).back();
        auto equals = last.find('=');
        for (auto& candidate : lines) {
            candidate = candidate.substr(0, candidate.find('\t'));
            if (equals != std::string::npos && candidate.starts_with(last.substr(0, equals + 1)))
                candidate.erase(0, equals + 1);
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    static constexpr const char* BASH = "/bin/bash";
    static constexpr const char* ZSH = "/bin/zsh";
    static constexpr const char* FISH = "/usr/bin/fish";

    fs::path work_dir() const { return dir_.path() / "work"; }

  private:
    std::vector<std::string> run(const char* shell, const std::vector<std::string>& args) {
        auto result = run_program(shell, args, {}, dir_.path() / "work");
        EXPECT_EQ(result.exit_status, 0) << shell << ": " << result.err;
        EXPECT_EQ(result.err, "") << shell;
        return sorted_lines(result.out);
    }

    TempDir dir_;
};

using Words = std::vector<std::string>;

// What every shell offers alike: commands, aliases, options, fixed values.
struct Case {
    std::string line;
    Words expected;  // sorted
};
const Case WORD_CASES[] = {
    {"tamsel-installer cl", {"client"}},
    {"tamsel-installer client --loader-type ", {"fabric", "quilt"}},
    {"tamsel-installer client --loader-type=q", {"quilt"}},
    {"tamsel-installer pr", {"prism"}},
    // A hidden alias is not offered, but completion follows it.
    {"tamsel-installer minecraft-v", {}},
    {"tamsel-installer minecraft-versions --show-", {"--show-historical", "--show-snapshots"}},
    {"tamsel-installer --list-", {"--list-game-versions", "--list-loader-versions"}},
    {"tamsel-installer --pri", {"--prism"}},
    {"tamsel-installer client --gen", {"--generate-profile"}},
    {"tamsel-installer --client -p ", {"false", "true"}},
    {"tamsel-installer prism -m 1.8.9 -z ", {"false", "true"}},
    {"tamsel-installer loader-versions --js", {"--json"}},
    // The value of an option is not taken for a command word.
    {"tamsel-installer server --dir run r", {"run"}},
    {"tamsel-installer server -m 1.8.9 run --j", {"--java", "--java-check"}},
    {"tamsel-installer completions ", {"bash", "fish", "zsh"}},
    {"tamsel-installer game-versions --show-snapshots --v", {}},
    {"tamsel-installer --vers", {"--version"}},
    // Free text values complete to nothing.
    {"tamsel-installer client -m ", {}},
};

TEST_F(Completions, Bash) {
    for (const auto& c : WORD_CASES)
        EXPECT_EQ(bash(c.line), c.expected) << c.line;
    EXPECT_EQ(bash("tamsel-installer server -d wor"), Words{"worlds"});
    EXPECT_EQ(bash("tamsel-installer server -m 1.8.9 run --java ja"), Words{"java-17"});
    EXPECT_EQ(bash("tamsel-installer client --dir=wor"), Words{"worlds"});
}

TEST_F(Completions, Zsh) {
    if (!have(ZSH))
        GTEST_SKIP() << "zsh is not installed";
    for (const auto& c : WORD_CASES)
        EXPECT_EQ(zsh(c.line), c.expected) << c.line;
    EXPECT_EQ(zsh("tamsel-installer server -d wor"), Words{"<directories>"});
    EXPECT_EQ(zsh("tamsel-installer server -m 1.8.9 run --java ja"), Words{"<files>"});
    EXPECT_EQ(zsh("tamsel-installer mmc --dir=wor"), Words{"<directories>"});
}

// The same script in zsh's own completion system, as a user at a prompt meets it.
TEST_F(Completions, ZshCompletionSystem) {
    if (!have(ZSH))
        GTEST_SKIP() << "zsh is not installed";
    TempDir functions;
    write_text(functions.path() / "_tamsel-installer",
               completion_script(build_command_tree(default_directories()), Shell::Zsh));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tamsel-installer cl", "client"},
        {"tamsel-installer client --loader-type q", "client --loader-type quilt"},
        {"tamsel-installer pri", "prism"},
        {"tamsel-installer server -m 1.8.9 run --ja", "server -m 1.8.9 run --java"},
        // The directory's slash goes when the line is accepted.
        {"tamsel-installer server -d wor", "server -d worlds"},
    };
    std::vector<std::string> args{"-f",
                                  "-c",
                                  ZSH_INTERACTIVE_DRIVER,
                                  "zsh",
                                  functions.path().string(),
                                  functions.path().string()};
    std::string expected;
    for (const auto& [line, completed] : cases) {
        args.push_back(line);
        expected += completed + "\n";
    }
    // A completion that never comes shows as the run being killed.
    auto result = run_program(ZSH, args, {}, work_dir(), std::chrono::seconds(60));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, expected);
}

TEST_F(Completions, Fish) {
    if (!have(FISH))
        GTEST_SKIP() << "fish is not installed";
    for (const auto& c : WORD_CASES)
        EXPECT_EQ(fish(c.line), c.expected) << c.line;
    EXPECT_EQ(fish("tamsel-installer server -d wor"), Words{"worlds/"});
    EXPECT_EQ(fish("tamsel-installer server -m 1.8.9 run --java ja"), Words{"java-17"});
}

TEST(CompletionShells, Names) {
    EXPECT_EQ(parse_shell("bash"), Shell::Bash);
    EXPECT_EQ(parse_shell("zsh"), Shell::Zsh);
    EXPECT_EQ(parse_shell("fish"), Shell::Fish);
    EXPECT_EQ(parse_shell("Bash"), std::nullopt);
    EXPECT_EQ(parse_shell(""), std::nullopt);
}

}  // namespace
}  // namespace tamsel::ui::cli
