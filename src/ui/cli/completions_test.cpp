#include "ui/cli/completions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"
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
    {"tamsel-installer server -m 1.8.9 run --j", {"--java"}},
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
