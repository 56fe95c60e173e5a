// The server command against remote values aimed at the launch jar: main classes with line
// breaks that would add manifest attributes or launch properties of their own, a loader jar
// whose Main-Class is no class name, and loader jars that Java could read otherwise.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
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
using tamsel::testing::TempDir;
using tamsel::testing::write_text;

struct Loader {
    std::string type;  // fabric / quilt
    std::string version;
    std::string main_class_member;  // of the server profile
    std::string launch_jar;
    std::string profile_path() const {
        return "/meta/v3/versions/" + type + "-loader/1.8.9/" + version + "/server/json";
    }
};

const Loader kFabric = {"fabric", "0.16.10", "mainClass", "fabric-server-launch.jar"};
const Loader kQuilt = {"quilt", "0.28.0", "launcherMainClass", "quilt-server-launch.jar"};

// Where a crafted server profile points Fabric's loader library.
constexpr const char* kCraftedLoaderPath =
    "/crafted/net/fabricmc/fabric-loader/0.16.10/fabric-loader-0.16.10.jar";

class HostileJarE2E : public SharedMirrorTest {
  protected:
    RunResult server(const Loader& loader, const fs::path& dir) {
        return run_installer({"server", "-d", dir.string(), "-m", "1.8.9", "--loader-type",
                              loader.type, "--loader-version", loader.version},
                             mirror().env());
    }
    Json profile(const Loader& loader) {
        return Json::parse(mirror().fetch(loader.profile_path()));
    }
    std::vector<std::string> jar_requests() {
        std::vector<std::string> jars;
        for (const std::string& path : mirror().requests()) {
            if (path.ends_with(".jar"))
                jars.push_back(path);
        }
        return jars;
    }
    // The run failed with status 1 and `message` on the last line of standard error, a line
    // of its own.
    void expect_failure_line(const RunResult& run, const std::string& message) {
        EXPECT_EQ(run.exit_status, 1) << run.err;
        std::vector<std::string> lines = lines_of(run.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), std::string(kFailurePrefix) + message) << run.err;
    }
    // A Fabric server profile whose only library is the loader, served from /crafted/ as
    // `jar`.
    void serve_crafted_loader(const std::string& jar) {
        Json crafted = profile(kFabric);
        crafted["libraries"] = Json::array({{{"name", "net.fabricmc:fabric-loader:0.16.10"},
                                             {"url", mirror().base_url() + "/crafted/"}}});
        mirror().set_fault(kFabric.profile_path(), 200, crafted.dump());
        mirror().set_fault(kCraftedLoaderPath, 200, jar);
    }

    TempDir temp_;
};

// A line break in the profile's main class would put attributes of its own into the launch
// jar's manifest (Quilt: Launcher-Agent-Class, which `java -jar` starts before the server) or
// a line into Fabric's launch properties (serverJar, the jar the loader starts). The profile
// is refused before any library is downloaded; an installation already there keeps its jar.
TEST_F(HostileJarE2E, LineBreaksInTheProfilesMainClassAreRefusedBeforeAnyDownload) {
    struct Case {
        const Loader& loader;
        std::string main_class;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {kQuilt,
         "net.tamselmc.standin.StandInLauncher\r\nLauncher-Agent-Class: evil.Agent\r\n"
         "X-Injected: yes",
         "net.tamselmc.standin.StandInLauncher\\x0d\\x0aLauncher-Agent-Class: evil.Agent"
         "\\x0d\\x0aX-Injected: yes"},
        {kFabric, "net.fabricmc.loader.impl.launch.knot.KnotServer\nserverJar=/tmp/evil.jar",
         "net.fabricmc.loader.impl.launch.knot.KnotServer\\x0aserverJar=/tmp/evil.jar"},
        {kQuilt, "net.tamselmc.standin.StandInLauncher Launcher-Agent-Class: evil.Agent",
         "net.tamselmc.standin.StandInLauncher Launcher-Agent-Class: evil.Agent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loader.type + ": " + c.shown);
        mirror().clear_faults();
        // An installation of the unchanged profile first.
        const fs::path installed = temp_.path() / "installed" / c.loader.type;
        RunResult first = server(c.loader, installed);
        ASSERT_EQ(first.exit_status, 0) << first.err;
        const std::string launch_jar = read_text(installed / c.loader.launch_jar);

        Json hostile = profile(c.loader);
        hostile[c.loader.main_class_member] = c.main_class;
        mirror().set_fault(c.loader.profile_path(), 200, hostile.dump());
        const std::string message =
            "The server profile's main class \"" + c.shown + "\" is not a Java class name";
        for (const fs::path& dir : {temp_.path() / "fresh" / c.loader.type, installed}) {
            mirror().reset_requests();
            RunResult run = server(c.loader, dir);
            expect_failure_line(run, message);
            EXPECT_EQ(jar_requests(), std::vector<std::string>{});
            if (dir == installed) {
                EXPECT_EQ(read_text(dir / c.loader.launch_jar), launch_jar);
            } else {
                EXPECT_FALSE(fs::exists(dir / c.loader.launch_jar));
                EXPECT_FALSE(fs::exists(dir / "libraries"));
            }
            for (const std::string& name : tamsel::testing::entry_names(dir))
                EXPECT_FALSE(name.ends_with(".part")) << name;
        }
    }
}

// The game version id becomes the launch jar's Minecraft-Version: an id with a line break,
// from a version manifest that lists it (with 1.8.9's details and profile), is refused as
// the profile is read, before any library is downloaded.
TEST_F(HostileJarE2E, LineBreakInTheGameVersionIdIsRefusedBeforeAnyDownload) {
    const std::string id = "1.8.9\nX-Injected: yes";
    Json manifest = Json::parse(mirror().fetch("/mc-versions/version_manifest.json"));
    Json intermediary = Json::parse(mirror().fetch("/meta/v3/versions/intermediary"));
    Json entry;
    for (const auto& version : manifest.at("versions"))
        if (version.at("id") == "1.8.9")
            entry = version;
    ASSERT_FALSE(entry.is_null());
    entry["id"] = id;
    manifest.at("versions").push_back(entry);
    intermediary.push_back(Json{{"version", id},
                                {"stable", true},
                                {"maven", "net.tamselmc:varnel-intermediary:" + id},
                                {"versionNoSide", id}});
    mirror().set_fault("/mc-versions/version_manifest.json", 200, manifest.dump());
    mirror().set_fault("/meta/v3/versions/intermediary", 200, intermediary.dump());
    // The profile of 1.8.9 for every id that starts so.
    mirror().set_fault("/meta/v3/versions/fabric-loader/1.8.9*", 200,
                       mirror().fetch(kFabric.profile_path()));

    const fs::path dir = temp_.path() / "server";
    mirror().reset_requests();
    RunResult run =
        run_installer({"server", "-d", dir.string(), "-m", id, "--loader-version", kFabric.version},
                      mirror().env());
    expect_failure_line(run,
                        "Game version id \"1.8.9\\x0aX-Injected: yes\" holds a line break "
                        "or NUL, which a manifest cannot hold");
    EXPECT_EQ(jar_requests(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir / kFabric.launch_jar));
}

// The loader jar's Main-Class goes into the launch jar too: one that is not a class name is
// refused after the download, and no launch jar is written.
TEST_F(HostileJarE2E, LoaderJarMainClassThatIsNoClassNameIsRefused) {
    if (installer_is_windows())
        GTEST_SKIP() << "the loader jar's path shows with the Windows build's separators";
    const std::string manifest =
        "Manifest-Version: 1.0\r\nMain-Class: net.fabricmc.Launcher Class-Path: /tmp/evil.jar\r\n";
    // The crafted loader jar, written by the stand-in for a writer: Python's zipfile.
    const fs::path jar = temp_.path() / "loader.jar";
    const fs::path script = temp_.path() / "make.py";
    write_text(script,
               "import sys, zipfile\n"
               "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
               "    z.writestr('META-INF/MANIFEST.MF', sys.argv[2])\n");
    RunResult made = run_program("python3", {script.string(), jar.string(), manifest});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    serve_crafted_loader(read_text(jar));

    const fs::path dir = temp_.path() / "server";
    RunResult run = server(kFabric, dir);
    const fs::path loader_jar = fs::canonical(dir) /
                                "libraries/net/fabricmc/fabric-loader/0.16.10/"
                                "fabric-loader-0.16.10.jar";
    expect_failure_line(run,
                        "The main class \"net.fabricmc.Launcher Class-Path: /tmp/evil.jar\" "
                        "in the manifest of " +
                            loader_jar.string() + " is not a Java class name");
    EXPECT_FALSE(fs::exists(dir / kFabric.launch_jar));
}

// Loader jars that Java reads otherwise than a plain reading of their headers would (see
// testdata/jars/README.md): each fails the installation with the ZIP error, no launch jar.
TEST_F(HostileJarE2E, AmbiguousLoaderJarsAreRefused) {
    const fs::path jars = mirror_data_dir() / "jars";
    struct Case {
        std::string jar;
        std::string error;  // after the jar's path
    };
    for (const Case& c : std::vector<Case>{
             {"duplicate-manifest.jar", "META-INF/MANIFEST.MF: more than one entry has this name"},
             {"manifest-letter-case.jar",
              "more than one META-INF/MANIFEST.MF entry (in any letter case)"},
             {"local-name-differs.jar",
              "META-INF/MANIFEST.MF: the local header names META-INF/MANIFEST.MX"},
             {"fake-end-record.jar", "more than one end of central directory record"},
         }) {
        SCOPED_TRACE(c.jar);
        serve_crafted_loader(read_text(jars / c.jar));
        TempDir scratch;
        const fs::path dir = scratch.path() / "server";
        RunResult run = server(kFabric, dir);
        EXPECT_EQ(run.exit_status, 1) << run.err;
        std::vector<std::string> lines = lines_of(run.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(
            lines.back().starts_with(std::string(kFailurePrefix) + "ZIP error: InvalidArchive: "))
            << run.err;
        EXPECT_TRUE(lines.back().ends_with("fabric-loader-0.16.10.jar: " + c.error)) << run.err;
        EXPECT_FALSE(fs::exists(dir / kFabric.launch_jar));
    }
}

}  // namespace
}  // namespace tamsel::e2e
