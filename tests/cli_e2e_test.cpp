// Start-up, the command line and the two listings, run as a process against the offline mirror.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/cli_help.h"
#include "support/files.h"
#include "support/processes.h"

namespace tamsel::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tamsel::testing::CLIENT_HELP;
using tamsel::testing::ROOT_HELP;
using tamsel::testing::TempDir;

// Matched with regex_match, so the banner must fill its whole line: a UTC time to the second, the
// level padded to five characters (hence two spaces after INFO), the target and the message. The
// version is spelled out here, while the --version cases take theirs from TAMSEL_VERSION, so a new
// version needs this pattern changed as well.
const std::regex BANNER(
    R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  tamsel_installer\] Tamsel Installer v0\.1\.5)");

// Standard error without the banner line.
std::string after_banner(const std::string& err) {
    // The text up to the first line feed must be the banner. Otherwise ADD_FAILURE marks the test
    // as failed without stopping it, and the whole text is returned so that the caller's next
    // comparison shows it. A stream that holds nothing but the banner gives an empty string.
    auto end = err.find('\n');
    if (end == std::string::npos || !std::regex_match(err.substr(0, end), BANNER)) {
        ADD_FAILURE() << "no banner first: " << err;
        return err;
    }
    return err.substr(end + 1);
}

// Endpoints nobody listens on: help, version and usage errors must not need them.
const std::vector<std::string> NO_NETWORK = {"TAMSEL_MANIFEST_URL=http://127.0.0.1:9",
                                             "TAMSEL_META_URL=http://127.0.0.1:9/meta",
                                             "TAMSEL_MAVEN_URL=http://127.0.0.1:9/maven"};

TEST(CliProcess, NoArgumentsPrintsRootHelpOnStandardError) {
    // Running without a command counts as a usage error: the help goes to standard error with
    // status 2, whereas asking for it with --help prints the same text on standard output with
    // status 0.
    auto result = run_installer({}, NO_NETWORK);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(after_banner(result.err), ROOT_HELP);
}

TEST(CliProcess, VersionAndHelp) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Cases that share an expected text are different spellings of one request, so the long
    // option, the short option and the help command cannot drift apart unnoticed.
    const Case cases[] = {
        {{"--version"}, std::string("Tamsel Installer ") + TAMSEL_VERSION + "\n"},
        {{"-V"}, std::string("Tamsel Installer ") + TAMSEL_VERSION + "\n"},
        {{"--help"}, ROOT_HELP},
        {{"help"}, ROOT_HELP},
        {{"client", "--help"}, CLIENT_HELP},
        {{"help", "client"}, CLIENT_HELP},
    };
    for (const auto& c : cases) {
        // HOME is fixed because the client help shows the default directory, which the expected
        // text gives as /home/player/.minecraft.
        auto result = run_installer(c.args, with_env(NO_NETWORK, {"HOME=/home/player"}));
        EXPECT_EQ(result.exit_status, 0) << c.args.front();
        if (installer_is_windows()) {
            // The default there is %APPDATA%\.minecraft, which Wine sets from its prefix.
            static const std::regex kAppData(R"(C:\\users\\[^\\]+\\AppData\\Roaming\\\.minecraft)",
                                             std::regex::icase);
            // Rewriting the output rather than the expected text lets both platforms share
            // CLIENT_HELP. Output without such a path, like that of --version, passes through
            // unchanged.
            result.out = std::regex_replace(result.out, kAppData, "/home/player/.minecraft");
        }
        EXPECT_EQ(result.out, c.out) << c.args.front();
        EXPECT_EQ(after_banner(result.err), "") << c.args.front();
    }
}

TEST(CliProcess, UsageErrors) {
    // The usage line of a client command that got far enough to have options. When the required
    // version is the thing missing, the expected usage leaves out [OPTIONS], as the bare client
    // and the server run cases show.
    const std::string client_usage =
        "Usage: tamsel-installer {client|--client} [OPTIONS] --minecraft-version <VERSION>";
    const std::string missing_m =
        "error: the following required arguments were not provided:\n  --minecraft-version "
        "<VERSION>";
    struct Case {
        std::vector<std::string> args;
        std::string message;
        std::string usage;
    };
    // Some cases pin down how words are taken: after -m, the word --loader-type is not swallowed
    // as the version but leaves -m without a value, and "--dir=" counts as no value rather than as
    // an empty path. In the server case run and --java are accepted, so the missing version is the
    // sole complaint.
    const Case cases[] = {
        {{"client"},
         missing_m,
         "Usage: tamsel-installer {client|--client} --minecraft-version <VERSION>"},
        {{"client", "--bogus"}, "error: unexpected argument '--bogus' found", client_usage},
        {{"client", "-m", "1.8.9", "surplus"},
         "error: unexpected argument 'surplus' found",
         client_usage},
        {{"install"},
         "error: unrecognized subcommand 'install'",
         "Usage: tamsel-installer [COMMAND]"},
        {{"client", "-m", "1.8.9", "--loader-type", "forge"},
         "error: invalid value 'forge' for '--loader-type <TYPE>'\n  [possible values: fabric, "
         "quilt]",
         client_usage},
        {{"client", "-m", "1.8.9", "--generate-profile"},
         "error: a value is required for '--generate-profile <VALUE>' but none was supplied\n"
         "  [possible values: true, false]",
         client_usage},
        {{"client", "-m", "1.8.9", "--generate-profile", "no"},
         "error: invalid value 'no' for '--generate-profile <VALUE>'\n  [possible values: true, "
         "false]",
         client_usage},
        {{"client", "-m", "--loader-type", "fabric"},
         "error: a value is required for '--minecraft-version <VERSION>' but none was supplied",
         client_usage},
        {{"client", "-m", "1.8.9", "--dir="},
         "error: a value is required for '--dir <DIR>' but none was supplied",
         client_usage},
        {{"client", "-m", "1.8.9", "-d", "a", "-d", "b"},
         "error: the argument '--dir <DIR>' cannot be used multiple times",
         client_usage},
        {{"server", "run", "--java", "/usr/bin/java"},
         missing_m,
         "Usage: tamsel-installer {server|--server} --minecraft-version <VERSION>"},
        {{"mmc", "-m", "1.8.9", "-z", "yes"},
         "error: invalid value 'yes' for '--generate-zip <VALUE>'\n  [possible values: true, "
         "false]",
         "Usage: tamsel-installer {mmc|--mmc} [OPTIONS] --minecraft-version <VERSION>"},
    };
    for (const auto& c : cases) {
        auto result = run_installer(c.args, NO_NETWORK);
        EXPECT_EQ(result.exit_status, 2) << c.message;
        EXPECT_EQ(result.out, "");
        // The whole remainder is compared, blank lines included, so an extra log line or a second
        // error would fail the case.
        EXPECT_EQ(after_banner(result.err),
                  c.message + "\n\n" + c.usage + "\n\nFor more information, try '--help'.\n");
    }
}

// The expected listings, computed from the mirror's own documents.
struct Expected {
    Json manifest, intermediaries;

    // Both documents are fetched and parsed once, here, so the mirror must already be running;
    // later calls work on the parsed copies. Json::parse throws on malformed text, which ends the
    // test instead of giving an empty expectation.
    explicit Expected(const Mirror& mirror)
        : manifest(Json::parse(mirror.fetch("/mc-versions/version_manifest.json"))),
          intermediaries(Json::parse(mirror.fetch("/meta/v3/versions/intermediary"))) {}

    // Walks the manifest in its own order, drops versions without an intermediary entry, then
    // filters by type. With snapshots false and historical true, a release and an "old_beta" stay
    // while a "snapshot" goes.
    std::string game_listing(bool snapshots, bool historical) const {
        // Collected into a set because up to three names are looked up for each version of the
        // manifest.
        std::set<std::string> mapped;
        for (const auto& entry : intermediaries)
            mapped.insert(entry["version"].get<std::string>());
        std::string line;
        for (const auto& version : manifest["versions"]) {
            std::string id = version["id"], type = version["type"];
            // A version may be mapped for one side alone: an id "1.0" whose sole entry is
            // "1.0-client" is still listed, and as "1.0", without the suffix.
            if (!mapped.contains(id) && !mapped.contains(id + "-client") &&
                !mapped.contains(id + "-server"))
                continue;
            // Historical means any type other than these three. "pending" therefore belongs to
            // neither switch and is listed only when both are given, through the first condition
            // below.
            bool is_historical = type != "release" && type != "snapshot" && type != "pending";
            if ((snapshots && historical) || type == "release" ||
                (snapshots && type == "snapshot") || (historical && is_historical)) {
                // The space follows the last id too, so a listing of "a" and "b" ends in "a b "
                // before the line feed. The comparison is exact, so the program must print that
                // trailing space.
                line += id + " ";
            }
        }
        return "Available Minecraft versions:\n\n" + line + "\n";
    }
};

TEST(CliProcess, GameVersionsEverySwitchAndForm) {
    Mirror mirror;
    Expected expected(mirror);
    // The two flags are what the arguments should amount to, and are handed to game_listing to
    // compute the expected text.
    struct Case {
        std::vector<std::string> args;
        bool snapshots, historical;
    };
    const Case cases[] = {
        {{"game-versions"}, false, false},
        {{"game-versions", "-s"}, true, false},
        {{"game-versions", "--show-snapshots"}, true, false},
        {{"game-versions", "--show-historical"}, false, true},
        {{"game-versions", "--show-historical", "-s"}, true, true},
        {{"--list-game-versions", "--show-snapshots", "--show-historical"}, true, true},
        {{"minecraft-versions", "--show-historical"}, false, true},
        {{"--list-minecraft-versions"}, false, false},
    };
    // Collects the distinct outputs. The eight cases cover each of the four switch combinations
    // twice, so fewer than four distinct texts would mean that a switch changed nothing, even if
    // every listing matched its expectation.
    std::set<std::string> outputs;
    for (const auto& c : cases) {
        auto result = run_installer(c.args, mirror.env());
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, expected.game_listing(c.snapshots, c.historical)) << c.args.front();
        EXPECT_EQ(after_banner(result.err), "");
        outputs.insert(result.out);
    }
    // The mirror holds versions of every kind, so the four switch combinations differ.
    EXPECT_EQ(outputs.size(), 4u);
}

TEST(CliProcess, LoaderVersionsOfBothLoaders) {
    Mirror mirror;
    struct Case {
        std::vector<std::string> args;
        std::string path, name;
        bool betas;
    };
    // The last case also requires the loader type to be accepted in capitals, and -b to mean the
    // same as --show-betas.
    const Case cases[] = {
        {{"loader-versions"}, "/meta/v3/versions/fabric-loader", "Fabric", false},
        {{"loader-versions", "-b"}, "/meta/v3/versions/fabric-loader", "Fabric", true},
        {{"--list-loader-versions", "--loader-type", "quilt"},
         "/meta/v3/versions/quilt-loader",
         "Quilt",
         false},
        {{"loader-versions", "--loader-type", "QUILT", "--show-betas"},
         "/meta/v3/versions/quilt-loader",
         "Quilt",
         true},
    };
    for (const auto& c : cases) {
        Json list = Json::parse(mirror.fetch(c.path));
        // Stops the test here, because list[0] is read further down.
        ASSERT_FALSE(list.empty());
        std::string versions;
        bool hidden_one = false;
        for (const auto& entry : list) {
            std::string version = entry["version"];
            // A hyphen marks a pre-release: "1.2.0-beta.1" is left out unless betas are asked for,
            // while "1.2.0" is listed either way.
            if (c.betas || version.find('-') == std::string::npos) {
                versions += version + " ";
            } else {
                hidden_one = true;
            }
        }
        // Without a hidden version in the list, a program that ignored the filter would print the
        // same text and pass, so a case without betas requires at least one.
        EXPECT_TRUE(c.betas || hidden_one) << "the mirror should serve a pre-release of " << c.name;
        // Forgets the requests recorded so far, so that the check after the run sees this run's
        // alone.
        mirror.reset_requests();
        auto result = run_installer(c.args, mirror.env());
        EXPECT_EQ(result.exit_status, 0) << result.err;
        // The latest version is the first entry of the list, whatever the filter. If the list
        // began with "2.0.0-beta.1" and betas were hidden, that version would still be named as
        // the latest but be absent from the line of available ones.
        EXPECT_EQ(result.out,
                  "Latest " + c.name + " Loader version: " + list[0]["version"].get<std::string>() +
                      "\nAvailable " + c.name + " Loader versions:\n" + versions + "\n");
        // Only the loader lists are needed.
        for (const auto& path : mirror.requests())
            EXPECT_NE(path.find("-loader"), std::string::npos) << path;
    }
}

TEST(CliProcess, FailuresEndWithOneLineAndStatusOne) {
    Mirror mirror;
    auto unknown = run_installer({"client", "-m", "0.0.0-nothing"}, mirror.env());
    EXPECT_EQ(unknown.exit_status, 1);
    EXPECT_EQ(unknown.out, "");
    // Compared as a whole: after the banner come the hint and the failure line, with no log record
    // before, between or after them.
    EXPECT_EQ(after_banner(unknown.err),
              "  hint: run 'tamsel-installer game-versions' to see them\n" +
                  std::string(kFailurePrefix) +
                  "Could not find Minecraft version 0.0.0-nothing among supported versions!\n");

    struct Case {
        std::string path;
        int status;
        std::string body;
        std::vector<std::string> args;
    };
    // Four ways for a document to fail: an error status, valid JSON of the wrong shape, JSON that
    // is cut off, and an error status during an installation rather than a listing.
    const Case cases[] = {
        {"/mc-versions/version_manifest.json", 404, "gone", {"game-versions"}},
        {"/meta/v3/versions/intermediary", 200, "{\"not\": \"a list\"}", {"game-versions"}},
        {"/meta/v3/versions/fabric-loader", 200, "[{", {"loader-versions"}},
        {"/mc-versions/version_manifest.json", 500, "", {"client", "-m", "1.8.9"}},
    };
    for (const auto& c : cases) {
        // Clears the previous case's answer. If the 404 for the manifest stayed in place, the
        // second case could fail on the manifest and not name the intermediary list it is about.
        mirror.clear_faults();
        mirror.set_fault(c.path, c.status, c.body);
        auto result = run_installer(c.args, mirror.env());
        EXPECT_EQ(result.exit_status, 1) << c.path;
        EXPECT_EQ(result.out, "") << c.path;
        std::string rest = after_banner(result.err);
        EXPECT_TRUE(rest.starts_with(kFailurePrefix)) << rest;
        // The first line feed being the last character proves that there is exactly one line and
        // that it is terminated. An empty text would also pass, since both sides would then be
        // npos; the prefix check above excludes that.
        EXPECT_EQ(rest.find('\n'), rest.size() - 1) << "one line: " << rest;
        EXPECT_NE(rest.find(c.path), std::string::npos) << "names the failing document: " << rest;
    }
}

TEST(CliProcess, InstallationEndsWithTheClosingNotice) {
    Mirror mirror;
    tamsel::testing::TempDir dir;
    // With -p false the run gets by without launcher_profiles.json, which this directory lacks
    // because nothing has created it yet. Leaving the option out would make the installation fail.
    auto result = run_installer(
        {"client", "-m", "1.8.9", "-d", (dir.path() / "launcher").string(), "-p", "false"},
        mirror.env());
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    auto lines = lines_of(result.err);
    // Must stop the test when there are fewer lines, as the unsigned subtraction below would wrap
    // around and index far outside the vector.
    ASSERT_GE(lines.size(), 4u);
    const std::string expected[] = {
        "Installation complete!", "Tamsel has been successfully installed.",
        "Most mods require that you also download the Tamsel Standard Libraries mod and place it "
        "in your mods "
        "folder.",
        "You can find it at https://tamselmc.net/mods/standard-libraries"};
    for (std::size_t i = 0; i < 4; ++i) {
        // Looks at the last four lines in order: with ten lines these are indices 6 to 9. Only
        // their ends are compared, because each record starts with a time that varies.
        const std::string& line = lines[lines.size() - 4 + i];
        EXPECT_TRUE(line.ends_with(" INFO  tamsel_installer::ui::cli] " + expected[i])) << line;
    }
}

TEST(CliProcess, LogFilterAndStyle) {
    Mirror mirror;
    // Adds the variables of one call to those that point the installer at the mirror. It refers to
    // the local mirror, so it must not outlive this test.
    auto env = [&](std::vector<std::string> more) { return with_env(mirror.env(), more); };

    // The filter governs standard error alone: even the banner disappears, while the listing is
    // still printed on standard output.
    auto quiet = run_installer({"game-versions"}, env({"TAMSEL_LOG=off"}));
    EXPECT_EQ(quiet.exit_status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_TRUE(quiet.out.starts_with("Available Minecraft versions:\n\n"));

    // Records of the HTTP library appear at debug.
    auto verbose = run_installer({"game-versions"}, env({"TAMSEL_LOG=debug"}));
    EXPECT_EQ(verbose.exit_status, 0);
    // The text searched for is the end of a record's header, where the target stands, so a mere
    // mention of curl inside a message would not normally satisfy it.
    EXPECT_NE(verbose.err.find(" curl] "), std::string::npos) << verbose.err;
    EXPECT_TRUE(verbose.err.starts_with("[")) << verbose.err;

    // A bad directive is reported; without any valid directive only errors pass.
    auto bad = run_installer({"game-versions"}, env({"TAMSEL_LOG=tamsel_installer=loud"}));
    EXPECT_EQ(bad.exit_status, 0);
    // Exact comparison: the banner is an INFO record and must be missing here. The bad value does
    // not turn the run into a failure either, as the status above is 0.
    EXPECT_EQ(bad.err, "warning: invalid logging spec 'loud', ignoring it\n");

    // Directives are judged one by one: the bad one for curl costs a warning, the one for
    // tamsel_installer still applies and lets the banner through.
    auto partly_bad =
        run_installer({"--version"}, env({"TAMSEL_LOG=curl=loud,tamsel_installer=info"}));
    auto lines = lines_of(partly_bad.err);
    ASSERT_EQ(lines.size(), 2u) << partly_bad.err;
    EXPECT_EQ(lines[0], "warning: invalid logging spec 'loud', ignoring it");
    EXPECT_TRUE(std::regex_match(lines[1], BANNER)) << lines[1];

    // Empty: no directive, so only errors would pass; not valid text: the default filter.
    EXPECT_EQ(run_installer({"--version"}, env({"TAMSEL_LOG="})).err, "");
    // Windows keeps the environment as UTF-16: such bytes never reach the program there.
    if (!installer_is_windows()) {
        // The byte FF cannot occur in UTF-8, so this value is not text. Reading the line with
        // at(0) makes an empty standard error throw and fail the test instead of reading past the
        // end.
        auto not_text = run_installer({"--version"}, env({"TAMSEL_LOG=\xff"}));
        EXPECT_TRUE(std::regex_match(lines_of(not_text.err).at(0), BANNER)) << not_text.err;
    }

    // A message filter after the directives: searched anywhere in the message.
    EXPECT_EQ(run_installer({"--version"}, env({"TAMSEL_LOG=info/nomatch"})).err, "");
    // The banner's message contains "Installer v0" in its middle, not at its start, so this passes
    // only if the filter searches the message rather than comparing its beginning.
    auto matching = run_installer({"--version"}, env({"TAMSEL_LOG=info/Installer v0"}));
    EXPECT_TRUE(std::regex_match(lines_of(matching.err).at(0), BANNER)) << matching.err;

    // Into a pipe: no colour unless asked for.
    auto plain = run_installer({"--version"}, env({"TERM=xterm", "CLICOLOR=1"}));
    EXPECT_EQ(plain.err.find('\x1b'), std::string::npos);
    // The output is a pipe here as well, so the colour must come from CLICOLOR_FORCE. The sequence
    // looked for switches to green just before the level.
    auto forced = run_installer({"--version"}, env({"CLICOLOR_FORCE=1"}));
    EXPECT_NE(forced.err.find("\x1b[32mINFO"), std::string::npos) << forced.err;
    // The program's own TAMSEL_LOG_STYLE outranks the general variables in both directions:
    // "always" beats NO_COLOR here, and "never" beats CLICOLOR_FORCE below. Colour stays out of
    // standard output even then.
    auto always = run_installer({"--version"}, env({"TAMSEL_LOG_STYLE=always", "NO_COLOR=1"}));
    EXPECT_NE(always.err.find("\x1b[90m[\x1b[0m"), std::string::npos) << always.err;
    EXPECT_EQ(always.out, std::string("Tamsel Installer ") + TAMSEL_VERSION + "\n");
    auto never = run_installer({"--version"}, env({"TAMSEL_LOG_STYLE=never", "CLICOLOR_FORCE=1"}));
    EXPECT_EQ(never.err.find('\x1b'), std::string::npos);
}

TEST(CliProcess, ClosedOutputPipeIsAFailureNotASignal) {
    Mirror mirror;
    // The mirror answers slowly, so the reader has long gone when the listing is written.
    mirror.set_latency(300);
    std::string installer = installer_path().string();
    // The word after the script becomes $0, so the installer's path needs no quoting inside the
    // script. PIPESTATUS[0] is the status of the installer rather than of true, and must be read
    // right after the pipeline. A process killed by SIGPIPE would show as 141, which is 128 + 13.
    auto result = run_program(
        "bash",
        {"-c", "\"$0\" game-versions -s --show-historical | true; echo \"${PIPESTATUS[0]}\"",
         installer},
        mirror.env());
    // This is the status of echo, so it says that the script ran and nothing about the installer,
    // whose own status is the text checked next.
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "1\n") << result.err;
    std::string rest = after_banner(result.err);
    EXPECT_TRUE(rest.starts_with(kFailurePrefix)) << rest;
    EXPECT_NE(rest.find("BrokenPipe"), std::string::npos) << rest;
}

// The fetches of dispatch overlap; an early failure is reported at once, not after a fetch
// whose answer is no longer needed (here one that never comes).
TEST(CliProcess, EarlierFailureIsNotHeldUpByAStalledFetch) {
    Mirror mirror;
    mirror.set_fault("/mc-versions/version_manifest.json", 404, "gone");
    mirror.set_stalled("/meta/v3/versions/fabric-loader");
    mirror.set_stalled("/meta/v3/versions/intermediary");
    // A run held up by the stalled fetches would be killed by the harness (status -1).
    auto result =
        run_installer({"client", "-m", "1.8.9"}, mirror.env(), {}, std::chrono::seconds(60));
    // Status 1 together with the manifest's path shows that the run ended by itself, on the 404,
    // and not because of one of the stalled documents.
    EXPECT_EQ(result.exit_status, 1);
    std::string rest = after_banner(result.err);
    EXPECT_TRUE(rest.starts_with(kFailurePrefix)) << rest;
    EXPECT_NE(rest.find("/mc-versions/version_manifest.json"), std::string::npos) << rest;
    mirror.clear_faults();
}

// A standard stream closed by the caller must not be replaced by whatever we open next.
TEST(CliProcess, ClosedStandardOutputIsAFailure) {
    Mirror mirror;
    std::string installer = installer_path().string();
    // The shell closes descriptor 1 before it starts the installer. The next file or socket opened
    // would receive the lowest free number, which is 1, and the listing would be written into it
    // without an error. The shell passes on the installer's status, as this is its last command.
    auto result = run_program("bash", {"-c", "\"$0\" game-versions >&-", installer}, mirror.env());
    EXPECT_EQ(result.exit_status, 1) << result.err;
    std::string rest = after_banner(result.err);
    EXPECT_TRUE(rest.starts_with(kFailurePrefix)) << rest;
    EXPECT_NE(rest.find("code 9"), std::string::npos) << rest;  // EBADF
}

TEST(CliProcess, LoneDoubleDashIsLikeNoArguments) {
    Mirror mirror;
    // The double dash ends the options and no command follows. The mirror is at hand although
    // nothing should be fetched, so that its request log can prove that nothing was.
    auto result = run_installer({"--"}, mirror.env());
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Usage: tamsel-installer [COMMAND]"), std::string::npos);
    EXPECT_TRUE(mirror.requests().empty());
}

// Values of the environment reach the program as UTF-8, also on Windows, where the C runtime
// reads them in the process code page; each case's value comes back in a message.
TEST(CliProcess, NonAsciiEnvironmentValuesReachTheProgramAsUtf8) {
    // The last member is a piece of standard error that repeats the value, so a value garbled on
    // its way in would not be found.
    struct Case {
        std::string variable, value, shown;
    };
    const std::vector<Case> cases = {
        {"TAMSEL_MANIFEST_URL", "http://127.0.0.1:9/v\u00e9rsions",
         std::string(kFailurePrefix) +
             "HTTP error: kind connect, url http://127.0.0.1:9/v\u00e9rsions/mc-versions/"
             "version_manifest.json: "},
        {"TAMSEL_LOG", "tamsel_installer=v\u00e9rbose",
         "warning: invalid logging spec 'v\u00e9rbose', ignoring it\n"},
        {"TAMSEL_RETRIES", "d\u00e8ux",
         "Ignoring TAMSEL_RETRIES='d\u00e8ux': expected a whole number from 0 to 10; using 0\n"},
    };
    for (const Case& c : cases) {
        auto result =
            run_installer({"game-versions"}, with_env(NO_NETWORK, {c.variable + "=" + c.value}));
        // Each run fails because no endpoint answers. The bad log directive and the bad retry
        // count are merely reported and would not cause status 1 by themselves.
        EXPECT_EQ(result.exit_status, 1) << c.variable;
        EXPECT_NE(result.err.find(c.shown), std::string::npos) << c.variable << ": " << result.err;
    }
}

// Over HTTPS the installer trusts what SSL_CERT_FILE or SSL_CERT_DIR names, and nothing it
// does not know otherwise. The file's path reaches it as UTF-8 also on Windows, where the
// environment is otherwise read in the ANSI code page.
TEST(CliProcess, HttpsWithTheCertificateAuthorityFromTheEnvironment) {
    Mirror mirror(MirrorOptions{.tls = true});
    ASSERT_TRUE(mirror.base_url().starts_with("https://localhost:")) << mirror.base_url();
    // The mirror's environment without the variable that names its certificate authority, so that
    // each run below can name another source of trust or none.
    std::vector<std::string> without_ca;
    for (const std::string& entry : mirror.env()) {
        if (!entry.starts_with("SSL_CERT_FILE="))
            without_ca.push_back(entry);
    }
    // A refusal has to be a failure of kind tls. A connection that was never made or an error
    // status from the mirror would also end with status 1, but would not show that the certificate
    // was rejected.
    auto expect_refused = [](const RunResult& run, const std::string& label) {
        EXPECT_EQ(run.exit_status, 1) << label << ": " << run.err;
        EXPECT_EQ(run.out, "") << label;
        std::string rest = after_banner(run.err);
        EXPECT_TRUE(rest.starts_with(std::string(kFailurePrefix) + "HTTP error: kind tls"))
            << label << ": " << rest;
    };

    // The reference run: the mirror works and its authority is accepted. Its output is what the
    // later successful runs must reproduce.
    auto trusted = run_installer({"loader-versions"}, mirror.env());
    EXPECT_EQ(trusted.exit_status, 0) << trusted.err;
    EXPECT_TRUE(trusted.out.starts_with("Latest Fabric Loader version: ")) << trusted.out;

    TempDir certificates;
    // The accents put non-ASCII characters into the path itself, which is what has to survive the
    // environment; the certificate inside is the same one as before.
    const fs::path accented = certificates.path() / "autorité-ü";
    fs::create_directories(accented);
    fs::copy_file(mirror.ca_file(), accented / "mirror-ca.pem");
    auto from_accented = run_installer(
        {"loader-versions"},
        with_env(without_ca, {"SSL_CERT_FILE=" + shown_path(accented / "mirror-ca.pem")}));
    EXPECT_EQ(from_accented.exit_status, 0) << from_accented.err;
    EXPECT_EQ(from_accented.out, trusted.out);

    // Another authority's certificate in SSL_CERT_FILE: the mirror's is refused.
    Mirror other(MirrorOptions{.tls = true});
    // The named file exists and holds a proper certificate, so this shows that a readable file is
    // not enough: the mirror's chain has to lead to an authority in it.
    expect_refused(
        run_installer({"loader-versions"},
                      with_env(without_ca, {"SSL_CERT_FILE=" + shown_path(other.ca_file())})),
        "another authority");

    // Schannel has no certificate directory, and under Wine the mirror's authority is in no
    // store of the prefix, so without a file naming it there is nothing to trust it by.
    if (installer_is_windows())
        return;
    // OpenSSL looks certificates up in a directory by names made from a hash of the subject, which
    // the rehash command creates as links. A file called mirror-ca.pem would not be found without
    // them, nor would the copy in the accented subdirectory.
    fs::copy_file(mirror.ca_file(), certificates.path() / "mirror-ca.pem");
    auto rehash = run_program("openssl", {"rehash", certificates.path().string()});
    ASSERT_EQ(rehash.exit_status, 0) << rehash.err;
    auto from_directory =
        run_installer({"loader-versions"},
                      with_env(without_ca, {"SSL_CERT_DIR=" + certificates.path().string()}));
    EXPECT_EQ(from_directory.exit_status, 0) << from_directory.err;
    EXPECT_EQ(from_directory.out, trusted.out);

    // With neither variable set the system's authorities remain, and the mirror's is not among
    // them.
    expect_refused(run_installer({"loader-versions"}, without_ca), "the system's authorities");
}

// Where the next step is known, a hint line goes just before the failure line, which stays
// the last line; both end with a line feed, so that the shell's prompt starts a line of its own.
TEST(CliProcess, FailuresSayWhatToDoNext) {
    Mirror mirror;
    TempDir temp;
    // A regular file, passed as --dir further down where a directory is needed.
    const fs::path file = temp.path() / "a-file";
    tamsel::testing::write_text(file, "not a directory");
    // Just a path: the directory is not created, so it has no launcher_profiles.json for the
    // client to read.
    const std::string launcher = (temp.path() / "fresh-launcher").string();
    // The path as given.
    const std::string not_a_directory =
        "I/O error: kind NotADirectory, code 20, message \"Not a directory\", path \"" +
        file.string() + "\"";
    struct Case {
        std::vector<std::string> args;
        std::string hint;  // empty: none
        std::string failure;
    };
    // The hint must fit the command that failed: for Quilt it repeats the loader type, since the
    // plain loader-versions command would list Fabric. The last case shows that --quiet does not
    // remove the hint.
    const Case cases[] = {
        {{"client", "-m", "0.0.0-nothing"},
         "run 'tamsel-installer game-versions' to see them",
         "Could not find Minecraft version 0.0.0-nothing among supported versions!"},
        {{"client", "-m", "1.8.9", "--loader-version", "9.9"},
         "run 'tamsel-installer loader-versions' to see them",
         "Could not find loader version: 9.9"},
        {{"server", "-m", "1.8.9", "--loader-type", "quilt", "--loader-version", "9.9"},
         "run 'tamsel-installer loader-versions --loader-type quilt' to see them",
         "Could not find loader version: 9.9"},
        {{"client", "-m", "1.8.9", "-d", launcher},
         "could not read " + shown_path(fs::path(launcher) / "launcher_profiles.json") +
             "; start the official launcher once, or pass -p false",
         "Failed to read launcher_profiles.json"},
        {{"client", "-m", "1.8.9", "-d", file.string()},
         file.string() + " is not a directory",
         not_a_directory},
        {{"mmc", "-m", "1.8.9", "-d", file.string()},
         file.string() + " is not a directory",
         not_a_directory},
        {{"server", "-m", "1.8.9", "-d", file.string()},
         file.string() + " is not a directory",
         not_a_directory},
        {{"--quiet", "client", "-m", "0.0.0-nothing"},
         "run 'tamsel-installer game-versions' to see them",
         "Could not find Minecraft version 0.0.0-nothing among supported versions!"},
    };
    for (const auto& c : cases) {
        auto result = run_installer(c.args, mirror.env());
        EXPECT_EQ(result.exit_status, 1) << result.err;
        auto lines = lines_of(result.err);
        // Keeps the index of the last line but one from wrapping around below.
        ASSERT_GE(lines.size(), 2u) << result.err;
        EXPECT_TRUE(result.err.ends_with("\n")) << result.err;
        EXPECT_EQ(lines.back(), std::string(kFailurePrefix) + c.failure) << result.err;
        // Only the last two lines are pinned, since a run that fails late may have logged records
        // before them.
        EXPECT_EQ(lines[lines.size() - 2], "  hint: " + c.hint) << result.err;
    }
    // The file named by --dir is refused before the instance is fetched for it.
    mirror.reset_requests();
    // The result is ignored because the same command was checked above; this run is repeated for
    // its requests, with the log emptied beforehand.
    run_installer({"mmc", "-m", "1.8.9", "-d", file.string()}, mirror.env());
    for (const std::string& path : mirror.requests())
        EXPECT_EQ(path.find("/profile/json"), std::string::npos) << path;

    // A failure without a known next step has no hint.
    mirror.set_fault("/mc-versions/version_manifest.json", 404, "gone");
    auto plain = run_installer({"game-versions"}, mirror.env());
    auto lines = lines_of(plain.err);
    // Exactly the banner and the failure line, so a hint in between would be noticed.
    ASSERT_EQ(lines.size(), 2u) << plain.err;
    EXPECT_TRUE(lines[1].starts_with(kFailurePrefix)) << plain.err;
    EXPECT_TRUE(plain.err.ends_with("\n"));
}

// A shell that sources the script at every start must see nothing else of it.
TEST(CliProcess, CompletionsPrintTheirScriptAlone) {
    // The endpoints are unreachable, so status 0 also shows that a script is produced without the
    // network.
    for (const std::string shell : {"bash", "zsh", "fish"}) {
        auto result = run_installer({"completions", shell}, NO_NETWORK);
        EXPECT_EQ(result.exit_status, 0) << shell;
        EXPECT_EQ(result.err, "") << shell;
        EXPECT_FALSE(result.out.empty()) << shell;
    }
    if (installer_is_windows())
        return;
    // Feeds the printed script to a real shell. complete -p prints the completion registered for a
    // command and fails if there is none, so a script that merely parses would not pass.
    auto sourced = run_program(
        "/bin/bash", {"-c", "source <(\"$0\" completions bash) && complete -p tamsel-installer",
                      installer_path().string()});
    EXPECT_EQ(sourced.exit_status, 0) << sourced.err;
    EXPECT_EQ(sourced.err, "");
    EXPECT_EQ(sourced.out, "complete -F _tamsel_installer tamsel-installer\n");
    // Every other command keeps its banner.
    EXPECT_TRUE(
        std::regex_match(lines_of(run_installer({"--version"}, NO_NETWORK).err).at(0), BANNER));
}

// Standard output is a pipe whose reader has gone before anything was written.
RunResult run_into_closed_pipe(const std::vector<std::string>& args,
                               const std::vector<std::string>& env) {
    using tamsel::testing::make_pipe;
    TempDir home;
    tamsel::testing::Pipe out = make_pipe();
    // Closing the sole read end before the process starts makes its first write to standard output
    // fail for certain, with no dependence on timing.
    out.read_end.reset();
    tamsel::testing::Pipe err = make_pipe();
    pid_t pid = tamsel::testing::spawn_process(
        installer_path(), args,
        with_env(env, {tamsel::testing::path_entry(), "HOME=" + home.path().string()}), {},
        {.out = out.write_end.get(), .err = err.write_end.get()});
    // The parent must give up its own write ends. While one for standard error stays open, the
    // read loop below would never see the end of the stream and would hang.
    out.write_end.reset();
    err.write_end.reset();
    RunResult result;
    char buffer[4096];
    // Reads to the end of the stream before waiting for the process. In the opposite order, a
    // child that filled the pipe would block on its write while the parent waited for it to exit.
    for (ssize_t n; (n = ::read(err.read_end.get(), buffer, sizeof buffer)) > 0;)
        result.err.append(buffer, static_cast<std::size_t>(n));
    result.exit_status = tamsel::testing::wait_exit_status(pid);
    return result;
}

TEST(CliProcess, CompletionsEndQuietlyWhenTheReaderLeaves) {
    Mirror mirror;
    // A reader that leaves early is normal for a completion script, so here the broken pipe has to
    // end with status 0 and no message, in both spellings of the command.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"completions", "bash"}, {"--completions", "fish"}}) {
        auto result = run_into_closed_pipe(args, mirror.env());
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.err, "");
    }
    // A listing keeps its failure line.
    auto listing = run_into_closed_pipe({"loader-versions"}, mirror.env());
    EXPECT_EQ(listing.exit_status, 1);
    EXPECT_NE(after_banner(listing.err).find("BrokenPipe"), std::string::npos) << listing.err;
}

// Help and version that do not reach standard output fail like a listing that does not.
TEST(CliProcess, HelpAndVersionThatCannotBeWrittenFail) {
    if (installer_is_windows())
        GTEST_SKIP() << "Wine has no /dev/full";
    for (const std::string args : {"--help", "--version", "client --help", "help server"}) {
        // The arguments are joined into the script so that the shell splits "client --help" into
        // two words. /dev/full opens normally and refuses every write for lack of space, so the
        // error appears while writing and not on opening.
        auto result = run_program(
            "/bin/bash", {"-c", "\"$0\" " + args + " >/dev/full", installer_path().string()});
        EXPECT_EQ(result.exit_status, 1) << args;
        std::string rest = after_banner(result.err);
        EXPECT_TRUE(rest.starts_with(std::string(kFailurePrefix) + "I/O error: kind StorageFull"))
            << args << ": " << rest;
    }
}

// -q/--quiet, before or after the command, leaves warnings, errors and the failure line.
TEST(CliProcess, QuietShowsOnlyWarningsAndFailures) {
    Mirror mirror;
    TempDir dir;
    // The first two cases install into this same directory, so the second one runs over the result
    // of the first.
    const std::string launcher = (dir.path() / "launcher").string();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string err;  // a line of it; empty: nothing at all
    };
    // An empty expected text also means that the run must succeed. The last two cases expect one
    // line each, a warning from a run that goes on or the failure line of a run that cannot
    // connect.
    const Case cases[] = {
        {{"-q", "client", "-m", "1.8.9", "-d", launcher, "-p", "false"}, {}, ""},
        {{"client", "-m", "1.8.9", "-d", launcher, "-p", "false", "--quiet"}, {}, ""},
        {{"-q", "game-versions"}, {}, ""},
        {{"-q", "--version"}, {}, ""},
        {{"game-versions", "-q"},
         {"TAMSEL_RETRIES=many"},
         " WARN  tamsel_installer::net] Ignoring TAMSEL_RETRIES='many'"},
        {{"-q", "loader-versions", "--loader-type", "quilt"},
         {"TAMSEL_META_URL=http://127.0.0.1:9/meta"},
         std::string(kFailurePrefix)},
    };
    for (const auto& c : cases) {
        auto result = run_installer(c.args, with_env(mirror.env(), c.env));
        if (c.err.empty()) {
            EXPECT_EQ(result.exit_status, 0) << result.err;
            // The second argument serves as the label because the first is often just -q; every
            // case has at least two.
            EXPECT_EQ(result.err, "") << c.args[1];
        } else {
            auto lines = lines_of(result.err);
            // One line in total: the banner must be gone, and nothing may accompany the warning or
            // the failure.
            ASSERT_EQ(lines.size(), 1u) << result.err;
            EXPECT_NE(lines[0].find(c.err), std::string::npos) << result.err;
        }
    }
    // Quiet concerns the log alone, so what the command was asked to print still appears.
    auto listed = run_installer({"-q", "game-versions"}, mirror.env());
    EXPECT_TRUE(listed.out.starts_with("Available Minecraft versions:\n\n")) << listed.out;
}

}  // namespace
}  // namespace tamsel::e2e
