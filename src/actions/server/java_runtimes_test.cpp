/*
 * Checks how runtimes are parsed, searched for, chosen and cached, against directory trees built
 * afresh in a scratch directory. Parsing and compatibility run through tables of inputs, and the
 * search tests use plain files in place of programs, since nothing starts them. Outside Windows,
 * shell scripts play the JVM: they print a property listing on standard error, and all but the
 * hanging one add a line to a log, so a test can count real starts and tell a cached answer from a
 * new one. The last test asks a real JDK where one is installed.
 */
#include "actions/server/java_runtimes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/captured_log.h"

namespace tamsel::actions::server {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Without the test support library, which the Windows tests do without.
class ScratchDir {
  public:
    ScratchDir() {
        std::random_device random;
        // The random number keeps test processes that run side by side out of each other's
        // directories.
        path_ = stdfs::temp_directory_path() / ("tamsel-java-test-" + std::to_string(random()));
        stdfs::create_directories(path_);
    }
    ~ScratchDir() {
        // A destructor must not throw, so a directory that cannot be removed is left behind
        // without failing the test.
        std::error_code ec;
        stdfs::remove_all(path_, ec);
    }
    // A copy would share the path, and the first of the two to go would delete the directory under
    // the other.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const stdfs::path& path() const { return path_; }

  private:
    stdfs::path path_;
};

void write_file(const stdfs::path& path, const std::string& text) {
    stdfs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before anything starts it. A script still open for writing might be refused by the system.
    std::ofstream(path, std::ios::binary) << text;
}

// The start of what a JVM prints, with a value of several lines and the version banner.
std::string listing(const std::string& specification, const std::string& version) {
    std::string text = "Property settings:\n    file.encoding = UTF-8\n";
    // The second line of this value has no " = " and must be skipped by the parser, not taken for
    // a property.
    text += "    java.library.path = /usr/java/packages/lib\n        /usr/lib64\n";
    text += "    java.specification.version = " + specification + "\n";
    text += "    java.version = " + version + "\n    os.arch = amd64\n\n";
    // The banner repeats the version without " = ", so a parser that took it for a property line
    // would be caught.
    text += "openjdk version \"" + version + "\" 2024-01-16\n";
    return text;
}

TEST(JavaRuntimes, ReadsWhatTheRuntimeSaysOfItself) {
    // The fields stand in the order version, specification, architecture, major, while listing()
    // takes the specification first.
    EXPECT_EQ(parse_java_properties(listing("17", "17.0.10")),
              (JavaRuntime{"17.0.10", "17", "amd64", 17}));
    EXPECT_EQ(parse_java_properties(listing("1.8", "1.8.0_392")),
              (JavaRuntime{"1.8.0_392", "1.8", "amd64", 8}));
    // Windows line ends.
    EXPECT_EQ(parse_java_properties("    java.specification.version = 21\r\n    java.version = "
                                    "21.0.4\r\n    os.arch = aarch64\r\n"),
              (JavaRuntime{"21.0.4", "21", "aarch64", 21}));
    // In turn: no lines at all, a banner without properties, a word in place of a number, an empty
    // value, and 0, which is below the smallest major version accepted.
    for (std::string_view unreadable :
         {"", "openjdk version \"17.0.10\"\n", "    java.specification.version = seventeen\n",
          "    java.specification.version = \n", "    java.specification.version = 0\n"})
        EXPECT_EQ(parse_java_properties(unreadable), std::nullopt) << unreadable;

    struct Case {
        std::string_view specification;
        std::optional<int> major;
    };
    // "1." has nothing left once its prefix is gone, "x17" does not start with a digit, and "-1"
    // parses as a number but lies below 1. "21.0.1" counts up to its first dot.
    for (const Case& c : std::vector<Case>{{"1.8", 8},
                                           {"1.7", 7},
                                           {"9", 9},
                                           {"17", 17},
                                           {"21.0.1", 21},
                                           {"1.", std::nullopt},
                                           {"x17", std::nullopt},
                                           {"-1", std::nullopt}})
        EXPECT_EQ(java_major_of(c.specification), c.major) << c.specification;
}

TEST(JavaRuntimes, TheGameNeedsWhatItsLaunchDescriptionSays) {
    struct Case {
        std::string description;
        int required;
    };
    // The last four rows fall back to 8 for different reasons: no javaVersion, one that is no
    // object, a major version given as a string, and one out of range.
    for (const Case& c : std::vector<Case>{
             {R"({"javaVersion":{"component":"java-runtime-delta","majorVersion":21}})", 21},
             {R"({"javaVersion":{"majorVersion":16}})", 16},
             {R"({"id":"1.5.2"})", 8},
             {R"({"javaVersion":"17"})", 8},
             {R"({"javaVersion":{"majorVersion":"17"}})", 8},
             {R"({"javaVersion":{"majorVersion":0}})", 8},
         }) {
        auto description = json::parse(c.description);
        ASSERT_TRUE(description) << c.description;
        EXPECT_EQ(required_java_major(*description), c.required) << c.description;
    }
}

TEST(JavaRuntimes, OldGamesRunOnTheirOwnJavaNewerOnesOnAnyLater) {
    struct Case {
        int required;
        int major;
        bool compatible;
    };
    // The rows lie on both sides of the border at 8: a need of 8 refuses the later 17, while a
    // need of 16 accepts the later 21. Above the border an older Java is still refused, as 16 is
    // for 17.
    for (const Case& c : std::vector<Case>{{8, 8, true},
                                           {8, 17, false},
                                           {8, 7, false},
                                           {7, 7, true},
                                           {16, 16, true},
                                           {16, 21, true},
                                           {17, 16, false},
                                           {21, 17, false},
                                           {21, 25, true}})
        EXPECT_EQ(java_compatible(c.required, c.major), c.compatible)
            << c.required << " on " << c.major;
}

TEST(JavaRuntimes, TheCheckComesFromItsWord) {
    EXPECT_EQ(java_check_of("error"), JavaCheck::Error);
    EXPECT_EQ(java_check_of("warn"), JavaCheck::Warn);
    EXPECT_EQ(java_check_of("off"), JavaCheck::Off);
    // The words are matched exactly, so a capital letter makes an unknown word; so does an empty
    // text.
    EXPECT_EQ(java_check_of("Warn"), std::nullopt);
    EXPECT_EQ(java_check_of(""), std::nullopt);
}

// Stand-in homes: each a directory with bin/java (bin\java.exe on Windows) of the given text.
stdfs::path make_home(const stdfs::path& home, const std::string& text = "stand-in") {
    // The file gets no right to execute. That is enough for the search, which asks for a regular
    // file and starts nothing.
    write_file(java_in_home(home), text);
    return home;
}

TEST(JavaRuntimes, CandidatesComeInSearchOrderEachOnce) {
    ScratchDir scratch;
    const stdfs::path& root = scratch.path();
    make_home(root / "java-home");
    make_home(root / "path-a");
    // The program lies directly in the directory, as it does for an entry of PATH, not in a bin
    // below it.
    write_file(root / "path-b" / java_in_home("").filename(), "on PATH");
    make_home(root / "registered");
    make_home(root / "jvm" / "zulu-21");
    make_home(root / "jvm" / "openjdk-17");
    // This directory and the .jinfo file below both match the empty prefix of jvm, and both have
    // to drop out because no program lies under them.
    stdfs::create_directories(root / "jvm" / "no-runtime");
    write_file(root / "jvm" / ".openjdk-17.jinfo", "");
    make_home(root / "opt" / "jdk-25");
    // Has a program but not the prefix "jdk" asked for in opt, so it must be missing from the
    // result.
    make_home(root / "opt" / "other");
    // The same home named twice counts once, where it was first found.
    JavaLocations locations{root / "java-home",
                            {root / "missing", root / "path-b", root / "java-home" / "bin"},
                            {{root / "jvm", ""}, {root / "opt", "jdk"}, {root / "jvm", ""}},
                            {root / "registered", root / "missing-home"}};
    // Pairs, because JavaCandidate has no comparison of its own for EXPECT_EQ to use.
    std::vector<std::pair<stdfs::path, JavaSource>> found;
    for (const JavaCandidate& candidate : java_candidates(locations))
        found.emplace_back(candidate.path, candidate.source);
    // The registered home comes before the entries of jvm, though JavaLocations names the homes
    // last. openjdk-17 precedes zulu-21 despite being made later, and java-home/bin on PATH adds
    // nothing, as JAVA_HOME reached the same file first. path-a is absent because no location
    // names it.
    std::vector<std::pair<stdfs::path, JavaSource>> expected{
        {java_in_home(root / "java-home"), JavaSource::JavaHome},
        {root / "path-b" / java_in_home("").filename(), JavaSource::Path},
        {java_in_home(root / "registered"), JavaSource::Installed},
        {java_in_home(root / "jvm" / "openjdk-17"), JavaSource::Installed},
        {java_in_home(root / "jvm" / "zulu-21"), JavaSource::Installed},
        {java_in_home(root / "opt" / "jdk-25"), JavaSource::Installed},
    };
    EXPECT_EQ(found, expected);
}

TEST(JavaRuntimes, TheLaunchersBundledRuntimesAreFoundByComponent) {
    ScratchDir scratch;
    const stdfs::path runtime = scratch.path() / "runtime";
    // The component's name is both the first and the last level; the one in between is the
    // platform.
    make_home(runtime / "java-runtime-gamma" / "windows-x64" / "java-runtime-gamma");
    make_home(runtime / "jre-legacy" / "windows-x64" / "jre-legacy");
    // Not laid out as the launcher lays out a component.
    make_home(runtime / "java-runtime-delta" / "windows-x64" / "other");
    // A file next to the home, on the level where homes are looked for; it must not be listed.
    write_file(runtime / "jre-legacy" / "windows-x64" / "jre-legacy.version", "");
    EXPECT_EQ(launcher_runtime_homes(runtime),
              (std::vector<stdfs::path>{
                  runtime / "java-runtime-gamma" / "windows-x64" / "java-runtime-gamma",
                  runtime / "jre-legacy" / "windows-x64" / "jre-legacy"}));
    // A root that does not exist gives an empty list and no exception.
    EXPECT_EQ(launcher_runtime_homes(scratch.path() / "none"), std::vector<stdfs::path>{});
}

TEST(JavaRuntimes, UncheckedTheNamedJavaOrJavaFromPathIsStartedUnprobed) {
    JavaProbes probes = open_java_probes(std::nullopt);
    // No locations at all: with the check off, the choice must not depend on any.
    JavaLocations nowhere;
    auto plain = choose_java({"1.20.4", 17, std::nullopt, JavaCheck::Off}, nowhere, probes);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->program, "java");
    auto named =
        choose_java({"1.20.4", 17, stdfs::path("/no/such/java"), JavaCheck::Off}, nowhere, probes);
    // The path names nothing that exists, so success shows that the program was neither probed nor
    // looked up.
    ASSERT_TRUE(named);
    EXPECT_EQ(named->program, "/no/such/java");
    EXPECT_TRUE(named->warning.empty());
}

#ifndef _WIN32

// A file that does not exist reads as an empty text, which lets starts() give 0 before the first
// start.
std::string read_file(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A stand-in for a JVM: a script that answers the probe like one (on standard error) and
// records every start in started.log beside the scratch root.
class StandIns {
  public:
    stdfs::path root() const { return scratch_.path(); }
    stdfs::path log() const { return scratch_.path() / "started.log"; }

    stdfs::path java(const stdfs::path& home, const std::string& specification,
                     const std::string& version) {
        // The line is logged before the arguments are looked at, so each start counts, whatever it
        // was asked. $0 and $* put program and arguments into the log, which helps when a count is
        // wrong.
        std::string script = "#!/bin/sh\necho \"$0 $*\" >> '" + log().string() + "'\n";
        // The quoted 'EOF' keeps the shell from expanding anything in the listing. It goes to
        // standard error, the stream the probe captures.
        script += "if [ \"$1\" = -XshowSettings:properties ]; then\ncat >&2 <<'EOF'\n" +
                  listing(specification, version) + "EOF\nexit 0\nfi\nexit 0\n";
        return write_script(home, script);
    }
    // A wrapper that starts without telling anything, or one that never answers.
    stdfs::path silent(const stdfs::path& home) {
        // Exits at once without a listing, so the probe ends in time but finds no version.
        return write_script(home, "#!/bin/sh\necho \"$0 $*\" >> '" + log().string() + "'\n");
    }
    stdfs::path hanging(const stdfs::path& home) {
        // Sleeps far beyond the 300 ms limit the tests set. It writes no log line, so starts()
        // does not count it.
        return write_script(home, "#!/bin/sh\nsleep 30\n");
    }
    // One line per start, so the number of line ends is the number of starts since this object was
    // made.
    std::size_t starts() const {
        std::string text = read_file(log());
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

  private:
    stdfs::path write_script(const stdfs::path& home, const std::string& script) {
        stdfs::path java = java_in_home(root() / home);
        write_file(java, script);
        // A file written through a stream is not executable; without this right the script could
        // not be started and would look like a broken runtime.
        stdfs::permissions(java, stdfs::perms::owner_all);
        return java;
    }

    ScratchDir scratch_;
};

TEST(JavaChoice, TheRuntimeUsedIsTheFirstThatFitsOrTheNearestInstalledOne) {
    // The rows are filled in by position, so a new field belongs at the end with a default, or
    // every row has to change.
    struct Case {
        std::string label;
        int required;
        // Used for the wording of the messages; the choice itself depends on `required`.
        std::string game;
        std::optional<std::string> java_home;  // a home of those below
        std::vector<std::string> path;         // homes whose bin is on PATH
        std::optional<std::string> named;
        JavaCheck check = JavaCheck::Error;
        // Chosen: the home, and the note or warning; or the failure.
        std::string chosen;
        // An empty note or warning is checked as well: the row then says that none may be given.
        std::string note;
        std::string warning;
        // A text here means that choose_java has to fail with it, and the fields for a choice are
        // not looked at.
        std::string failure;
        // Rows in which nothing may fit set this to false; else the runtimes below jvm could
        // supply a fit, such as the 8 for a game that needs 8.
        bool installed = true;  // the usual places hold runtimes of 8, 17 and 25
    };
    // The homes: PATH's and JAVA_HOME's at the top, the installed ones under jvm/. "{}" in the
    // texts is the scratch root.
    const std::vector<Case> cases{
        {"PATH too old, a fitting one installed",
         21,
         "1.20.5",
         std::nullopt,
         {"path17"},
         std::nullopt,
         JavaCheck::Error,
         "jvm/temurin-25",
         "Using {}/jvm/temurin-25/bin/java (25.0.1): {}/path17/bin/java is 17, "
         "Minecraft 1.20.5 needs 21",
         "",
         ""},
        {"the installed one nearest the need",
         17,
         "1.20.4",
         std::nullopt,
         {"path8"},
         std::nullopt,
         JavaCheck::Error,
         "jvm/openjdk-17",
         "Using {}/jvm/openjdk-17/bin/java (17.0.10): {}/path8/bin/java is 8, "
         "Minecraft 1.20.4 needs 17",
         "",
         ""},
        {"JAVA_HOME fits, PATH empty",
         17,
         "1.20.4",
         "home17",
         {},
         std::nullopt,
         JavaCheck::Error,
         "home17",
         "",
         "",
         ""},
        {"JAVA_HOME before PATH",
         17,
         "1.20.4",
         "home17",
         {"path21"},
         std::nullopt,
         JavaCheck::Error,
         "home17",
         "",
         "",
         ""},
        {"PATH when JAVA_HOME does not fit",
         21,
         "1.20.5",
         "home17",
         {"path21"},
         std::nullopt,
         JavaCheck::Error,
         "path21",
         "Using {}/path21/bin/java (21.0.4): {}/home17/bin/java is 17, Minecraft "
         "1.20.5 needs 21",
         "",
         ""},
        {"--java too old",
         21,
         "1.20.5",
         std::nullopt,
         {"path21"},
         "home17",
         JavaCheck::Error,
         "",
         "",
         "",
         "Minecraft 1.20.5 needs Java 21 or newer; found: {}/home17/bin/java 17.0.10. "
         "Install Java 21 or name one with --java"},
        {"--java too old, warned",
         21,
         "1.20.5",
         std::nullopt,
         {},
         "home17",
         JavaCheck::Warn,
         "home17",
         "",
         "Minecraft 1.20.5 needs Java 21 or newer; found: {}/home17/bin/java "
         "17.0.10. Install Java 21 or name one with --java",
         ""},
        {"--java that does not tell its version",
         17,
         "1.20.4",
         std::nullopt,
         {"path17"},
         "wrapper",
         JavaCheck::Error,
         "wrapper",
         "",
         "The version of {}/wrapper/bin/java could not be read; starting it anyway",
         ""},
        {"a game that needs 8 with only 17",
         8,
         "1.16.5",
         "home17",
         {},
         std::nullopt,
         JavaCheck::Error,
         "",
         "",
         "",
         "Minecraft 1.16.5 needs Java 8; found: {}/home17/bin/java 17.0.10. Install "
         "Java 8 or name one with --java",
         false},
        {"none fits, warned: the first is started",
         21,
         "1.20.5",
         std::nullopt,
         {"wrapper", "path17"},
         std::nullopt,
         JavaCheck::Warn,
         "path17",
         "",
         "Minecraft 1.20.5 needs Java 21 or newer; found: {}/path17/bin/java "
         "17.0.10. Install Java 21 or name one with --java",
         "",
         false},
        {"a hanging candidate is passed over",
         17,
         "1.20.4",
         std::nullopt,
         {"hanging", "path17"},
         std::nullopt,
         JavaCheck::Error,
         "path17",
         "Using {}/path17/bin/java (17.0.10): {}/hanging/bin/java did not tell its "
         "version, Minecraft 1.20.4 needs 17",
         "",
         ""},
    };
    // Each row gets its own scratch root and its own probes, so no answer carries over from one to
    // the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        StandIns standins;
        const stdfs::path root = standins.root();
        auto in_root = [&](std::string text) {
            // Replaces one placeholder at a time until none is left, so a text may hold several;
            // the note of a passed-over candidate has two.
            for (auto at = text.find("{}"); at != std::string::npos; at = text.find("{}"))
                text.replace(at, 2, root.string());
            return text;
        };
        // All homes are made for every row, but the search sees just those that the locations
        // below name.
        standins.java("path8", "1.8", "1.8.0_392");
        standins.java("path17", "17", "17.0.10");
        standins.java("path21", "21", "21.0.4");
        standins.java("home17", "17", "17.0.10");
        // The installed ones are asked in name order: openjdk-17, temurin-25, zulu-8. For a need
        // of 21 just the 25 fits; for a need of 17 the first is exact and ends the search.
        standins.java("jvm/openjdk-17", "17", "17.0.10");
        standins.java("jvm/temurin-25", "25", "25.0.1");
        standins.java("jvm/zulu-8", "1.8", "1.8.0_392");
        standins.silent("wrapper");
        standins.hanging("hanging");
        JavaLocations locations;
        if (c.java_home)
            locations.java_home = root / *c.java_home;
        // PATH lists directories that hold programs, so it gets each home's bin and not the home.
        for (const std::string& home : c.path)
            locations.path_directories.push_back(root / home / "bin");
        if (c.installed)
            locations.runtime_directories = {{root / "jvm", ""}};
        std::optional<stdfs::path> named;
        if (c.named)
            named = java_in_home(root / *c.named);

        // Short, so that the hanging script costs little, yet the limit holds for the answering
        // scripts too: one set too low would make fitting runtimes look silent. Without a cache
        // directory every row has to probe.
        JavaProbes probes = open_java_probes(std::nullopt, 300ms);
        // Has to be in place before the choice is made, and at debug level, as that is where a
        // failed probe gives its reason.
        tamsel::testing::CapturedLog log("tamsel_installer=debug");
        auto choice = choose_java({c.game, c.required, named, c.check}, locations, probes);
        std::string logged = log.text();
        if (!c.failure.empty()) {
            ASSERT_FALSE(choice);
            EXPECT_EQ(choice.error().message, in_root(c.failure));
            continue;
        }
        ASSERT_TRUE(choice) << choice.error().message;
        EXPECT_EQ(choice->program, java_in_home(root / c.chosen));
        EXPECT_EQ(choice->note, in_root(c.note));
        EXPECT_EQ(choice->warning, in_root(c.warning));
        // The row is picked out by the start of its label, so the two have to be changed together.
        // The log must say that the limit ended the probe, which the note alone does not tell.
        if (c.label.starts_with("a hanging")) {
            std::string killed = "Java " + (root / "hanging/bin/java").string() +
                                 " did not answer the probe within 300 ms; killed";
            EXPECT_NE(logged.find(killed), std::string::npos) << logged;
        }
    }
}

// A restart asks nothing of a runtime it knows, until the program changes.
TEST(JavaChoice, ProbesAreKeptByPathSizeAndModificationTime) {
    StandIns standins;
    const stdfs::path cache = standins.root() / "cache";
    const stdfs::path java = standins.java("jvm/openjdk-17", "17", "17.0.10");
    // Reached twice: through a link on PATH and in its home.
    stdfs::create_directories(standins.root() / "bin");
    // The link and the home lead to one file, so the search has to merge them and the probe has to
    // store a single answer under the resolved path.
    stdfs::create_symlink(java, standins.root() / "bin" / "java");
    JavaLocations locations{
        std::nullopt, {standins.root() / "bin"}, {{standins.root() / "jvm", ""}}, {}};
    // Each call stands for one run of the program: the probes are opened, used, saved and dropped,
    // so the cache file alone carries anything over to the next.
    auto run = [&] {
        JavaProbes probes = open_java_probes(cache);
        auto listed = list_java_runtimes(locations, probes);
        save_java_probes(probes);
        return listed;
    };
    auto first = run();
    ASSERT_EQ(first.size(), 1u);
    // PATH is searched before the runtime directories, so the link's path is kept and the one in
    // the home is dropped.
    EXPECT_EQ(first[0].candidate.path, standins.root() / "bin" / "java");
    EXPECT_EQ(first[0].runtime, (JavaRuntime{"17.0.10", "17", "amd64", 17}));
    EXPECT_EQ(standins.starts(), 1u);
    EXPECT_TRUE(stdfs::exists(cache / "java-runtimes.json"));

    auto again = run();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].runtime, first[0].runtime);
    // Still one start after the second run, so the answer came from the file. On failure the log
    // shows who was started and with what.
    EXPECT_EQ(standins.starts(), 1u) << read_file(standins.log());

    // Updated in place: another size and time.
    std::this_thread::sleep_for(20ms);
    // "17.0.10" and "17.0.12" are equally long, so the script keeps its size and the modification
    // time alone gives the change away. The pause before it lets the clock move on far enough to
    // show.
    standins.java("jvm/openjdk-17", "17", "17.0.12");
    auto updated = run();
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0].runtime->version, "17.0.12");
    // The log outlives the rewritten script, so the count goes on from 1.
    EXPECT_EQ(standins.starts(), 2u);

    // A cache that cannot be read costs a probe, nothing else.
    write_file(cache / "java-runtimes.json", "{not json");
    // The answer has to come from the program again, and that run also replaces the broken file by
    // a readable one.
    EXPECT_EQ(run()[0].runtime->version, "17.0.12");
    EXPECT_EQ(standins.starts(), 3u);
}

TEST(JavaChoice, TheRealJdkIsProbed) {
    const stdfs::path jdk = "/usr/lib/jvm/java-17-openjdk-amd64/bin/java";
    // Depends on what the machine has installed; elsewhere the test is skipped and does not fail.
    if (!stdfs::exists(jdk))
        GTEST_SKIP() << "no JDK at " << jdk;
    // Uses the default limit of five seconds, as a real JVM may take longer to start than a
    // script.
    JavaProbes probes = open_java_probes(std::nullopt);
    auto runtime = probe_java(probes, jdk);
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->major, 17);
    EXPECT_EQ(runtime->specification_version, "17");
    // Update level and architecture differ between machines, so the test pins the major version
    // and asks of the rest only its form.
    EXPECT_TRUE(runtime->version.starts_with("17.")) << runtime->version;
    EXPECT_FALSE(runtime->arch.empty());
}

#endif

}  // namespace
}  // namespace tamsel::actions::server
