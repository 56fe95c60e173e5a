/*
 * Tests the command line in two layers. The first parses lines with a fixed command tree and
 * compares help pages, usage errors, matches, resolvers and listings with literal texts, without a
 * transport. The second runs parse() in a session over a FakeTransport that serves small
 * documents, with standard output redirected to a file, and checks the output, the failure and the
 * URLs asked for. parse_line and command_matches feed both layers. When a test depends on which
 * answer comes first, the dispatch helper holds the URLs and a second thread releases them one by
 * one while parse() waits.
 */
#include "ui/cli/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "support/cli_help.h"
#include "support/fake_transport.h"
#include "support/files.h"
#include "version.h"

namespace tamsel::ui::cli {
namespace {

using net::manifest::MinecraftVersion;
using net::meta::LoaderType;
using net::meta::LoaderVersion;
using tamsel::testing::CLIENT_HELP;
using tamsel::testing::fake_settings;
using tamsel::testing::FakeTransport;
using tamsel::testing::ROOT_HELP;

// Fixed directories in place of default_directories(), so that the help texts and the "--dir"
// defaults below do not depend on the home or working directory of whoever runs the tests.
const DefaultDirectories DEFAULTS{"/home/player/.minecraft", "/work", "/work/server"};

// Gives the outcome of a command line written without its program name; {"client", "-h"} stands
// for "tamsel-installer client -h".
args::Outcome parse_line(std::vector<std::string> words) {
    // Built on the first call and shared by the later ones. Parsing takes the tree as const, so
    // one test's line leaves nothing behind for the next.
    static const args::Command tree = build_command_tree(DEFAULTS);
    // The parser expects the program at index 0, as run() passes it. A full path is used, while
    // the expected usage lines name just "tamsel-installer".
    words.insert(words.begin(), "/usr/local/bin/tamsel-installer");
    return args::parse(tree, words);
}

// The matches of the chosen command (copied, so the outcome may be a temporary).
args::Matches command_matches(const args::Outcome& outcome) {
    const auto* root = std::get_if<args::Matches>(&outcome);
    if (root == nullptr) {
        // ADD_FAILURE records the failure and goes on, which a function with a return value needs:
        // the ASSERT macros return void. The caller gets empty matches and its own checks then
        // fail too.
        ADD_FAILURE() << std::get<args::Exit>(outcome).text;
        return {};
    }
    // A line can parse and still choose no command, and front() on an empty container is
    // undefined.
    if (root->subcommand.empty()) {
        ADD_FAILURE() << "no command";
        return {};
    }
    // One level down from the root. For "server ... run" these are the matches of "server", and
    // those of "run" are reached from them with subcommand_matches.
    return root->subcommand.front();
}

// The expected pages are compared byte for byte, so wrapping, column widths and the final line
// feed all count. The default /work is the current directory in DEFAULTS. The same page is
// expected for the words "mmc" and "prism".
const std::string MMC_HELP =
    "Generate an instance for MultiMC/PrismLauncher\n"
    "\n"
    "Usage: tamsel-installer {mmc|--mmc} [OPTIONS] --minecraft-version <VERSION>\n"
    "\n"
    "Options:\n"
    "  -d, --dir <DIR>                    Output directory [default: /work]\n"
    "  -z, --generate-zip <VALUE>         Whether to generate an instance zip instead of "
    "installing "
    "an instance into the directory [default: true] [possible values: true, false]\n"
    "  -c, --copy-profile-path <VALUE>    Whether to copy the path of the generated profile to the "
    "clipboard [default: false] [possible values: true, false]\n"
    "      --json                         Print what was installed as JSON\n"
    "  -m, --minecraft-version <VERSION>  Minecraft version to use\n"
    "      --loader-type <TYPE>           Loader type to use [default: fabric] [possible values: "
    "fabric, quilt]\n"
    "      --loader-version <VERSION>     Loader version to use [default: latest]\n"
    "  -q, --quiet                        Show only warnings, errors and the failure line\n"
    "      --offline                      Use only the cache, opening no connection (also "
    "TAMSEL_OFFLINE=1)\n"
    "  -h, --help                         Print help\n";

// The only page here with both a command list and options. Its usage line ends in an optional
// [COMMAND], since "server" installs by itself and "run" is an addition to it. The default
// /work/server comes from DEFAULTS.
const std::string SERVER_HELP =
    "Server installation\n"
    "\n"
    "Usage: tamsel-installer {server|--server} [OPTIONS] --minecraft-version <VERSION> [COMMAND]\n"
    "\n"
    "Commands:\n"
    "  run     Install and run the server\n"
    "  verify  Check the installed files against the install record\n"
    "  help    Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -d, --dir <DIR>                    Installation directory [default: /work/server]\n"
    "      --download-minecraft           Whether to download the minecraft server jar\n"
    "      --json                         Print what was installed as JSON\n"
    "  -m, --minecraft-version <VERSION>  Minecraft version to use\n"
    "      --loader-type <TYPE>           Loader type to use [default: fabric] [possible values: "
    "fabric, quilt]\n"
    "      --loader-version <VERSION>     Loader version to use [default: latest]\n"
    "  -q, --quiet                        Show only warnings, errors and the failure line\n"
    "      --offline                      Use only the cache, opening no connection (also "
    "TAMSEL_OFFLINE=1)\n"
    "  -h, --help                         Print help\n";

// The usage line shows the options of "server" ahead of the word "run", because
// --minecraft-version belongs to the parent and has to be given before it. Words after "--" go to
// Java and are listed as an argument, not as an option.
const std::string RUN_HELP =
    "Install and run the server\n"
    "\n"
    "Usage: tamsel-installer server [OPTIONS] --minecraft-version <VERSION> run [OPTIONS] [-- "
    "<JAVA_ARG>...]\n"
    "\n"
    "Arguments:\n"
    "  [-- <JAVA_ARG>...]  Passed to Java before -jar as they are, one argument each (after "
    "--args)\n"
    "\n"
    "Options:\n"
    "      --args <ARGS>         Java arguments to pass to the server (before the server jar)\n"
    "      --java <PATH>         The java binary to use to run the server\n"
    "      --verify              Check every installed file's SHA-1 before starting, and "
    "reinstall what fails\n"
    "      --java-check <CHECK>  Without a Java the game runs on: start none (error), the first "
    "found (warn), or skip the probe (off); default TAMSEL_JAVA_CHECK, else error [possible "
    "values: error, warn, off]\n"
    "      --accept-eula         Accept the game's EULA: write eula=true into eula.txt before "
    "starting\n"
    "  -q, --quiet               Show only warnings, errors and the failure line\n"
    "      --offline             Use only the cache, opening no connection (also "
    "TAMSEL_OFFLINE=1)\n"
    "  -h, --help                Print help\n";

// Expected for "minecraft-versions" too, although the usage line names only the "game-versions"
// spellings.
const std::string GAME_VERSIONS_HELP =
    "List supported game versions\n"
    "\n"
    "Usage: tamsel-installer {game-versions|--list-game-versions} [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -s, --show-snapshots   Include snapshot versions\n"
    "      --show-historical  Include historical versions\n"
    "      --json             Print the versions as JSON\n"
    "  -q, --quiet            Show only warnings, errors and the failure line\n"
    "      --offline          Use only the cache, opening no connection (also TAMSEL_OFFLINE=1)\n"
    "  -h, --help             Print help\n";

// The shell is a positional argument without a default, so it stands in the usage line as
// required, and there is no [OPTIONS] there even though the page lists three.
const std::string COMPLETIONS_HELP =
    "Generate a shell completion script\n"
    "\n"
    "Usage: tamsel-installer {completions|--completions} <SHELL>\n"
    "\n"
    "Arguments:\n"
    "  <SHELL>  Shell to complete for [possible values: bash, zsh, fish]\n"
    "\n"
    "Options:\n"
    "  -q, --quiet    Show only warnings, errors and the failure line\n"
    "      --offline  Use only the cache, opening no connection (also TAMSEL_OFFLINE=1)\n"
    "  -h, --help     Print help\n";

// Here --loader-type has a default, so the listing can be asked for with no option at all.
const std::string LOADER_VERSIONS_HELP =
    "List available loader versions\n"
    "\n"
    "Usage: tamsel-installer {loader-versions|--list-loader-versions} [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -b, --show-betas          Include beta versions\n"
    "      --loader-type <TYPE>  Loader type to use [default: fabric] [possible values: fabric, "
    "quilt]\n"
    "      --json                Print the versions as JSON\n"
    "  -q, --quiet               Show only warnings, errors and the failure line\n"
    "      --offline             Use only the cache, opening no connection (also "
    "TAMSEL_OFFLINE=1)\n"
    "  -h, --help                Print help\n";

// The help command's own page has no option section, yet "-h" and "--help" after it are accepted
// and lead here, as the cases below show.
const std::string HELP_HELP =
    "Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Usage: tamsel-installer help [COMMAND]...\n"
    "\n"
    "Arguments:\n"
    "  [COMMAND]...  Print help for the subcommand(s)\n";
// The same page one level down; only the usage line differs, naming "server" before "help".
const std::string SERVER_HELP_HELP =
    "Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Usage: tamsel-installer server help [COMMAND]...\n"
    "\n"
    "Arguments:\n"
    "  [COMMAND]...  Print help for the subcommand(s)\n";

// A help page ends the run inside the parser, so the outcome holds an Exit with the text, the
// stream and the status in place of matches.
TEST(CommandLine, HelpPages) {
    struct Case {
        std::vector<std::string> words;
        std::string text;
    };
    // The cases pair several spellings with one page: the flag after a command, the word "help"
    // before it, aliases such as "prism" for "mmc", and the nested "server help run" against "help
    // server run". None supplies the required --minecraft-version, so help has to win over the
    // check for missing arguments.
    const Case cases[] = {
        {{"--help"}, ROOT_HELP},
        {{"help"}, ROOT_HELP},
        {{"client", "--help"}, CLIENT_HELP},
        {{"--client", "-h"}, CLIENT_HELP},
        {{"help", "client"}, CLIENT_HELP},
        {{"mmc", "-h"}, MMC_HELP},
        {{"prism", "-h"}, MMC_HELP},
        {{"--prism", "-h"}, MMC_HELP},
        {{"server", "--help"}, SERVER_HELP},
        {{"server", "run", "--help"}, RUN_HELP},
        {{"server", "help", "run"}, RUN_HELP},
        {{"help", "server", "run"}, RUN_HELP},
        {{"game-versions", "-h"}, GAME_VERSIONS_HELP},
        {{"minecraft-versions", "-h"}, GAME_VERSIONS_HELP},
        {{"--list-minecraft-versions", "-h"}, GAME_VERSIONS_HELP},
        {{"loader-versions", "-h"}, LOADER_VERSIONS_HELP},
        {{"completions", "--help"}, COMPLETIONS_HELP},
        {{"help", "completions"}, COMPLETIONS_HELP},
        {{"help", "--help"}, HELP_HELP},
        {{"help", "-h"}, HELP_HELP},
        {{"help", "help"}, HELP_HELP},
        {{"server", "help", "--help"}, SERVER_HELP_HELP},
    };
    for (const auto& c : cases) {
        auto outcome = parse_line(c.words);
        const auto* exit = std::get_if<args::Exit>(&outcome);
        // Stops the test at a line that gave matches, since exit is dereferenced next; the first
        // word tells which case it was.
        ASSERT_NE(exit, nullptr) << c.words.front();
        EXPECT_EQ(exit->status, 0);
        EXPECT_FALSE(exit->to_stderr);
        EXPECT_EQ(exit->text, c.text) << c.words.front() << " " << c.words.back();
    }

    // An empty command line gets the same page as "--help", but on standard error and with status
    // 2, so a script can tell it from help that was asked for.
    auto none = parse_line({});
    const auto& exit = std::get<args::Exit>(none);
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.to_stderr);
    EXPECT_EQ(exit.text, ROOT_HELP);

    // std::get throws if the line parsed to matches, which fails the test. The Exit is taken out
    // of the temporary outcome into a variable of its own.
    auto version = std::get<args::Exit>(parse_line({"--version"}));
    EXPECT_EQ(version.text, "Tamsel Installer " + std::string(VERSION) + "\n");
    EXPECT_EQ(std::get<args::Exit>(parse_line({"-V"})).text,
              "Tamsel Installer " + std::string(VERSION) + "\n");
}

// Puts the fixed frame of a usage error around its two variable parts. For "forge" the result is
// "error: unrecognized subcommand 'forge'", a blank line, "Usage: tamsel-installer [COMMAND]",
// another blank line and the pointer to '--help'. A tip belongs to first_lines, as it comes before
// the usage.
std::string usage_error(const std::string& first_lines, const std::string& usage) {
    return "error: " + first_lines + "\n\nUsage: tamsel-installer " + usage +
           "\n\nFor more information, try '--help'.\n";
}

TEST(CommandLine, UsageErrors) {
    // The full usage of "client", shown for an error at a particular word. The missing-argument
    // cases spell out a shorter form, which names the required option and those already given.
    const std::string client = "{client|--client} [OPTIONS] --minecraft-version <VERSION>";
    // Shared by "client" and "server", which both require the game version; for "server run" the
    // error carries the usage of "server", where the option belongs.
    const std::string missing_m =
        "the following required arguments were not provided:\n  --minecraft-version <VERSION>";
    struct Case {
        std::vector<std::string> words;
        std::string text;
    };
    // Each case has one mistake, so the text does not depend on which of several would be reported
    // first. Among them: "-m --loader-type" leaves -m without a value instead of taking the option
    // as one; an empty --dir or --java counts as no value; a repeated option is refused, not
    // overwritten; "-V" is known at the root but not after "client".
    const Case cases[] = {
        {{"client"}, usage_error(missing_m, "{client|--client} --minecraft-version <VERSION>")},
        {{"client", "--loader-type", "quilt"},
         usage_error(missing_m,
                     "{client|--client} --minecraft-version <VERSION> --loader-type <TYPE>")},
        {{"client", "--bogus"}, usage_error("unexpected argument '--bogus' found", client)},
        {{"client", "-m", "1.8.9", "extra"},
         usage_error("unexpected argument 'extra' found", client)},
        {{"forge"}, usage_error("unrecognized subcommand 'forge'", "[COMMAND]")},
        {{"--forge"}, usage_error("unexpected argument '--forge' found", "[COMMAND]")},
        {{"client", "-m", "1.8.9", "--loader-type", "forge"},
         usage_error(
             "invalid value 'forge' for '--loader-type <TYPE>'\n  [possible values: fabric, quilt]",
             client)},
        {{"client", "-m", "1.8.9", "--generate-profile"},
         usage_error("a value is required for '--generate-profile <VALUE>' but none was supplied\n"
                     "  [possible values: true, false]",
                     client)},
        {{"client", "-m", "1.8.9", "--generate-profile", "no"},
         usage_error("invalid value 'no' for '--generate-profile <VALUE>'\n  [possible values: "
                     "true, false]",
                     client)},
        {{"client", "-m", "--loader-type", "fabric"},
         usage_error(
             "a value is required for '--minecraft-version <VERSION>' but none was supplied",
             client)},
        {{"client", "-m", "1.8.9", "--dir", ""},
         usage_error("a value is required for '--dir <DIR>' but none was supplied", client)},
        {{"client", "-m", "1.8.9", "-d", "a", "--dir", "b"},
         usage_error("the argument '--dir <DIR>' cannot be used multiple times", client)},
        {{"server", "run", "--java", "/usr/bin/java"},
         usage_error(missing_m, "{server|--server} --minecraft-version <VERSION>")},
        {{"server", "-m", "1.8.9", "run", "--java", ""},
         usage_error(
             "a value is required for '--java <PATH>' but none was supplied",
             "server [OPTIONS] --minecraft-version <VERSION> run [OPTIONS] [-- <JAVA_ARG>...]")},
        {{"server", "-m", "1.8.9", "stop"},
         usage_error("unrecognized subcommand 'stop'",
                     "{server|--server} [OPTIONS] --minecraft-version <VERSION> [COMMAND]")},
        {{"game-versions", "-s", "-s"},
         usage_error("the argument '--show-snapshots' cannot be used multiple times",
                     "{game-versions|--list-game-versions} [OPTIONS]")},
        {{"client", "-V"}, usage_error("unexpected argument '-V' found", client)},
        // A word or long option close to a known one gets a tip under the first line.
        {{"clinet"},
         usage_error("unrecognized subcommand 'clinet'\n\n  tip: a similar subcommand exists: "
                     "'client'",
                     "[COMMAND]")},
        // Every command word above 0.7 is named, the most similar first.
        {{"help", "sever"},
         usage_error("unrecognized subcommand 'sever'\n\n  tip: some similar subcommands exist: "
                     "'server', 'game-versions'",
                     "[COMMAND]")},
        {{"server", "-m", "1.8.9", "runn"},
         usage_error("unrecognized subcommand 'runn'\n\n  tip: a similar subcommand exists: 'run'",
                     "{server|--server} [OPTIONS] --minecraft-version <VERSION> [COMMAND]")},
        {{"client", "--minecraft-versio", "1.8.9"},
         usage_error("unexpected argument '--minecraft-versio' found\n\n  tip: a similar "
                     "argument exists: '--minecraft-version'",
                     client)},
        {{"--clinet"},
         usage_error("unexpected argument '--clinet' found\n\n  tip: a similar argument exists: "
                     "'--client'",
                     "[COMMAND]")},
        {{"game-versions", "--jsno"},
         usage_error("unexpected argument '--jsno' found\n\n  tip: a similar argument exists: "
                     "'--json'",
                     "{game-versions|--list-game-versions} [OPTIONS]")},
        {{"completions"},
         usage_error("the following required arguments were not provided:\n  <SHELL>",
                     "{completions|--completions} <SHELL>")},
        {{"completions", "tcsh"},
         usage_error("invalid value 'tcsh' for '<SHELL>'\n  [possible values: bash, zsh, fish]",
                     "{completions|--completions} <SHELL>")},
        {{"completions", "bash", "zsh"},
         usage_error("unexpected argument 'zsh' found", "{completions|--completions} <SHELL>")},
    };
    // The whole text is compared, along with the stream and the status 2 that separates a usage
    // error from a failed command, which ends with 1 or a status of its own.
    for (const auto& c : cases) {
        auto outcome = parse_line(c.words);
        const auto* exit = std::get_if<args::Exit>(&outcome);
        ASSERT_NE(exit, nullptr) << c.words.back();
        EXPECT_EQ(exit->status, 2);
        EXPECT_TRUE(exit->to_stderr);
        EXPECT_EQ(exit->text, c.text);
    }
}

// Checks what a successful parse stores: values as typed, defaults filled in, aliases turned into
// one command name. The commands read their options from exactly these matches.
TEST(CommandLine, MatchesOfEveryCommand) {
    // "QUILT" passes the check of possible values regardless of case and is stored unchanged;
    // turning it into a loader type is left to get_loader_type.
    auto client = command_matches(
        parse_line({"--client", "-m", "1.8.9", "-p", "false", "--loader-type", "QUILT"}));
    EXPECT_EQ(client.value("minecraft-version"), "1.8.9");
    EXPECT_FALSE(client.is_true("generate-profile"));
    EXPECT_EQ(client.value("loader-type"), "QUILT");
    // Not on the line, so this and the directory below are the defaults: "latest" from the option,
    // the path from DEFAULTS.
    EXPECT_EQ(client.value("loader-version"), "latest");
    EXPECT_EQ(client.value("dir"), "/home/player/.minecraft");

    // Short options in three forms: "-m=1.19.2" loses the equals sign, "-z false" takes the next
    // word, and "-ctrue" has its value attached.
    auto mmc = command_matches(
        parse_line({"--prism", "-m=1.19.2", "-z", "false", "-ctrue", "-d", "/out"}));
    EXPECT_FALSE(mmc.is_true("generate-zip"));
    EXPECT_TRUE(mmc.is_true("copy-profile-path"));
    EXPECT_EQ(mmc.value("dir"), "/out");
    EXPECT_EQ(mmc.value("minecraft-version"), "1.19.2");

    // The two blanks in the value of --args are deliberate: the parser has to pass them on,
    // because split_java_arguments makes an empty argument out of the second.
    auto server_outcome = parse_line(
        {"server", "-m", "1.8.9", "--download-minecraft", "run", "--args", "-Xmx2G  -Xms1G"});
    auto server = command_matches(server_outcome);
    EXPECT_TRUE(server.is_true("download-minecraft"));
    EXPECT_EQ(server.value("dir"), "/work/server");
    // The pointer leads into server, a local copy of the matches, so it stays valid to the end of
    // the test.
    const args::Matches* run = server.subcommand_matches("run");
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->value("args"), "-Xmx2G  -Xms1G");
    // An option without a default that was not given has no value at all, which differs from an
    // empty one.
    EXPECT_FALSE(run->value("java").has_value());

    // All four spellings must end in the same subcommand name, so that the dispatch has to know
    // one word per command. The flag that was not given reads as false.
    for (const auto& word : {"game-versions", "--list-game-versions", "minecraft-versions",
                             "--list-minecraft-versions"}) {
        auto outcome = parse_line({word, "--show-historical"});
        ASSERT_TRUE(std::holds_alternative<args::Matches>(outcome)) << word;
        EXPECT_EQ(std::get<args::Matches>(outcome).subcommand_name, "game-versions");
        auto listing = command_matches(outcome);
        EXPECT_TRUE(listing.is_true("show-historical"));
        EXPECT_FALSE(listing.is_true("show-snapshots"));
    }
    // The long option with "=" is split like the short one above, and the value again keeps its
    // capital letter.
    auto loaders =
        command_matches(parse_line({"--list-loader-versions", "-b", "--loader-type=Quilt"}));
    EXPECT_TRUE(loaders.is_true("show-betas"));
    EXPECT_EQ(loaders.value("loader-type"), "Quilt");
    EXPECT_FALSE(loaders.is_true("json"));
    EXPECT_TRUE(command_matches(parse_line({"loader-versions", "--json"})).is_true("json"));

    // The positional argument is read by name, "shell", just like an option.
    for (const auto& word : {"completions", "--completions"}) {
        auto outcome = parse_line({word, "fish"});
        ASSERT_TRUE(std::holds_alternative<args::Matches>(outcome)) << word;
        EXPECT_EQ(std::get<args::Matches>(outcome).subcommand_name, "completions");
        EXPECT_EQ(command_matches(outcome).value("shell"), "fish");
    }
}

// Sets the two members that resolving and filtering look at. The rest stay at their defaults,
// which is why a version made here has an empty release time in the JSON listing unless a test
// sets one.
MinecraftVersion game(std::string id, std::string type) {
    MinecraftVersion version;
    version.id = std::move(id);
    version.type = std::move(type);
    return version;
}

// Sets the version text alone. The tests still expect "0.17.0-beta.1" to be treated as a beta, so
// stability has to come from the text and not from another member.
LoaderVersion loader(std::string version) {
    LoaderVersion entry;
    entry.version = std::move(version);
    return entry;
}

// Covers the lookup by exact id: no change of case, no trimming, and the first entry when an id
// occurs twice.
TEST(Resolvers, GameVersion) {
    // Two entries share the id 1.8.9 and differ in type, so the type found tells which of them was
    // taken: "release", the first.
    const std::vector<MinecraftVersion> versions = {
        game("1.8.9", "release"), game("1.8.9", "snapshot"), game("b1.7.3", "old_beta")};
    struct Case {
        std::string wanted;
        std::string type_found;  // empty: an error is expected
    };
    // "B1.7.3" and " 1.8.9" are near misses that must not be found. The empty id gets through the
    // parser, unlike an empty --dir, and fails in the resolver with nothing between the two blanks
    // of its message.
    const Case cases[] = {
        {"1.8.9", "release"}, {"b1.7.3", "old_beta"}, {"B1.7.3", ""}, {" 1.8.9", ""}, {"", ""}};
    for (const auto& c : cases) {
        auto matches = command_matches(parse_line({"client", "-m", c.wanted}));
        auto found = get_minecraft_version(matches, versions);
        // The ASSERT comes before error() or the arrow is used, since reading the side that an
        // expected does not hold is undefined.
        if (c.type_found.empty()) {
            ASSERT_FALSE(found.has_value()) << c.wanted;
            EXPECT_EQ(found.error(), "Could not find Minecraft version " + c.wanted +
                                         " among supported versions!");
        } else {
            ASSERT_TRUE(found.has_value()) << c.wanted;
            EXPECT_EQ(found->id, c.wanted);
            EXPECT_EQ(found->type, c.type_found);
        }
    }
}

// Folding of case and the refusal of unknown names, tested on the resolver itself.
TEST(Resolvers, LoaderType) {
    struct Case {
        std::string text;
        std::optional<LoaderType> type;
    };
    const Case cases[] = {{"fabric", LoaderType::Fabric}, {"Fabric", LoaderType::Fabric},
                          {"QUILT", LoaderType::Quilt},   {"quilt", LoaderType::Quilt},
                          {"forge", std::nullopt},        {"", std::nullopt}};
    for (const auto& c : cases) {
        // The matches are filled by hand, because the parser refuses "forge" with a usage error
        // and the resolver's own message could not be reached through a command line.
        args::Matches matches;
        matches.values["loader-type"] = c.text;
        auto type = get_loader_type(matches);
        if (c.type) {
            ASSERT_TRUE(type.has_value()) << c.text;
            EXPECT_EQ(*type, *c.type);
        } else {
            ASSERT_FALSE(type.has_value()) << c.text;
            EXPECT_EQ(type.error(), "Unsupported loader type!");
        }
    }
    // The other way round: through the parser, without the option, its default "fabric" arrives.
    // The comparison with a plain LoaderType is false if the result holds an error.
    EXPECT_EQ(get_loader_type(command_matches(parse_line({"client", "-m", "x"}))),
              LoaderType::Fabric);
}

// Covers the two words with a meaning, "latest" and "stable", and exact versions, each also
// against an empty list.
TEST(Resolvers, LoaderVersion) {
    // The first entry is a beta, so "latest" and "stable" give different answers: 0.17.0-beta.1
    // and 0.16.10.
    const std::vector<LoaderVersion> versions = {loader("0.17.0-beta.1"), loader("0.16.10"),
                                                 loader("0.16.9")};
    struct Case {
        std::vector<LoaderVersion> list;
        std::vector<std::string> words;
        std::string expected;  // the version, or the error text
        bool ok;
    };
    // "0.16" begins two of the versions and still is not found, as a prefix is no match. "Latest"
    // with a capital is looked up as a version and fails, so the words are case-sensitive, unlike
    // loader types. On an empty list "latest", "stable" and an exact version each have their own
    // message.
    const Case cases[] = {
        // "latest" is the first entry, whatever its stability.
        {versions, {}, "0.17.0-beta.1", true},
        {versions, {"--loader-version", "latest"}, "0.17.0-beta.1", true},
        {versions, {"--loader-version", "0.16.9"}, "0.16.9", true},
        {versions, {"--loader-version", "0.17.0-beta.1"}, "0.17.0-beta.1", true},
        {versions, {"--loader-version", "0.16"}, "Could not find loader version: 0.16", false},
        {versions, {"--loader-version", "Latest"}, "Could not find loader version: Latest", false},
        {{}, {}, "Failed to find loader version in list", false},
        {{}, {"--loader-version", "0.16.9"}, "Could not find loader version: 0.16.9", false},
        // "stable" is the first entry without a pre-release suffix.
        {versions, {"--loader-version", "stable"}, "0.16.10", true},
        {{loader("0.2.0-rc.1"), loader("0.1.0-beta")},
         {"--loader-version", "stable"},
         "Failed to find a stable loader version in list",
         false},
        {{},
         {"--loader-version", "stable"},
         "Failed to find a stable loader version in list",
         false},
    };
    for (const auto& c : cases) {
        // A valid "client" line comes first, so the parser accepts it and the outcome depends on
        // the loader options alone.
        std::vector<std::string> words = {"client", "-m", "1.8.9"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        auto found = get_loader_version(command_matches(parse_line(words)), c.list);
        // Fixes which side the result holds before the next line reads it; with c.ok true that is
        // the version, otherwise the error text.
        ASSERT_EQ(found.has_value(), c.ok) << c.expected;
        EXPECT_EQ(c.ok ? found->version : found.error(), c.expected);
    }
}

// A version that is not listed names the listing to look in, of the loader asked about.
TEST(Resolvers, NotFoundFailuresHintAtTheListing) {
    const std::vector<LoaderVersion> versions = {loader("0.16.10")};
    struct Case {
        std::vector<LoaderVersion> list;
        std::vector<std::string> words;
        // The hint expected, or nullopt when the failure must carry none.
        std::optional<std::string> hint;
    };
    // For Fabric, the default, the command in the hint leaves out --loader-type. For "QUILT" it is
    // added in lower case, so the hint is built from the resolved type and not from the text
    // typed.
    const Case cases[] = {
        {versions,
         {"--loader-version", "9.9"},
         "run 'tamsel-installer loader-versions' to see them"},
        {versions,
         {"--loader-type", "QUILT", "--loader-version", "9.9"},
         "run 'tamsel-installer loader-versions --loader-type quilt' to see them"},
        // No listing would show one.
        {{}, {"--loader-version", "stable"}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = {"client", "-m", "1.8.9"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        // The resolve_ form is used here, because the get_ form returns a plain string with no
        // place for a hint.
        auto found = resolve_loader_version(command_matches(parse_line(words)), c.list);
        ASSERT_FALSE(found.has_value()) << c.words.back();
        EXPECT_EQ(found.error().hint, c.hint) << c.words.back();
    }
    // The list of versions is empty and the hint is given all the same: a missing game version
    // points at the listing whatever was searched.
    auto game = resolve_minecraft_version(command_matches(parse_line({"client", "-m", "9.9"})), {});
    ASSERT_FALSE(game.has_value());
    EXPECT_EQ(game.error().message,
              "Could not find Minecraft version 9.9 among supported versions!");
    EXPECT_EQ(game.error().hint, "run 'tamsel-installer game-versions' to see them");
}

// First narrows a manifest to the versions with mappings, then checks which of those each pair of
// flags shows. The listings are fed with the result of supported_versions, as in a real run.
TEST(Listings, SupportedVersionsAndGameListing) {
    // One entry for each kind the filter tells apart, in an order that is not sorted, so that the
    // results also show that manifest order is kept.
    std::vector<MinecraftVersion> manifest = {
        game("1.19.2", "release"), game("22w43a", "snapshot"), game("1.8.9", "release"),
        game("1.8.8", "release"),  game("b1.7.3", "old_beta"), game("future", "pending"),
        game("a1.0", "old_alpha")};
    net::meta::IntermediaryMap intermediaries;
    // Three forms of key: the plain id, the id with "-client" and the id with "-server". One of
    // them is enough, so 1.8.9 counts as supported with its client mappings alone.
    for (const auto* id :
         {"1.19.2", "22w43a", "1.8.9-client", "b1.7.3-server", "future", "a1.0-client"}) {
        // The values are left empty, since the presence of the key is what decides.
        intermediaries[id] = {};
    }
    auto supported = supported_versions(manifest, intermediaries);
    std::vector<std::string> ids;
    for (const auto& version : supported)
        ids.push_back(version.id);
    // 1.8.8 has no mappings under any of its ids.
    EXPECT_EQ(ids,
              (std::vector<std::string>{"1.19.2", "22w43a", "1.8.9", "b1.7.3", "future", "a1.0"}));

    struct Case {
        bool snapshots, historical;
        std::string line;
    };
    // --show-historical adds both old_beta and old_alpha, --show-snapshots adds snapshots.
    // "future", of the type "pending", belongs to neither group and appears only when both flags
    // are set.
    const Case cases[] = {
        {false, false, "1.19.2 1.8.9 \n"},
        {true, false, "1.19.2 22w43a 1.8.9 \n"},
        {false, true, "1.19.2 1.8.9 b1.7.3 a1.0 \n"},
        {true, true, "1.19.2 22w43a 1.8.9 b1.7.3 future a1.0 \n"},
    };
    for (const auto& c : cases) {
        // Two pieces, the heading and the line of ids. Each id is followed by a blank, the last
        // one included, so the line ends in " \n".
        EXPECT_EQ(game_versions_listing(supported, c.snapshots, c.historical),
                  (std::vector<std::string>{"Available Minecraft versions:\n\n", c.line}));
    }
    // With nothing to list both pieces remain, the second being a bare line feed.
    EXPECT_EQ(game_versions_listing({}, false, false),
              (std::vector<std::string>{"Available Minecraft versions:\n\n", "\n"}));
}

// The line for the latest version names the first entry of the list even when it is a beta that
// the line of versions leaves out.
TEST(Listings, LoaderListing) {
    const std::vector<LoaderVersion> versions = {loader("0.17.0-beta.1"), loader("0.16.10"),
                                                 loader("0.16.9")};
    EXPECT_EQ(
        loader_versions_listing(LoaderType::Fabric, versions, false),
        (std::vector<std::string>{"Latest Fabric Loader version: 0.17.0-beta.1\n",
                                  "Available Fabric Loader versions:\n", "0.16.10 0.16.9 \n"}));
    EXPECT_EQ(loader_versions_listing(LoaderType::Quilt, versions, true),
              (std::vector<std::string>{"Latest Quilt Loader version: 0.17.0-beta.1\n",
                                        "Available Quilt Loader versions:\n",
                                        "0.17.0-beta.1 0.16.10 0.16.9 \n"}));
    // An empty list is no failure here: the first line says "<not available>" and the last is a
    // bare line feed.
    EXPECT_EQ(loader_versions_listing(LoaderType::Quilt, {}, true),
              (std::vector<std::string>{"Latest Quilt Loader version: <not available>\n",
                                        "Available Quilt Loader versions:\n", "\n"}));
}

TEST(Listings, JsonListings) {
    // The same filter as the text listing; texts are escaped, the release time kept as written.
    std::vector<MinecraftVersion> supported = {
        game("1.20.1", "release"), game("23w\"1", "snapshot"), game("b1.7", "old_beta")};
    // Two ways of writing UTC, "+00:00" and "Z". Both must come out as they went in, which a time
    // that had been parsed and formatted again might not.
    supported[0].release_time_text = "2023-06-12T13:25:51+00:00";
    supported[1].release_time_text = "2023-01-01T00:00:00Z";
    supported[2].release_time_text = "2011-07-07T22:00:00+00:00";
    EXPECT_EQ(game_versions_json(supported, false, false),
              R"([{"id":"1.20.1","type":"release","releaseTime":"2023-06-12T13:25:51+00:00"}])"
              "\n");
    // With snapshots shown the quote inside the id 23w"1 must be written as \" or the string would
    // end early.
    EXPECT_EQ(game_versions_json(supported, true, false),
              R"([{"id":"1.20.1","type":"release","releaseTime":"2023-06-12T13:25:51+00:00"},)"
              R"({"id":"23w\"1","type":"snapshot","releaseTime":"2023-01-01T00:00:00Z"}])"
              "\n");
    // No versions give an empty array, not null, and no heading as in the text listing.
    EXPECT_EQ(game_versions_json({}, true, true), "[]\n");
    // Control characters are escaped and invalid UTF-8 replaced: the line stays JSON.
    std::vector<MinecraftVersion> odd = {game("a\nb\x01\xff", "release")};
    EXPECT_EQ(
        game_versions_json(odd, false, false),
        "[{\"id\":\"a\\nb\\u0001\xef\xbf\xbd\",\"type\":\"release\",\"releaseTime\":\"\"}]\n");

    const std::vector<LoaderVersion> versions = {loader("0.17.0-beta.1"), loader("0.16.10")};
    // Without betas the "versions" array loses the beta, but "latest" still names it: both summary
    // members are taken from the whole list, before the filter.
    EXPECT_EQ(loader_versions_json(versions, false),
              R"({"latest":"0.17.0-beta.1","latest_stable":"0.16.10",)"
              R"("versions":[{"version":"0.16.10","stable":true}]})"
              "\n");
    EXPECT_EQ(loader_versions_json(versions, true),
              R"({"latest":"0.17.0-beta.1","latest_stable":"0.16.10",)"
              R"("versions":[{"version":"0.17.0-beta.1","stable":false},)"
              R"({"version":"0.16.10","stable":true}]})"
              "\n");
    // Here the two summary members are null, where the text listing has "<not available>".
    EXPECT_EQ(loader_versions_json({}, true),
              R"({"latest":null,"latest_stable":null,"versions":[]})"
              "\n");
}

// The number of pieces is the number of blanks plus one. Two blanks in a row therefore give an
// empty piece between them, " a " with two blanks gives three pieces, and the empty text gives one
// empty piece, not none.
TEST(JavaArguments, CutAtEverySingleBlank) {
    EXPECT_EQ(split_java_arguments("-Xmx2G -Xms1G"),
              (std::vector<std::string>{"-Xmx2G", "-Xms1G"}));
    EXPECT_EQ(split_java_arguments("-Xmx2G  -Xms1G"),
              (std::vector<std::string>{"-Xmx2G", "", "-Xms1G"}));
    EXPECT_EQ(split_java_arguments(" a "), (std::vector<std::string>{"", "a", ""}));
    EXPECT_EQ(split_java_arguments(""), (std::vector<std::string>{""}));
}

// ---- Dispatch over the fake transport ------------------------------------------------

const std::string MANIFEST_URL = "https://manifest.test/mc-versions/version_manifest.json";
// These addresses have to equal those a session asks for under fake_settings(), since the tests
// compare them with the URLs the transport recorded.
const std::string INTERMEDIARY_URL = "https://meta.test/v3/versions/intermediary";
const std::string FABRIC_URL = "https://meta.test/v3/versions/fabric-loader";
const std::string QUILT_URL = "https://meta.test/v3/versions/quilt-loader";

// Holds 1.8.8 on purpose although the intermediaries below lack it: that version is in the
// manifest but not supported, which the listing and the resolver tests both use.
constexpr const char* MANIFEST = R"({
  "latest": {"old_alpha": "a1.0", "classic_server": "c", "alpha_server": "a", "old_beta": "b1.7.3",
             "snapshot": "22w43a", "release": "1.19.2", "pending": "p"},
  "versions": [
    {"id": "1.19.2", "type": "release", "url": "u", "releaseTime": "2022-08-05T11:57:05+00:00", "details": "d"},
    {"id": "22w43a", "type": "snapshot", "url": "u", "releaseTime": "2022-10-26T12:00:00+00:00", "details": "d"},
    {"id": "1.8.9", "type": "release", "url": "u", "releaseTime": "2015-12-03T09:24:39+00:00", "details": "d"},
    {"id": "1.8.8", "type": "release", "url": "u", "releaseTime": "2015-07-27T10:31:28+00:00", "details": "d"}
  ]
})";

// 1.8.9 is present under its client id alone, so the dispatch tests pass through the suffix rule
// of supported_versions as well.
constexpr const char* INTERMEDIARIES = R"([
  {"version": "1.19.2", "stable": true, "maven": "net.tamsel:intermediary:1.19.2", "versionNoSide": "1.19.2"},
  {"version": "22w43a", "stable": false, "maven": "net.tamsel:intermediary:22w43a", "versionNoSide": "22w43a"},
  {"version": "1.8.9-client", "stable": true, "maven": "net.tamsel:intermediary:1.8.9-client", "versionNoSide": "1.8.9"}
])";

// Builds a loader document from version texts. Every entry says "stable": true, the betas too, so
// a listing that believed the document and not the version text would show 0.17.0-beta.1 and fail
// its test.
std::string loader_list(std::initializer_list<const char*> versions) {
    std::string text = "[";
    for (const char* version : versions) {
        // The text starts as "[", so a length above 1 means that an entry is already there and a
        // comma is due.
        if (text.size() > 1)
            text += ",";
        text +=
            std::string(R"({"version": ")") + version +
            R"(", "stable": true, "maven": "m", "separator": ".", "build": 1, "versionNoSide": "v"})";
    }
    return text + "]";
}

// Gives the transport a valid set of all four documents. A test that needs a broken one serves the
// same URL again afterwards, and the later body counts.
void serve_documents(FakeTransport& transport) {
    transport.serve(MANIFEST_URL, MANIFEST);
    transport.serve(INTERMEDIARY_URL, INTERMEDIARIES);
    transport.serve(FABRIC_URL, loader_list({"0.17.0-beta.1", "0.16.10", "0.16.9"}));
    transport.serve(QUILT_URL, loader_list({"0.28.0"}));
}

// Documents are fetched at the same time, so the order of the recorded URLs is not fixed and is
// removed before comparing. The argument is a copy; the caller's list stays as it was.
std::vector<std::string> sorted(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
}

// Captures what the process writes to standard output.
class CapturedStdout {
  public:
    // Works on the file descriptor and not on a stream, because the commands write straight to
    // STDOUT_FILENO. The real output is duplicated first, since dup2 then closes the original
    // under that number.
    explicit CapturedStdout(const std::filesystem::path& file)
        : file_(file), saved_(::dup(STDOUT_FILENO)) {
        // O_TRUNC empties the file, so a second capture into the same path does not begin with the
        // text of the first.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    // Puts standard output back also when text() was not called, for instance after an early
    // return.
    ~CapturedStdout() { restore(); }
    // Ends the capture before reading. What is written afterwards goes to the real output and is
    // not part of the text.
    std::string text() {
        restore();
        return testing::read_text(file_);
    }

  private:
    void restore() {
        // Makes a second call do nothing. text() and the destructor both come here, and a repeated
        // close could hit a descriptor that has been given to something else since.
        if (saved_ < 0)
            return;
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::filesystem::path file_;
    int saved_;
};

// Polls for a state of the transport's own thread, which tells nobody; gives up after a
// minute, so that a test that does not get there fails instead of hanging.
bool eventually(const std::function<bool()>& reached) {
    // 60000 rounds with at least one millisecond of sleep each make up the minute.
    for (int i = 0; i < 60000; ++i) {
        if (reached())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One more look after the last sleep, so that a state reached during it still counts.
    return reached();
}

// Transfers started and no longer waiting for their answer. Read in this order, a transfer
// started between the two reads is not counted, never one too many.
std::ptrdiff_t answered(const FakeTransport& transport) {
    // The counts are signed because the difference can go below zero: with 0 started at the first
    // read and one transfer beginning before the second, the result is -1, where an unsigned type
    // would wrap to a huge number of answers.
    auto started = static_cast<std::ptrdiff_t>(transport.urls().size());
    return started - static_cast<std::ptrdiff_t>(transport.going());
}

// Runs `parse` for a command line in a session of its own, as one run does; listings go to
// `out`. The URLs of `answer_order` are held until all have been asked for and then answered
// in that order: the transport answers one at a time, so each is done before the next.
Result<bool> dispatch(FakeTransport& transport, const std::filesystem::path& scratch,
                      std::vector<std::string> words, std::string* out = nullptr,
                      const std::vector<std::string>& answer_order = {}) {
    // Kept in a variable for the whole function, because matches points into it and parse() reads
    // through that pointer.
    auto outcome = parse_line(std::move(words));
    const auto* matches = std::get_if<args::Matches>(&outcome);
    if (matches == nullptr) {
        ADD_FAILURE() << std::get<args::Exit>(outcome).text;
        return fail("usage");
    }
    // Held before the session exists and the thread starts, so that no answer can slip out ahead
    // of the wanted order.
    for (const std::string& url : answer_order)
        transport.hold(url);
    // Written by this thread and read by the answering one while both run, hence atomic. The
    // complaint needs no such care: it is read after the join.
    std::atomic<bool> parsed = false;
    std::string complaint;  // reported once standard output is back
    std::thread answering;
    if (!answer_order.empty()) {
        // A second thread is needed because parse() blocks in this one until its documents arrive,
        // and those are held.
        answering = std::thread([&] {
            auto asked_all = [&] {
                // A snapshot taken anew on each poll, as the transport goes on adding to its list.
                auto urls = transport.urls();
                return std::all_of(answer_order.begin(), answer_order.end(), [&](auto& url) {
                    return std::find(urls.begin(), urls.end(), url) != urls.end();
                });
            };
            // Also ends when parse() has returned: a command that fails without asking for all the
            // documents would otherwise keep the test here for the full minute.
            eventually([&] { return parsed || asked_all(); });
            // Asked once more, since the wait may have ended for the other reason or run out of
            // time. The URLs are released below in either case, or parse() would go on waiting for
            // them.
            if (!asked_all())
                complaint =
                    "not all asked for at once: " + ::testing::PrintToString(transport.urls());
            for (const std::string& url : answer_order) {
                // Taken before the release; taken after it, the answer might already be in the
                // count and the wait below would look for one more.
                const std::ptrdiff_t before = answered(transport);
                transport.release(url);
                // Goes on to the next URL when one more transfer is done. With three held URLs the
                // count passes through 1, 2 and 3, which makes the order of the answers the order
                // of the list.
                eventually([&] { return parsed || answered(transport) > before; });
            }
        });
    }
    Result<bool> result;
    std::string text;
    {
        // A new session per call, so documents fetched by one dispatch are fetched again by the
        // next. The transport belongs to the caller and outlives it, and with it the record of
        // URLs.
        net::Session session(fake_settings(), transport);
        CapturedStdout captured(scratch / "stdout");
        result = parse(*matches, session);
        // Set as soon as parse() is back, which frees the answering thread from whichever wait it
        // is in.
        parsed = true;
        // Brings standard output back before any check below can print a failure, which would
        // otherwise end up in the captured file.
        text = captured.text();
        // Joined inside the block: the thread holds references to locals of this function, and
        // destroying a std::thread that is still joinable ends the process.
        if (answering.joinable())
            answering.join();
    }
    // Empty when all held URLs were asked for at the same time, or when none were held.
    EXPECT_EQ(complaint, "");
    if (out != nullptr)
        *out = text;
    return result;
}

// Each test gets a fixture object of its own, with a new transport and directory. Several
// dispatches within one test share them, so the recorded URLs add up over the test.
class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override { serve_documents(transport_); }
    Result<bool> dispatch(std::vector<std::string> words, std::string* out = nullptr) {
        // The qualified name is needed: inside the class, plain "dispatch" finds the member, which
        // hides the function of the namespace.
        return cli::dispatch(transport_, dir_.path(), std::move(words), out);
    }

    testing::TempDir dir_;
    FakeTransport transport_;
};

// Of the four versions in the manifest 1.8.8 drops out for want of mappings, 1.8.9 stays because
// of its client mappings, and the snapshot shows because of "-s".
TEST_F(Dispatch, GameListingKeepsVersionsWithMappings) {
    std::string out;
    auto result = dispatch({"game-versions", "-s"}, &out);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(*result);
    EXPECT_EQ(out, "Available Minecraft versions:\n\n1.19.2 22w43a 1.8.9 \n");
    // The listing needs no loader list.
    EXPECT_EQ(sorted(transport_.urls()), sorted({MANIFEST_URL, INTERMEDIARY_URL}));
}

// The loader listing is checked for both types. The first run names "QUILT" in capitals and must
// still ask for the Quilt document.
TEST_F(Dispatch, LoaderListingFetchesOnlyTheLoaderList) {
    std::string out;
    auto result = dispatch({"loader-versions", "--loader-type", "QUILT", "-b"}, &out);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(*result);
    EXPECT_EQ(out,
              "Latest Quilt Loader version: 0.28.0\nAvailable Quilt Loader versions:\n0.28.0 \n");
    // One URL in all: neither the manifest nor the intermediaries are needed to list loaders. This
    // is checked before the second run adds its own URL to the record.
    EXPECT_EQ(transport_.urls(), std::vector<std::string>{QUILT_URL});

    // The beta is named as the latest but missing from the versions, although the document served
    // calls it stable.
    ASSERT_TRUE(dispatch({"loader-versions"}, &out).has_value());
    EXPECT_EQ(out,
              "Latest Fabric Loader version: 0.17.0-beta.1\nAvailable Fabric Loader "
              "versions:\n0.16.10 0.16.9 \n");
}

// Takes the failures of the resolvers through the whole dispatch, for each of the three installing
// commands.
TEST_F(Dispatch, ResolverFailuresBecomeTheirMessage) {
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    // 1.8.8 is in the manifest and 9.9 is not, yet both give the same kind of message. In the last
    // case 0.16.10 exists for Fabric but not for Quilt, so the failure shows that the list of the
    // chosen loader was searched.
    const Case cases[] = {
        {{"client", "-m", "1.8.8"},
         "Could not find Minecraft version 1.8.8 among supported versions!"},
        {{"mmc", "-m", "9.9"}, "Could not find Minecraft version 9.9 among supported versions!"},
        {{"server", "-m", "1.19.2", "--loader-version", "0.1"},
         "Could not find loader version: 0.1"},
        {{"server", "-m", "1.19.2", "--loader-type", "quilt", "--loader-version", "0.16.10", "run"},
         "Could not find loader version: 0.16.10"},
    };
    for (const auto& c : cases) {
        auto result = dispatch(c.words);
        ASSERT_FALSE(result.has_value()) << c.message;
        EXPECT_EQ(result.error().message, c.message);
    }
    // They fail before anything is installed: only the dispatch's documents were asked for,
    // and of the loader lists only that of the loader in use.
    for (const std::string& url : transport_.urls()) {
        EXPECT_TRUE(url == MANIFEST_URL || url == INTERMEDIARY_URL || url == FABRIC_URL ||
                    url == QUILT_URL)
            << url;
    }
    // The record covers all four dispatches. Just the last one uses Quilt, so a count of 1 means
    // that the other three did not fetch its list.
    auto urls = transport_.urls();
    EXPECT_EQ(std::count(urls.begin(), urls.end(), QUILT_URL), 1);
}

// All documents go out at once; the one reported is the earliest in the order manifest,
// intermediaries, loader list, though the later ones fail first. The other loader's list is
// not asked for: its failure cannot stop an install of this one.
TEST(DispatchFailures, TheEarliestFetchFailureIsReported) {
    testing::TempDir dir;
    struct Case {
        std::vector<std::string> words;
        // Served over the valid documents. "[{]" is not JSON at all, while "{}" and "[]" are
        // well-formed but of the wrong kind: a list is expected as an array, the manifest as an
        // object.
        std::vector<std::pair<std::string, std::string>> broken;  // url, body
        std::string named;
    };
    // 9.9 is not in the manifest, so these lines fail even with valid documents. The cases that
    // break the other loader's list thus end at the unknown version, before anything would be
    // installed.
    const std::vector<std::string> fabric_client = {"client", "-m", "9.9"};
    const std::vector<std::string> quilt_server = {"server", "-m", "9.9", "--loader-type", "quilt"};
    // The last two cases break several documents at once. With intermediaries and loader list
    // broken the intermediaries are named, and with all three broken the manifest is.
    const Case cases[] = {
        {fabric_client, {{FABRIC_URL, "[{]"}}, "fabric-loader"},
        {quilt_server, {{QUILT_URL, "{}"}}, "quilt-loader"},
        {fabric_client, {{QUILT_URL, "{}"}}, "Could not find Minecraft version 9.9"},
        {quilt_server, {{FABRIC_URL, "[{]"}}, "Could not find Minecraft version 9.9"},
        {fabric_client, {{INTERMEDIARY_URL, "{}"}, {FABRIC_URL, "[{]"}}, "intermediary"},
        {fabric_client,
         {{MANIFEST_URL, "[]"}, {INTERMEDIARY_URL, "{}"}, {FABRIC_URL, "[{]"}},
         "version_manifest.json"},
    };
    for (const auto& c : cases) {
        // A new transport for each case, as both the broken bodies and the recorded URLs would
        // carry over to the next one.
        FakeTransport transport;
        serve_documents(transport);
        for (const auto& [url, body] : c.broken)
            transport.serve(url, body);
        // Tells the two command lines apart by length: fabric_client has three words, quilt_server
        // five. The result picks the loader list to hold and the one that must not be asked for.
        const bool quilt = c.words.size() > 3;
        // The loader list is fetched before any option is resolved.
        auto result = dispatch(transport, dir.path(), c.words, nullptr,
                               {quilt ? QUILT_URL : FABRIC_URL, INTERMEDIARY_URL, MANIFEST_URL});
        ASSERT_FALSE(result.has_value()) << c.named;
        // Looks for a part of the message, as the rest of it depends on the transport and the JSON
        // parser.
        EXPECT_NE(result.error().message.find(c.named), std::string::npos)
            << c.named << ": " << result.error().message;
        auto urls = transport.urls();
        EXPECT_EQ(std::count(urls.begin(), urls.end(), quilt ? FABRIC_URL : QUILT_URL), 0)
            << c.named;
        if (HasFailure())
            return;  // a case that waited in vain would wait in every later one too
    }

    // The game listing reads the manifest before the intermediaries too.
    FakeTransport transport;
    serve_documents(transport);
    // Both documents are broken and the intermediaries are answered first, so a listing that
    // reported the first failure to arrive would name the wrong one.
    transport.serve(MANIFEST_URL, "[]");
    transport.serve(INTERMEDIARY_URL, "{}");
    // No loader list is held here: the game listing does not ask for one, and waiting for it would
    // end in the complaint of dispatch.
    auto result = dispatch(transport, dir.path(), {"game-versions"}, nullptr,
                           {INTERMEDIARY_URL, MANIFEST_URL});
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message.find("version_manifest.json"), std::string::npos)
        << result.error().message;
}

}  // namespace
}  // namespace tamsel::ui::cli
