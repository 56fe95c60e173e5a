/*
 * Checks the manual page at two levels: the raw markup made from a tiny tree, and the text groff
 * makes from the documented tree. The fixture writes the page into a temporary directory before
 * each test; most tests then flatten the formatted text and search it for phrases built from that
 * same tree or read from the README tables. Positions matter in these searches, since an entry's
 * details are looked for from the offset where its command was found.
 */
#include "ui/cli/manpage.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/processes.h"

namespace tamsel::ui::cli {
namespace {

using tamsel::testing::read_text;
using tamsel::testing::run_program;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;

constexpr const char* GROFF = "/usr/bin/groff";

// The page as plain text, without hyphenation, on lines long enough for every entry, with
// every run of white space made one blank.
std::string rendered(const std::filesystem::path& page) {
    // "-P" hands "-cbou" to groff's terminal driver, which then writes no colour escapes,
    // overstriking or underlining; these would sit between the letters and break the searches.
    auto result =
        run_program(GROFF, {"-man", "-Tutf8", "-rHY=0", "-rLL=400n", "-P-cbou", page.string()});
    // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
    // a string.
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::string text = std::regex_replace(result.out, std::regex("[ \t\n]+"), " ");
    // groff writes a minus sign for "\-" and may use typographic quotes.
    return std::regex_replace(text, std::regex("\u2212"), "-");
}

// The first cells of the rows of the README's table under `heading`, split at "`".
std::vector<std::string> readme_table_names(const std::string& heading) {
    std::string readme = read_text(std::filesystem::path(TAMSEL_SOURCE_DIR) / "README.md");
    auto start = readme.find("\n## " + heading + "\n");
    EXPECT_NE(start, std::string::npos) << heading;
    auto end = readme.find("\n## ", start + 1);
    // For the last section `end` is npos, and the count, still larger than what is left, takes
    // everything to the end.
    std::string section = readme.substr(start, end - start);
    std::vector<std::string> names;
    // The match stops at the cell's closing bar, which leaves the newline that the next row's
    // match has to start with.
    std::regex row(R"(\n\| ([^|]+) \|)");
    for (auto it = std::sregex_iterator(section.begin(), section.end(), row);
         it != std::sregex_iterator(); ++it) {
        std::string cell = (*it)[1];
        if (cell == "Variable" || cell == "Status" || cell.starts_with("---"))
            continue;
        // A cell such as "`A`, `B`" gives the two names A and B; one without backquotes is taken
        // whole below.
        std::regex quoted("`([^`]+)`");
        bool any = false;
        for (auto q = std::sregex_iterator(cell.begin(), cell.end(), quoted);
             q != std::sregex_iterator(); ++q) {
            names.push_back((*q)[1]);
            any = true;
        }
        if (!any)
            names.push_back(cell);
    }
    return names;
}

class ManualPage : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so the tests below may rely on
        // groff and on the written page.
        if (!std::filesystem::exists(GROFF))
            GTEST_SKIP() << "groff is not installed";
        write_text(page_, manual_page(tree_));
    }
    // Must stay declared before `page_`, whose initializer asks it for the path.
    TempDir dir_;
    std::filesystem::path page_ = dir_.path() / "tamsel-installer.1";
    args::Command tree_ = documented_command_tree();
};

TEST_F(ManualPage, FormatsWithoutWarnings) {
    // "-ww" turns on all warnings and "-z" drops the formatted output. A warning alone need not
    // change the exit status, so the error output has to be empty too.
    auto result = run_program(GROFF, {"-man", "-ww", "-z", "-Tutf8", page_.string()});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    // man(1) itself, as a reader opens the page, sees no fault either.
    auto man = run_program("/usr/bin/man", {"--warnings", "-l", page_.string()},
                           {"MANPAGER=cat", "MANWIDTH=80", "LANG=C.UTF-8"});
    EXPECT_EQ(man.exit_status, 0) << man.err;
    EXPECT_EQ(man.err, "");
    EXPECT_NE(man.out.find("TAMSEL-INSTALLER(1)"), std::string::npos);
}

// Walks the tree: every command, visible alias, option, default and possible value is shown.
void expect_described(const args::Command& command, const std::string& words,
                      const std::string& text) {
    for (const auto& sub : command.subcommands) {
        std::string sub_words = words.empty() ? sub.name : words + " " + sub.name;
        // The entry's offset is the starting point for the arguments and options below, so the
        // same option described under an earlier command does not count for this one.
        auto section = text.find(" " + sub_words + " " + sub.about + ".");
        ASSERT_NE(section, std::string::npos) << sub_words;
        if (!sub.long_flag.empty()) {
            EXPECT_NE(text.find("{" + sub.name + "|--" + sub.long_flag + "}"), std::string::npos);
        }
        for (const auto& alias : sub.aliases) {
            std::string shown = alias.flag ? "--" + alias.name : alias.name;
            if (alias.visible) {
                EXPECT_NE(text.find(shown), std::string::npos) << shown;
            } else {
                // The blanks limit the match to a whole word: a hidden alias may still occur
                // inside a longer one.
                EXPECT_EQ(text.find(" " + shown + " "), std::string::npos) << shown;
            }
        }
        for (const auto& argument : sub.arguments) {
            EXPECT_NE(text.find(argument.value_name + " " + argument.help + ".", section),
                      std::string::npos)
                << argument.value_name;
        }
        for (const auto& option : sub.options) {
            std::string term = "--" + option.long_name;
            // A short name of 0 means there is none. With 'd', "dir" and the value name DIR the
            // term grows from "--dir" to "-d, --dir" and then "-d, --dir DIR".
            if (option.short_name != 0)
                term = std::string{'-', option.short_name} + ", " + term;
            if (option.kind != args::Kind::Switch)
                term += " " + option.value_name;
            auto at = text.find(term + " " + option.help + ".", section);
            ASSERT_NE(at, std::string::npos) << term;
            // Default, "Required." and the values must all appear within 400 characters of the
            // term; a longer entry needs a larger window.
            std::string entry = text.substr(at, 400);
            if (option.default_value && option.kind != args::Kind::Switch) {
                EXPECT_NE(entry.find("Default: " + *option.default_value + "."), std::string::npos)
                    << term;
            }
            if (option.required) {
                EXPECT_NE(entry.find("Required."), std::string::npos) << term;
            }
            for (const auto& value : args::accepted_values(option))
                EXPECT_NE(entry.find(value), std::string::npos) << term << " " << value;
        }
        // The words so far become the prefix of the next level: "server", then "server run".
        expect_described(sub, sub_words, text);
    }
}

TEST_F(ManualPage, DescribesTheWholeCommandTree) {
    std::string text = rendered(page_);
    expect_described(tree_, "", text);
    EXPECT_NE(text.find("Default: ~/.minecraft."), std::string::npos);
    // The walk looks at the options of subcommands, not at those of the root, so this one is
    // checked separately.
    EXPECT_NE(text.find("-V, --version Print version."), std::string::npos);
}

// The options of "server" must come before "run", and its usage says so.
TEST_F(ManualPage, SubcommandUsageShowsTheOptionsBeforeIt) {
    std::string text = rendered(page_);
    EXPECT_NE(text.find(" tamsel-installer server [OPTIONS] --minecraft-version VERSION run "
                        "[OPTIONS] "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("server run [OPTIONS]"), std::string::npos);
}

TEST_F(ManualPage, EnvironmentAndExitStatusesOfTheReadme) {
    std::string text = rendered(page_);
    auto environment = text.find(" ENVIRONMENT ");
    auto exit_status = text.find(" EXIT STATUS ");
    ASSERT_NE(environment, std::string::npos);
    ASSERT_NE(exit_status, std::string::npos);
    // Relies on ENVIRONMENT coming before EXIT STATUS; the other way round the unsigned length
    // would wrap and take in the rest of the page.
    std::string variables = text.substr(environment, exit_status - environment);
    auto names = readme_table_names("Configuration");
    // Without a minimum, a table the row pattern no longer matches would give no names and the
    // loop would pass without checking anything.
    EXPECT_GE(names.size(), 10u);
    for (const auto& name : names) {
        if (name.find_first_of("=/") != std::string::npos)  // an example value, not a name
            continue;
        EXPECT_NE(variables.find(name), std::string::npos) << name;
    }
    std::string statuses = text.substr(exit_status);
    // The blanks keep a status such as 1 from being found inside 10.
    for (const auto& status : readme_table_names("Exit statuses"))
        EXPECT_NE(statuses.find(" " + status + " "), std::string::npos) << status;
}

// Compares the markup itself, so it needs neither the fixture nor groff.
TEST(ManualPageText, EscapesWhatRoffWouldRead) {
    // A help text starting with a dot or holding a backslash must not become a request.
    args::Command tree{
        .name = "Tool",
        .subcommands = {{.name = "x",
                         .about = ".hidden \\fB",
                         .options = {{.long_name = "a-b", .value_name = "V", .help = "'quoted"}}}}};
    std::string page = manual_page(tree);
    // "\&" prints nothing but keeps the dot from being the first character of the line, where roff
    // expects a request; "\e" prints a backslash, so the "fB" after it does not switch to bold.
    EXPECT_NE(page.find("\n\\&.hidden \\efB.\n"), std::string::npos) << page;
    // An apostrophe at the start of a line also begins a request and gets the same guard. The font
    // changes here are the page's own, and each hyphen of the option becomes "\-".
    EXPECT_NE(page.find("\\fB\\-\\-a\\-b\\fR \\fIV\\fR\n\\&'quoted.\n"), std::string::npos) << page;
}

}  // namespace
}  // namespace tamsel::ui::cli
