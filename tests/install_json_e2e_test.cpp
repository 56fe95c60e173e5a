// What the installing commands tell scripts: --json, the loader version "stable", and the
// resolved path in their completion line.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/files.h"

namespace tamsel::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;

// Every test gets its own fixture object and so its own `cwd_`. Running the installer from there
// lets tests pass relative `-d` values and compare the reported paths with absolute ones built
// from `canonical_cwd()`.
class InstallJson : public SharedMirrorTest {
  protected:
    // Runs in `cwd_`; standard output must be one line of JSON.
    Json run_json(std::vector<std::string> args) {
        // `args` is a copy, so the caller's list stays without the flag.
        args.push_back("--json");
        RunResult run = run_installer(args, mirror().env(), cwd_.path());
        // These are EXPECT checks because ASSERT macros return without a value and can't be used
        // in a function that returns Json. After a failed run the code still reaches the parse,
        // which throws on text that isn't JSON and so fails the test.
        EXPECT_EQ(run.exit_status, 0) << run.err;
        // Holds when the first line feed is also the last byte. Empty output passes too, since
        // both sides are then `npos`; the parse at the end rejects it.
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line: " << run.out;
        // The log lines still go to standard error.
        EXPECT_NE(run.err.find("Installation complete!"), std::string::npos) << run.err;
        return Json::parse(run.out);
    }

    // The first version of the mirror's list of `loader`, or its first stable one.
    std::string listed_loader(const std::string& loader, bool stable) const {
        // Relies on the mirror's order: the first entry is what an install without
        // `--loader-version` is expected to pick. Stability is read from the version text, not
        // from the entry's `stable` field: `1.0.0-beta.1` has a hyphen and is skipped, `0.16.10`
        // is returned.
        Json list = Json::parse(mirror().fetch("/meta/v3/versions/" + loader + "-loader"));
        for (const auto& entry : list) {
            std::string version = entry["version"];
            if (!stable || version.find('-') == std::string::npos)
                return version;
        }
        // Reached when the list is empty or no entry qualifies; a caller asking for a stable
        // version should check for the empty string.
        return "";
    }

    // The game version is fixed, so callers must install 1.8.9.
    static void expect_versions(const Json& json, const std::string& command,
                                const std::string& loader_type, const std::string& loader_version) {
        EXPECT_EQ(json["schema"], 1);
        EXPECT_EQ(json["command"], command);
        EXPECT_EQ(json["game_version"], "1.8.9");
        EXPECT_EQ(json["loader_type"], loader_type);
        EXPECT_EQ(json["loader_version"], loader_version);
        EXPECT_EQ(json["intermediary_version"], "1.8.9");
    }

    // Symbolic links on the way to the temporary directory are resolved here, so expected paths
    // match the resolved ones the installer prints. `fs::canonical` needs an existing path, which
    // is why tests append names to this result instead of passing it paths still to be created.
    fs::path canonical_cwd() const { return fs::canonical(cwd_.path()); }

    TempDir cwd_;
};

TEST_F(InstallJson, ClientNamesItsVersionDirectoriesAndProfile) {
    fs::create_directories(cwd_.path() / "launcher");
    write_text(cwd_.path() / "launcher" / "launcher_profiles.json", R"({"profiles":{}})");
    const std::string latest = listed_loader("fabric", false);
    Json json = run_json({"client", "-m", "1.8.9", "-d", "launcher"});
    expect_versions(json, "client", "fabric", latest);
    const fs::path versions = canonical_cwd() / "launcher" / "versions";
    // Array equality includes order: the vanilla directory comes first, then the loader's.
    EXPECT_EQ(json["version_directories"],
              Json::array({shown_path(versions / "1.8.9-vanilla"),
                           shown_path(versions / ("fabric-loader-" + latest + "-1.8.9-tamsel"))}));
    EXPECT_EQ(json["profile"], "Tamsel (Fabric) 1.8.9");

    // Repeats the install into the same launcher directory with the profile switched off.
    Json without_profile = run_json({"client", "-m", "1.8.9", "-d", "launcher", "-p", "false"});
    EXPECT_TRUE(without_profile["profile"].is_null());
}

TEST_F(InstallJson, ServerNamesItsJarsAndLibraries) {
    struct Case {
        std::vector<std::string> extra;
        bool server_jar;
    };
    const Case cases[] = {{{"--download-minecraft"}, true}, {{}, false}};
    // Each case has its own directory, so the `server.jar` downloaded by the first can't show up
    // in the second.
    for (const Case& c : cases) {
        const std::string dir = c.server_jar ? "with-jar" : "without-jar";
        // `sub` is not created by the test; `sub/../with-jar` must be reported as `with-jar`
        // directly under the working directory.
        std::vector<std::string> args = {"server", "-m", "1.8.9", "-d", "sub/../" + dir};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Json json = run_json(args);
        expect_versions(json, "server", "fabric", listed_loader("fabric", false));
        const fs::path directory = canonical_cwd() / dir;
        EXPECT_EQ(json["directory"], shown_path(directory));
        EXPECT_EQ(json["launch_jar"], shown_path(directory / "fabric-server-launch.jar"));
        EXPECT_TRUE(fs::is_regular_file(directory / "fabric-server-launch.jar"));
        if (c.server_jar) {
            EXPECT_EQ(json["server_jar"], shown_path(directory / "server.jar"));
        } else {
            EXPECT_TRUE(json["server_jar"].is_null());
        }
        // Counts jars below `libraries` only, which leaves out the launch jar and `server.jar` one
        // level up.
        std::size_t jars = 0;
        for (const auto& entry : fs::recursive_directory_iterator(directory / "libraries"))
            if (entry.path().extension() == ".jar")
                ++jars;
        EXPECT_EQ(json["libraries"], jars);
        // Without this, a count of 0 would match an empty `libraries` tree.
        EXPECT_GT(jars, 0u);
    }
}

TEST_F(InstallJson, MmcNamesItsInstance) {
    Json zip = run_json({"mmc", "-m", "1.8.9"});
    expect_versions(zip, "mmc", "fabric", listed_loader("fabric", false));
    EXPECT_EQ(zip["instance"], shown_path(canonical_cwd() / "Tamsel-1.8.9.zip"));
    EXPECT_EQ(zip["zip"], true);

    // `out/..` is the working directory itself, so the instance directory `Tamsel-1.8.9` lands
    // beside the zip from the first run; the extension keeps the two names apart.
    Json directory = run_json({"mmc", "-m", "1.8.9", "-z", "false", "-d", "out/.."});
    EXPECT_EQ(directory["instance"], shown_path(canonical_cwd() / "Tamsel-1.8.9"));
    EXPECT_EQ(directory["zip"], false);
    EXPECT_TRUE(fs::is_directory(canonical_cwd() / "Tamsel-1.8.9"));
}

// "stable" is the newest version the listing counts as stable, and the listing's JSON names it.
TEST_F(InstallJson, StableLoaderVersionIsTheListingsLatestStable) {
    for (const std::string loader : {"fabric", "quilt"}) {
        const std::string stable = listed_loader(loader, true);
        ASSERT_FALSE(stable.empty()) << loader;
        // The loader's name doubles as the output directory, keeping the two instances apart.
        Json json = run_json({"mmc", "-m", "1.8.9", "--loader-type", loader, "--loader-version",
                              "stable", "-d", loader});
        EXPECT_EQ(json["loader_version"], stable) << loader;

        RunResult listing =
            run_installer({"loader-versions", "--loader-type", loader, "--json"}, mirror().env());
        ASSERT_EQ(listing.exit_status, 0) << listing.err;
        EXPECT_EQ(Json::parse(listing.out)["latest_stable"], stable) << loader;
    }
    // The mirror's Fabric list starts with a pre-release, so "stable" is not "latest".
    EXPECT_NE(listed_loader("fabric", true), listed_loader("fabric", false));

    // A list without a stable version: null in the listing, a failure for an install.
    mirror().set_fault(
        "/meta/v3/versions/quilt-loader", 200,
        R"([{"separator":".","build":1,"maven":"x:y:1.0.0-beta.1",)"
        R"("version":"1.0.0-beta.1","stable":false,"versionNoSide":"1.0.0-beta.1"}])");
    // This list is replaced only after the loop, which needs the real one. Its single version,
    // `1.0.0-beta.1`, is a pre-release, yet the listing itself must still succeed.
    RunResult listing =
        run_installer({"loader-versions", "--loader-type", "quilt", "--json"}, mirror().env());
    ASSERT_EQ(listing.exit_status, 0) << listing.err;
    EXPECT_TRUE(Json::parse(listing.out)["latest_stable"].is_null()) << listing.out;
    RunResult install = run_installer(
        {"mmc", "-m", "1.8.9", "--loader-type", "quilt", "--loader-version", "stable"},
        mirror().env(), cwd_.path());
    EXPECT_EQ(install.exit_status, 1);
    // Log lines may come before the failure line, but nothing may follow it.
    EXPECT_TRUE(install.err.ends_with(std::string(kFailurePrefix) +
                                      "Failed to find a stable loader version in list\n"))
        << install.err;
}

TEST_F(InstallJson, ServerJsonIsRefusedWithRunAndVerify) {
    for (const std::string subcommand : {"run", "verify"}) {
        // Called directly because `run_json` expects success and appends `--json` at the end,
        // whereas here the flag belongs to `server` and must precede the subcommand.
        RunResult run = run_installer({"server", "-m", "1.8.9", "--json", "-d", "srv", subcommand},
                                      mirror().env(), cwd_.path());
        EXPECT_EQ(run.exit_status, 1) << subcommand;
        EXPECT_EQ(run.out, "") << subcommand;
        EXPECT_TRUE(run.err.ends_with(
            std::string(kFailurePrefix) +
            "The server's --json describes an installation; it does not go with 'run' or "
            "'verify' (use 'verify --json')\n"))
            << run.err;
        // The missing directory shows that the refusal came before anything was written.
        EXPECT_FALSE(fs::exists(cwd_.path() / "srv")) << subcommand;
    }
}

// mmc and server say where they wrote, as the path resolved from what was given.
TEST_F(InstallJson, CompletionLinesNameTheResolvedPath) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const fs::path here = canonical_cwd();
    const Case cases[] = {
        {{"mmc", "-m", "1.8.9", "-d", "a/../b"},
         "Done! Instance written to " + shown_path(here / "b" / "Tamsel-1.8.9.zip")},
        {{"server", "-m", "1.8.9", "-d", "a/../server"},
         "Installed Tamsel Server for Minecraft 1.8.9 using Fabric Loader " +
             listed_loader("fabric", false) + " to " + shown_path(here / "server")},
    };
    for (const Case& c : cases) {
        RunResult run = run_installer(c.args, mirror().env(), cwd_.path());
        ASSERT_EQ(run.exit_status, 0) << run.err;
        // The leading `] ` ties the text to the start of a log message and the line feed to its
        // end, so a longer path such as `server/x` would not match `server`.
        EXPECT_NE(run.err.find("] " + c.line + "\n"), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace tamsel::e2e
