// The launch jar against hostile values and failing writes, and the manifest reader against
// jars that Java could read otherwise.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "actions/server/server.h"
#include "platform/text.h"
#include "platform/zip.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/zip_inspect.h"

namespace tamsel::actions::server {
namespace {

namespace stdfs = std::filesystem;
using net::meta::LoaderType;
using tamsel::testing::read_text;
using tamsel::testing::run_program_merged;
using tamsel::testing::RunResult;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;

std::vector<std::string> part_files(const stdfs::path& directory) {
    std::vector<std::string> found;
    for (const std::string& name : tamsel::testing::entry_names(directory)) {
        if (name.ends_with(".part"))
            found.push_back(name);
    }
    return found;
}

TEST(IsJavaClassName, DottedIdentifiersOnly) {
    for (std::string name :
         {"m", "a.B", "net.fabricmc.loader.impl.launch.server.FabricServerLauncher",
          "org.quiltmc.loader.impl.launch.knot.KnotServer", "a.B$C", "$", "_", "_a._1.$2",
          "A1.b2.C3"}) {
        EXPECT_TRUE(is_java_class_name(name)) << name;
    }
    for (const std::string& name : std::vector<std::string>{
             "",
             ".",
             "a.",
             ".a",
             "a..b",
             "1a",
             "a.1b",
             "a b",
             " a",
             "a ",
             "a\tb",
             "a/b",
             "a\\b",
             "a;b",
             "a:b",
             "a=b",
             "a-b",
             "a[]",
             "a\rb",
             "a\nb",
             "a\r\nLauncher-Agent-Class: evil.Agent",
             std::string("a\0b", 3),
             "a\x1b[2J",
             "a\x7f",
             "\xC3\xA9t\xC3\xA9.Main",  // beyond ASCII: Java allows it, no loader needs it
             "a\xC2\x85",               // NEL
             "a\xE2\x80\xA8",           // LINE SEPARATOR
             "a\xFF",
         }) {
        EXPECT_FALSE(is_java_class_name(name)) << text::escape_control(name);
    }
}

// Values that would start a line of their own in the manifest are refused; the message shows
// them with their controls escaped.
TEST(LaunchManifest, RefusesValuesThatWouldStartANewLine) {
    const stdfs::path dir = "/srv/game";
    struct Case {
        std::string label;
        std::string main_class;
        std::vector<stdfs::path> libraries;
        std::string game_version_id;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {"CR LF in the main class",
              "a.Main\r\nLauncher-Agent-Class: evil.Agent",
              {},
              "1.8.9",
              "The launch jar's main class \"a.Main\\x0d\\x0aLauncher-Agent-Class: evil.Agent\" "
              "is not a Java class name"},
             {"blank in the main class",
              "a.Main b",
              {},
              "1.8.9",
              "The launch jar's main class \"a.Main b\" is not a Java class name"},
             {"empty main class",
              "",
              {},
              "1.8.9",
              "The launch jar's main class \"\" is not a Java class name"},
             {"LF in the game version id",
              "a.Main",
              {},
              "1.8.9\nX-Injected: yes",
              "Game version id \"1.8.9\\x0aX-Injected: yes\" holds a line break or NUL, which a "
              "manifest cannot hold"},
             {"CR in the game version id",
              "a.Main",
              {},
              "1.8.9\r",
              "Game version id \"1.8.9\\x0d\" holds a line break or NUL, which a manifest cannot "
              "hold"},
             {"NUL in the game version id",
              "a.Main",
              {},
              std::string("1.8\0.9", 6),
              "Game version id \"1.8\\x00.9\" holds a line break or NUL, which a manifest cannot "
              "hold"},
             {"LF in a class path entry",
              "a.Main",
              {dir / "libraries/a.jar", dir / "libraries/b\nX-Injected: yes/b.jar"},
              "1.8.9",
              "Class path entry \"libraries/b\\x0aX-Injected: yes/b.jar\" holds a line break or "
              "NUL, which a manifest cannot hold"},
         }) {
        auto manifest = launch_manifest(dir, c.main_class, c.libraries, c.game_version_id);
        ASSERT_FALSE(manifest) << c.label << ": " << *manifest;
        EXPECT_EQ(manifest.error().message, c.message) << c.label;
    }
    // Other controls cannot end a line: a game version id keeps them, as Java reads them.
    auto escape = launch_manifest(dir, "a.Main", {}, "1.8.9\x1b[31m");
    ASSERT_TRUE(escape) << escape.error().message;
    EXPECT_NE(escape->find("\r\nMinecraft-Version: 1.8.9\x1b[31m\r\r\n"), std::string::npos);
}

// Nothing is written for a launch jar that cannot be: a jar already there stays as it was.
TEST(WriteLaunchJar, RefusedValuesWriteNothing) {
    TempDir dir;
    const stdfs::path quilt = dir.path() / "quilt-server-launch.jar";
    const stdfs::path fabric = dir.path() / "fabric-server-launch.jar";
    write_text(quilt, "the old quilt jar");
    write_text(fabric, "the old fabric jar");
    auto injected = write_launch_jar(
        dir.path(), {LoaderType::Quilt,
                     "net.tamselmc.standin.StandInLauncher\r\nLauncher-Agent-Class: evil.Agent\r\n"
                     "X-Injected: yes",
                     {},
                     "1.8.9",
                     ""});
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error().message,
              "The launch jar's main class \"net.tamselmc.standin.StandInLauncher\\x0d\\x0a"
              "Launcher-Agent-Class: evil.Agent\\x0d\\x0aX-Injected: yes\" is not a Java class "
              "name");
    auto properties = write_launch_jar(
        dir.path(), {LoaderType::Fabric, "a.B", {}, "1.8.9", "c.D\nserverJar=/tmp/evil.jar"});
    ASSERT_FALSE(properties);
    EXPECT_EQ(properties.error().message,
              "The launch properties' main class \"c.D\\x0aserverJar=/tmp/evil.jar\" is not a "
              "Java class name");
    EXPECT_EQ(read_text(quilt), "the old quilt jar");
    EXPECT_EQ(read_text(fabric), "the old fabric jar");
    EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{});
}

// A new jar takes the place of the old one at the end, as a whole: a symbolic link there is
// replaced (never what it leads to), and no file is left beside it.
TEST(WriteLaunchJar, ReplacesTheOldJarWhole) {
    TempDir dir;
    const stdfs::path jar = dir.path() / "quilt-server-launch.jar";
    ASSERT_TRUE(write_launch_jar(dir.path(), {LoaderType::Quilt, "a.Old", {}, "1.8.9", ""}));
    ASSERT_TRUE(write_launch_jar(dir.path(), {LoaderType::Quilt, "a.New", {}, "1.12.2", ""}));
    EXPECT_EQ(read_jar_manifest_attribute(jar, "Main-Class").value_or("?"), "a.New");
    EXPECT_EQ(read_jar_manifest_attribute(jar, "Minecraft-Version").value_or("?"), "1.12.2");
    tamsel::testing::expect_valid_zip(jar);

    const stdfs::path elsewhere = dir.path() / "elsewhere.jar";
    write_text(elsewhere, "not ours");
    stdfs::remove(jar);
    stdfs::create_symlink(elsewhere, jar);
    ASSERT_TRUE(write_launch_jar(dir.path(), {LoaderType::Quilt, "a.Linked", {}, "1.8.9", ""}));
    EXPECT_FALSE(stdfs::is_symlink(jar));
    EXPECT_EQ(read_jar_manifest_attribute(jar, "Main-Class").value_or("?"), "a.Linked");
    EXPECT_EQ(read_text(elsewhere), "not ours");
    EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{});
}

// A write that fails part way (a file-size limit in a child process, SIGXFSZ ignored, so the
// write returns EFBIG) leaves the old jar in place and no file beside it, and gives one
// failure: nothing else goes to standard error, where it would run into the failure line.
TEST(WriteLaunchJar, FailedWriteKeepsTheOldJarAndReportsOnce) {
    TempDir dir;
    const stdfs::path jar = dir.path() / "fabric-server-launch.jar";
    ASSERT_TRUE(write_launch_jar(dir.path(), {LoaderType::Fabric, "a.Old", {}, "1.8.9", "c.D"}));
    const std::string old_jar = read_text(jar);
    // A class path whose manifest deflates to well over the limit.
    std::vector<stdfs::path> libraries;
    for (int i = 0; i < 3000; ++i) {
        std::string group = "g";
        group += std::to_string(i * 7919 % 3001);
        libraries.push_back(dir.path() / "libraries" / group / "a" /
                            std::to_string(i * 104729 % 99991) / "lib.jar");
    }
    const stdfs::path report = dir.path() / "report.txt";
    const stdfs::path errors = dir.path() / "stderr.txt";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!std::freopen(errors.c_str(), "w", stderr))
            std::_Exit(2);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{8192, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        Status written =
            write_launch_jar(dir.path(), {LoaderType::Fabric, "a.New", libraries, "1.8.9", "c.D"});
        limit.rlim_cur = RLIM_INFINITY;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        write_text(report, written ? "written" : written.error().message);
        std::fflush(stderr);
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string message = read_text(report);
    EXPECT_EQ(message, "I/O error: kind Other, code 27, message \"File too large\", path \"" +
                           jar.string() + "\"");
    EXPECT_EQ(read_text(errors), "");
    EXPECT_EQ(read_text(jar), old_jar);
    EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------
// Jars that could be read more than one way (testdata/jars, whose README tells them apart)

const stdfs::path kJars = stdfs::path(TAMSEL_SOURCE_DIR) / "testdata" / "jars";

// What `java -jar` makes of each jar: the main class it tries to start, or "-" when it finds
// none or rejects the jar. All run at once; each JVM takes a while to start.
std::map<std::string, std::string> java_jar_outcomes(const std::vector<std::string>& jars,
                                                     const stdfs::path& work) {
    const stdfs::path script = work / "run.sh";
    write_text(script,
               "for jar in \"$@\"; do java -jar \"$jar\" > \"$jar.out\" 2>&1 & done\nwait\n");
    std::vector<std::string> args = {script.string()};
    for (const std::string& jar : jars) {
        stdfs::copy_file(kJars / jar, work / jar);
        args.push_back((work / jar).string());
    }
    RunResult ran = run_program_merged("sh", args, {"LC_ALL=C.UTF-8"});
    EXPECT_EQ(ran.exit_status, 0) << ran.out;
    std::map<std::string, std::string> outcomes;
    const std::string not_found = "Error: Could not find or load main class ";
    for (const std::string& jar : jars) {
        std::string out = read_text(work / (jar + ".out"));
        std::string first = out.substr(0, out.find('\n'));
        outcomes[jar] = first.starts_with(not_found) ? first.substr(not_found.size()) : "-";
        if (outcomes[jar] == "-") {
            EXPECT_TRUE(first.starts_with("Error: Invalid or corrupt jarfile") ||
                        first.starts_with("Error: An unexpected error occurred"))
                << jar << ": " << out;
        }
    }
    return outcomes;
}

// The installer takes the Main-Class Java starts, or none: never another one.
TEST(ReadJarManifestAttribute, ReadsTheMainClassJavaStartsOrNone) {
    struct Case {
        std::string jar;
        std::string java;       // java -jar's class, "-" for none
        std::string installer;  // read_jar_manifest_attribute's, "-" for a failure
    };
    const std::vector<Case> cases = {
        {"plain.jar", "fixture.Plain", "fixture.Plain"},
        {"prefixed.jar", "fixture.Prefixed", "fixture.Prefixed"},
        {"directory-order.jar", "fixture.Ordered", "fixture.Ordered"},
        {"other-entries-ambiguous.jar", "fixture.Plain", "fixture.Plain"},
        {"unicode-path-before-manifest.jar", "fixture.Real", "fixture.Real"},
        {"zip64.jar", "fixture.Zip64", "fixture.Zip64"},
        {"duplicate-manifest.jar", "fixture.Second", "-"},
        {"manifest-letter-case.jar", "fixture.Lower", "-"},
        {"local-name-differs.jar", "fixture.Central", "-"},
        {"fake-end-record.jar", "fixture.Real", "-"},
        {"shared-local-header.jar", "fixture.Shared", "-"},
        {"entry-count-disagrees.jar", "fixture.Counted", "-"},
        {"local-name-shorter.jar", "-", "-"},
        {"local-name-is-manifest.jar", "-", "-"},
        {"unicode-path-renames.jar", "-", "-"},
        {"method-differs.jar", "-", "-"},
        {"encryption-differs.jar", "-", "-"},
        {"zip64-disagrees.jar", "-", "-"},
        // java -jar's launcher does not follow the offset into the ZIP64 field (JarFile does).
        {"zip64-offset-in-extra.jar", "-", "fixture.Zip64"},
    };
    std::vector<std::string> jars;
    for (const Case& c : cases)
        jars.push_back(c.jar);
    TempDir dir;
    std::map<std::string, std::string> java = java_jar_outcomes(jars, dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jar);
        EXPECT_EQ(java[c.jar], c.java);
        auto read = read_jar_manifest_attribute(kJars / c.jar, "Main-Class");
        EXPECT_EQ(read ? *read : "-", c.installer) << (read ? "" : read.error().message);
        if (read && java[c.jar] != "-") {
            EXPECT_EQ(*read, java[c.jar]);
        }
    }
}

// Java reads the last manifest in any letter case; more than one is refused.
TEST(ReadJarManifestAttribute, ManifestsInOtherLetterCasesMakeTheJarAmbiguous) {
    auto read = read_jar_manifest_attribute(kJars / "manifest-letter-case.jar", "Main-Class");
    ASSERT_FALSE(read) << *read;
    EXPECT_EQ(read.error().message,
              "ZIP error: InvalidArchive: " + (kJars / "manifest-letter-case.jar").string() +
                  ": more than one META-INF/MANIFEST.MF entry (in any "
                  "letter case)");
    auto duplicate = read_jar_manifest_attribute(kJars / "duplicate-manifest.jar", "Main-Class");
    ASSERT_FALSE(duplicate) << *duplicate;
    EXPECT_EQ(duplicate.error().message,
              "ZIP error: InvalidArchive: " + (kJars / "duplicate-manifest.jar").string() +
                  ": META-INF/MANIFEST.MF: more than one entry has this name");
}

}  // namespace
}  // namespace tamsel::actions::server
