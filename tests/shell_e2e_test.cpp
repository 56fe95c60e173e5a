// The shell side of the executable: completion scripts, typo tips, JSON listings, and the
// installed files of `cmake --install` and of the Debian package.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/files.h"
#include "support/processes.h"

namespace tamsel::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tamsel::testing::read_text;
using tamsel::testing::run_program;
using tamsel::testing::TempDir;

// The build has to define this macro as its own directory. The tests read generated files under
// docs there and run cmake --install and cpack on it, so the project must be built before they
// run.
const fs::path BINARY_DIR = TAMSEL_BINARY_DIR;

// Standard error after the banner line.
std::string after_banner(const std::string& err) {
    // Only the first line is cut: "banner\nerror: x\n" gives "error: x\n", and a lone "banner\n"
    // gives "". Text without a line feed comes back whole, so a comparison with "" still fails on
    // it.
    auto end = err.find('\n');
    return end == std::string::npos ? err : err.substr(end + 1);
}

// Splits at any white space, line feeds included, and yields no empty words: "1.8.9  1.8\n1.7"
// gives three words. A listing that wraps over several lines can therefore be passed in one piece.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// For the tests that run the installer against the mirror. The ShellInstall tests further down
// need no mirror and are plain tests without this fixture.
class ShellProcess : public SharedMirrorTest {};

TEST_F(ShellProcess, CompletionsPrintTheBuiltScriptsWithoutNetwork) {
    const std::map<std::string, fs::path> built = {
        {"bash", BINARY_DIR / "docs" / "tamsel-installer.bash"},
        {"zsh", BINARY_DIR / "docs" / "_tamsel-installer"},
        {"fish", BINARY_DIR / "docs" / "tamsel-installer.fish"},
    };
    for (const auto& [shell, file] : built) {
        // Cleared in each round, so the check at the end of the loop speaks of this shell's run
        // alone.
        mirror().reset_requests();
        // Against the mirror, so that any request would be seen.
        auto result = run_installer({"completions", shell}, mirror().env());
        EXPECT_EQ(result.exit_status, 0) << shell << result.err;
        // Nothing may follow the banner on standard error, not even a note, when a script is
        // printed.
        EXPECT_EQ(after_banner(result.err), "") << shell;
        // The build generates the installed scripts from the same command tree.
        EXPECT_EQ(result.out, read_text(file)) << shell;
        EXPECT_EQ(mirror().requests(), std::vector<std::string>{}) << shell;
    }
    // The flag spelling has to print the same script as the subcommand; one shell is enough to
    // show that both lead to the same output.
    auto flag_form = run_installer({"--completions", "bash"}, mirror().env());
    EXPECT_EQ(flag_form.out, read_text(built.at("bash")));
}

TEST_F(ShellProcess, TypoTipsKeepTheFirstLineAndStatus) {
    // Each case holds the parts of the message that vary; the blank lines and the closing hint are
    // added in the comparison below.
    struct Case {
        std::vector<std::string> args;
        std::string first_line, tip, usage;
    };
    // The usage line follows how far the command line was understood: a mistyped subcommand shows
    // the general usage, a mistyped option that of its subcommand, with both spellings of the
    // command.
    const Case cases[] = {
        {{"clinet"},
         "error: unrecognized subcommand 'clinet'",
         "  tip: a similar subcommand exists: 'client'",
         "Usage: tamsel-installer [COMMAND]"},
        {{"client", "--minecraft-versio", "1.8.9"},
         "error: unexpected argument '--minecraft-versio' found",
         "  tip: a similar argument exists: '--minecraft-version'",
         "Usage: tamsel-installer {client|--client} [OPTIONS] --minecraft-version <VERSION>"},
        {{"loader-versions", "--show-beta"},
         "error: unexpected argument '--show-beta' found",
         "  tip: a similar argument exists: '--show-betas'",
         "Usage: tamsel-installer {loader-versions|--list-loader-versions} [OPTIONS]"},
    };
    for (const auto& c : cases) {
        auto result = run_installer(c.args, mirror().env());
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, "");
        // The whole message is compared, not just the tip, so a change of spacing or order fails
        // as well.
        EXPECT_EQ(after_banner(result.err), c.first_line + "\n\n" + c.tip + "\n\n" + c.usage +
                                                "\n\nFor more information, try '--help'.\n");
    }
    // A word close to nothing gets no tip.
    auto far = run_installer({"zzzz"}, mirror().env());
    EXPECT_EQ(far.exit_status, 2);
    EXPECT_EQ(after_banner(far.err),
              "error: unrecognized subcommand 'zzzz'\n\nUsage: tamsel-installer [COMMAND]\n\nFor "
              "more information, try '--help'.\n");
    // Checked once for all the runs above: a refused command line ends before any request is made.
    EXPECT_EQ(mirror().requests(), std::vector<std::string>{});
}

TEST_F(ShellProcess, GameVersionsJsonMatchesTheTextListing) {
    Json manifest = Json::parse(mirror().fetch("/mc-versions/version_manifest.json"));
    // The text listing shows only ids, so the type and release time in the JSON are checked
    // against the manifest the mirror serves, looked up by id.
    std::map<std::string, Json> by_id;
    for (const auto& version : manifest["versions"])
        by_id[version["id"]] = version;

    // The empty set stands for the default listing; the others cover the short and long switches,
    // alone and together.
    const std::vector<std::vector<std::string>> switches = {
        {}, {"-s"}, {"--show-historical"}, {"--show-snapshots", "--show-historical"}};
    for (const auto& set : switches) {
        std::vector<std::string> args{"game-versions"};
        args.insert(args.end(), set.begin(), set.end());
        // The text run comes first and --json is appended afterwards, so the two runs differ in
        // that switch alone.
        auto text = run_installer(args, mirror().env());
        args.push_back("--json");
        auto json = run_installer(args, mirror().env());
        ASSERT_EQ(json.exit_status, 0) << json.err;
        ASSERT_TRUE(json.out.ends_with("]\n")) << json.out;
        // The first line feed must also be the last byte, which proves that the output is a single
        // line.
        EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << "one line";
        Json listed = Json::parse(json.out);
        ASSERT_TRUE(listed.is_array());

        const std::string header = "Available Minecraft versions:\n\n";
        // Has to hold before the header is cut off below, since substr throws when the text is
        // shorter than the header.
        ASSERT_TRUE(text.out.starts_with(header));
        auto ids = words_of(text.out.substr(header.size()));
        // The loop pairs both lists by position, so their lengths must agree first. Pairing by
        // position also makes the order part of what is checked.
        ASSERT_EQ(listed.size(), ids.size()) << args.size();
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const auto& entry = listed[i];
            // Exactly id, type and releaseTime: a field added to the JSON output needs a change
            // here.
            EXPECT_EQ(entry.size(), 3u);
            EXPECT_EQ(entry["id"], ids[i]);
            const Json& original = by_id[ids[i]];
            EXPECT_EQ(entry["type"], original["type"]) << ids[i];
            EXPECT_EQ(entry["releaseTime"], original["releaseTime"]) << ids[i];
        }
    }
}

TEST_F(ShellProcess, LoaderVersionsJsonMatchesTheTextListing) {
    struct Case {
        std::vector<std::string> args;
    };
    // Covers both spellings of the command and of the beta switch, and shows that the loader type
    // is accepted in either letter case.
    const Case cases[] = {
        {{"loader-versions"}},
        {{"loader-versions", "-b"}},
        {{"loader-versions", "--loader-type", "quilt"}},
        {{"--list-loader-versions", "--loader-type", "QUILT", "--show-betas"}},
    };
    for (const auto& c : cases) {
        auto text = run_installer(c.args, mirror().env());
        auto args = c.args;
        args.push_back("--json");
        auto json = run_installer(args, mirror().env());
        ASSERT_EQ(json.exit_status, 0) << json.err;
        EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << "one line";
        Json listed = Json::parse(json.out);

        auto lines = lines_of(text.out);
        // The text form is three lines: the first ends with the latest version and the third lists
        // all versions. The indexing below relies on this count.
        ASSERT_EQ(lines.size(), 3u);
        // Takes the word after the last space. In a line without a space rfind gives npos, npos +
        // 1 wraps to 0, and the whole line is compared.
        std::string latest = lines[0].substr(lines[0].rfind(' ') + 1);
        EXPECT_EQ(listed["latest"], latest);
        auto versions = words_of(lines[2]);
        ASSERT_EQ(listed["versions"].size(), versions.size()) << args.back();
        for (std::size_t i = 0; i < versions.size(); ++i) {
            EXPECT_EQ(listed["versions"][i]["version"], versions[i]);
            // A hyphen marks a version as not stable: "0.16.10" is stable, "0.20.0-beta.1" is not.
            EXPECT_EQ(listed["versions"][i]["stable"], versions[i].find('-') == std::string::npos);
        }
    }
}

TEST_F(ShellProcess, JsonListingsFailLikeTheTextListings) {
    struct Case {
        std::string path;
        int status;
        std::string body;
        std::vector<std::string> args;
    };
    // Four kinds of bad answer: an error status, valid JSON of the wrong shape, JSON that breaks
    // off, and an empty list. The table names no expected messages, because the text run serves as
    // the reference for the JSON run.
    const Case cases[] = {
        {"/mc-versions/version_manifest.json", 404, "gone", {"game-versions"}},
        {"/meta/v3/versions/intermediary", 200, "{\"not\": \"a list\"}", {"game-versions", "-s"}},
        {"/meta/v3/versions/fabric-loader", 200, "[{", {"loader-versions"}},
        {"/meta/v3/versions/quilt-loader", 200, "[]", {"loader-versions", "--loader-type=quilt"}},
    };
    for (const auto& c : cases) {
        // Drops the previous case's fault, so each pair of runs meets exactly one.
        mirror().clear_faults();
        mirror().set_fault(c.path, c.status, c.body);
        auto text = run_installer(c.args, mirror().env());
        auto args = c.args;
        args.push_back("--json");
        auto json = run_installer(args, mirror().env());
        EXPECT_EQ(json.exit_status, text.exit_status) << c.path;
        EXPECT_EQ(after_banner(json.err), after_banner(text.err)) << c.path;
        // The empty list is no failure and prints an object, so empty standard output is asked
        // only of runs that failed. A reader of the JSON must not receive half a document.
        if (text.exit_status != 0) {
            EXPECT_EQ(json.out, "") << c.path;
        }
    }
    // An empty loader list: no latest version, no versions.
    mirror().clear_faults();
    mirror().set_fault("/meta/v3/versions/quilt-loader", 200, "[]");
    auto empty =
        run_installer({"loader-versions", "--loader-type", "quilt", "--json"}, mirror().env());
    EXPECT_EQ(empty.exit_status, 0);
    // Compared as raw text: the absent versions appear as null and are not left out, and the order
    // of the keys counts.
    EXPECT_EQ(empty.out, "{\"latest\":null,\"latest_stable\":null,\"versions\":[]}\n");
}

// The files a user gets: the executable, the manual page and the three completion scripts.
const std::vector<std::string> INSTALLED = {
    "bin/tamsel-installer",
    "share/man/man1/tamsel-installer.1",
    "share/bash-completion/completions/tamsel-installer",
    "share/zsh/site-functions/_tamsel-installer",
    "share/fish/vendor_completions.d/tamsel-installer.fish",
};

// The files of the Debian package: the manual page compressed, the zsh completion where
// Debian's zsh looks, the copyright file and the changelog.
const std::vector<std::string> PACKAGED = {
    "bin/tamsel-installer",
    "share/man/man1/tamsel-installer.1.gz",
    "share/bash-completion/completions/tamsel-installer",
    "share/zsh/vendor-completions/_tamsel-installer",
    "share/fish/vendor_completions.d/tamsel-installer.fish",
    "share/doc/tamsel-installer/copyright",
    "share/doc/tamsel-installer/changelog.gz",
    "share/lintian/overrides/tamsel-installer",
};

// The package built by cpack from the build directory into `out`; empty when cpack fails.
fs::path build_debian_package(const fs::path& out) {
    auto packed = run_program(
        "/usr/bin/cpack",
        {"-G", "DEB", "-B", out.string(), "--config", (BINARY_DIR / "CPackConfig.cmake").string()},
        {}, BINARY_DIR);
    // EXPECT and not ASSERT, because ASSERT macros return without a value and so cannot be used in
    // a function that returns one.
    EXPECT_EQ(packed.exit_status, 0) << packed.out << packed.err;
    std::vector<fs::path> debs;
    for (const auto& entry : fs::directory_iterator(out)) {
        // cpack also leaves its staging tree in the output directory, so other entries are passed
        // over.
        if (entry.path().extension() == ".deb")
            debs.push_back(entry.path());
    }
    EXPECT_EQ(debs.size(), 1u);
    // No package or more than one gives an empty path, on which the callers stop.
    return debs.size() == 1 ? debs[0] : fs::path();
}

// bash with the installed completion loaded completes `cl` to `client`.
void expect_bash_completes(const fs::path& script) {
    // The word "bash" after the script becomes $0 and the path $1, so the path needs no quoting of
    // its own. The function is called directly, with the variables bash would set on a Tab: word
    // 1, "cl", is being completed. The steps are chained with &&, so the first one that fails
    // decides the exit status.
    auto result = run_program("/bin/bash", {"-c",
                                            "source \"$1\" && complete -p tamsel-installer && "
                                            "COMP_WORDS=(tamsel-installer cl) COMP_CWORD=1 && "
                                            "_tamsel_installer && echo \"${COMPREPLY[*]}\"",
                                            "bash", script.string()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // The first line is the registration that complete -p prints. All candidates are joined on the
    // second, so an extra one beside "client" fails the test.
    EXPECT_EQ(result.out, "complete -F _tamsel_installer tamsel-installer\nclient\n");
}

TEST(ShellInstall, CmakeInstallPutsEveryFileUnderThePrefix) {
    TempDir prefix;
    // --prefix replaces the configured prefix for this run, which puts the files into the
    // temporary directory.
    auto result = run_program(
        "/usr/bin/cmake", {"--install", BINARY_DIR.string(), "--prefix", prefix.path().string()});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    for (const auto& file : INSTALLED)
        EXPECT_TRUE(fs::is_regular_file(prefix.path() / file)) << file;
    EXPECT_EQ(read_text(prefix.path() / "share/man/man1/tamsel-installer.1"),
              read_text(BINARY_DIR / "docs" / "tamsel-installer.1"));
    expect_bash_completes(prefix.path() / "share/bash-completion/completions/tamsel-installer");
}

TEST(ShellInstall, DebianPackageInstallsAndRuns) {
    // dpkg-shlibdeps works out the library dependencies that are checked below.
    if (!fs::exists("/usr/bin/dpkg-shlibdeps"))
        GTEST_SKIP() << "dpkg-dev is not installed";
    TempDir out;
    const fs::path deb = build_debian_package(out.path());
    ASSERT_FALSE(deb.empty());
    auto arch = run_program("/usr/bin/dpkg", {"--print-architecture"});
    // Debian's name_version_architecture form, ending in "_amd64.deb" on an amd64 machine, for
    // instance. at(0) throws, and so fails the test, if dpkg printed nothing.
    EXPECT_EQ(deb.filename().string(), std::string("tamsel-installer_") + TAMSEL_VERSION + "_" +
                                           lines_of(arch.out).at(0) + ".deb");

    // Dependencies come from the linked libraries; libcurl is linked statically, its TLS
    // library is the system's.
    auto depends = run_program("/usr/bin/dpkg-deb", {"-f", deb.string(), "Depends"});
    // Matches part of a name, so a package such as libssl3t64 satisfies it too.
    EXPECT_NE(depends.out.find("libssl3"), std::string::npos) << depends.out;
    EXPECT_NE(depends.out.find("libc6"), std::string::npos) << depends.out;

    TempDir root;
    // -x only unpacks the files: it needs no root rights, registers nothing and installs no
    // dependencies. The executable started below therefore uses the libraries of this machine.
    auto extracted = run_program("/usr/bin/dpkg", {"-x", deb.string(), root.path().string()});
    ASSERT_EQ(extracted.exit_status, 0) << extracted.err;
    for (const auto& file : PACKAGED)
        EXPECT_TRUE(fs::is_regular_file(root.path() / "usr" / file)) << file;
    // Debian's zsh never looks in site-functions, and its policy wants the page compressed.
    EXPECT_FALSE(fs::exists(root.path() / "usr/share/zsh/site-functions"));
    EXPECT_FALSE(fs::exists(root.path() / "usr/share/man/man1/tamsel-installer.1"));
    // The page is unpacked to standard output, and its text must equal the generated page.
    auto page = run_program(
        "/bin/gzip", {"-dc", (root.path() / "usr/share/man/man1/tamsel-installer.1.gz").string()});
    EXPECT_EQ(page.out, read_text(BINARY_DIR / "docs" / "tamsel-installer.1"));

    auto version = run_program(root.path() / "usr/bin/tamsel-installer", {"--version"});
    EXPECT_EQ(version.exit_status, 0) << version.err;
    EXPECT_EQ(version.out, std::string("Tamsel Installer ") + TAMSEL_VERSION + "\n");
    expect_bash_completes(root.path() / "usr/share/bash-completion/completions/tamsel-installer");
}

// The package's control fields, and lintian (when installed) finds no error in it.
TEST(ShellInstall, DebianPackageIsLintianClean) {
    if (!fs::exists("/usr/bin/dpkg-shlibdeps"))
        GTEST_SKIP() << "dpkg-dev is not installed";
    // Builds a package of its own, so this test does not depend on the one above having run.
    TempDir out;
    const fs::path deb = build_debian_package(out.path());
    ASSERT_FALSE(deb.empty());
    const std::map<std::string, std::string> fields = {
        {"Section", "utils"},
        {"Recommends", "ca-certificates"},
        {"Suggests", "default-jre-headless | java-runtime-headless, xclip | wl-clipboard"},
    };
    for (const auto& [field, value] : fields) {
        // Asked for a single field, dpkg-deb prints its value without the name, so the whole value
        // is compared.
        auto shown = run_program("/usr/bin/dpkg-deb", {"-f", deb.string(), field});
        EXPECT_EQ(shown.out, value + "\n") << field;
    }
    auto description = run_program("/usr/bin/dpkg-deb", {"-f", deb.string(), "Description"});
    // One line is the short summary, so three mean at least two lines of extended text.
    EXPECT_GE(lines_of(description.out).size(), 3u)
        << "an extended description: " << description.out;

    // Comes after the control fields, so those are checked even where lintian is missing.
    if (!fs::exists("/usr/bin/lintian"))
        GTEST_SKIP() << "lintian is not installed";
    // Only errors make lintian fail here; warnings do not change the exit status.
    auto lint = run_program("/usr/bin/lintian", {"--fail-on", "error", deb.string()});
    EXPECT_EQ(lint.exit_status, 0) << lint.out << lint.err;
    // Lintian starts its error lines with "E: ", so this finds them independently of the exit
    // status.
    EXPECT_EQ(lint.out.find("E: "), std::string::npos) << lint.out;
}

}  // namespace
}  // namespace tamsel::e2e
