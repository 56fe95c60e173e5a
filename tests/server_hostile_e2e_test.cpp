// The server command against hostile or unusual remote data: jars whose entries claim or
// expand to huge sizes, library coordinates that would leave the installation, versions
// without a dedicated server, and a server.jar that is not the one the version names.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.h"
#include "support/crafted_zip.h"
#include "support/files.h"
#include "support/processes.h"

namespace tamsel::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tamsel::testing::deflate_text;
using tamsel::testing::Deflated;
using tamsel::testing::line_feed_bomb;
using tamsel::testing::read_text;
using tamsel::testing::single_entry_zip;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;

constexpr std::string_view kManifestEntry = "META-INF/MANIFEST.MF";
constexpr const char* kLoaderVersion = "0.16.10";
constexpr const char* kProfilePath = "/meta/v3/versions/fabric-loader/1.8.9/0.16.10/server/json";
// Where a crafted server profile points its loader library.
constexpr const char* kCraftedLoaderPath =
    "/crafted/net/fabricmc/fabric-loader/0.16.10/fabric-loader-0.16.10.jar";

// A jar of one deflated manifest entry whose headers declare `declared_size` as its expanded
// size, whatever the data expands to; with `zip64` the sizes sit in ZIP64 extra fields.
std::string manifest_jar(std::string_view deflated, std::uint32_t crc, std::uint64_t declared_size,
                         bool zip64) {
    return single_entry_zip(kManifestEntry, 8, deflated, crc, declared_size, zip64);
}

class ServerHostileE2E : public SharedMirrorTest {
  protected:
    std::vector<std::string> server_args(const std::string& game_version, const fs::path& dir,
                                         std::vector<std::string> more = {}) {
        std::vector<std::string> args{
            "server", "-d", dir.string(), "-m", game_version, "--loader-version", kLoaderVersion};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    RunResult server(const std::string& game_version, const fs::path& dir,
                     std::vector<std::string> more = {}) {
        return run_installer(server_args(game_version, dir, std::move(more)), mirror().env());
    }
    // The 1.8.9 server profile with these libraries instead of its own.
    void serve_profile(const Json& libraries) {
        Json profile = Json::parse(mirror().fetch(kProfilePath));
        profile["libraries"] = libraries;
        mirror().set_fault(kProfilePath, 200, profile.dump());
    }
    Json library(const std::string& name, const std::string& repository = "/crafted/") {
        return {{"name", name}, {"url", mirror().base_url() + repository}};
    }
    std::vector<std::string> jar_requests() {
        std::vector<std::string> jars;
        for (const std::string& path : mirror().requests()) {
            if (path.ends_with(".jar"))
                jars.push_back(path);
        }
        return jars;
    }
    std::string server_jar_path(const std::string& game_version) {
        Json details =
            Json::parse(mirror().fetch("/mc-versions/version/" + game_version + ".json"));
        std::string url = details["downloads"]["server"]["url"];
        return url.substr(mirror().base_url().size());
    }

    TempDir temp_;
};

// A loader jar whose manifest claims or expands to far more than a manifest holds makes the
// installation fail with the failure line, as any unreadable jar does; it never aborts.
TEST_F(ServerHostileE2E, OversizedLoaderManifestsFailCleanly) {
    const std::string manifest = "Manifest-Version: 1.0\r\nMain-Class: a.B\r\n";
    const Deflated small = deflate_text(manifest);
    const Deflated bomb = line_feed_bomb(2048);  // 2 GiB of line feeds
    ASSERT_LT(bomb.data.size(), 3u << 20);

    struct Case {
        std::string label;
        std::string jar;
    };
    const std::vector<Case> cases = {
        {"zip64 manifest declaring 2^62 bytes",
         manifest_jar(small.data, small.crc, 1ull << 62, true)},
        {"deflate bomb declaring its size", manifest_jar(bomb.data, bomb.crc, bomb.size, false)},
        {"deflate bomb declaring 100 bytes", manifest_jar(bomb.data, bomb.crc, 100, false)},
    };
    ASSERT_LT(cases[0].jar.size(), 256u);
    serve_profile(Json::array({library("net.fabricmc:fabric-loader:0.16.10")}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        mirror().set_fault(kCraftedLoaderPath, 200, c.jar);
        fs::path dir = temp_.path() / "server";
        RunResult run = server("1.8.9", dir);
        EXPECT_EQ(run.exit_status, 1) << run.err;
        EXPECT_NE(run.err.find(std::string(kFailurePrefix) + "I/O error: kind Other, code 27"),
                  std::string::npos)
            << run.err;  // EFBIG: the jar cannot be read
        EXPECT_NE(run.err.find("fabric-loader-0.16.10.jar"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("Couldn't find"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir / "fabric-server-launch.jar"));
        EXPECT_EQ(read_text(dir / "libraries/net/fabricmc/fabric-loader/0.16.10/"
                                  "fabric-loader-0.16.10.jar"),
                  c.jar);
    }
}

// A launch jar that cannot be read, because its manifest is a bomb, counts as no
// installation: `server run` installs again and starts the server.
TEST_F(ServerHostileE2E, RunReinstallsOverALaunchJarWithABombManifest) {
    if (installer_is_windows())
        GTEST_SKIP() << "the stand-in java is a Linux script";
    fs::path dir = temp_.path() / "server";
    fs::create_directories(dir);
    const Deflated bomb = line_feed_bomb(2048);
    write_text(dir / "fabric-server-launch.jar",
               manifest_jar(bomb.data, bomb.crc, bomb.size, false));
    RunResult run = server("1.8.9", dir, {"run"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(run.err.find("Installing server for 1.8.9"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("arg: nogui\n"), std::string::npos) << run.out;
}

// A coordinate whose group, artifact or version is empty or holds a separator or a control
// character is refused before any transfer, like a coordinate with "..".
TEST_F(ServerHostileE2E, UnsafeCoordinatesAreRefusedBeforeAnyTransfer) {
    // Each coordinate with the text the failure line shows for it (control characters escaped).
    const std::vector<std::pair<std::string, std::string>> coordinates = {
        {"g:..\\..\\..\\..\\x\\evil:1", "g:..\\..\\..\\..\\x\\evil:1"},
        {"g\\h:a:1", "g\\h:a:1"},
        {"g::1", "g::1"},
        {":a:1", ":a:1"},
        {"g:a:", "g:a:"},
        {"g:a/b:1", "g:a/b:1"},
        {"g:a:1/2", "g:a:1/2"},
        {"g/h:a:1", "g/h:a:1"},
        {"g:a\tb:1", "g:a\\x09b:1"},
        {"g:a:1\r", "g:a:1\\x0d"},
        {"g:..:1", "g:..:1"},
    };
    for (const auto& [coordinate, shown] : coordinates) {
        SCOPED_TRACE(shown);
        serve_profile(Json::array({library("g:fine:1"), library(coordinate)}));
        mirror().reset_requests();
        TempDir scratch;
        fs::path dir = scratch.path() / "a/b/c/d/server";
        RunResult run = server("1.8.9", dir);
        EXPECT_EQ(run.exit_status, 1) << run.err;
        EXPECT_NE(run.err.find(std::string(kFailurePrefix) +
                               "Failed to download libraries: Library coordinate '" + shown +
                               "' would be stored outside the libraries directory"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(jar_requests(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(dir / "libraries"));
        EXPECT_FALSE(fs::exists(dir / "fabric-server-launch.jar"));
        EXPECT_EQ(tamsel::testing::entry_names(scratch.path()), std::vector<std::string>{"a"});
    }
    // The dots of a group are its separators, not a part of their own.
    serve_profile(Json::array({library("net.fabricmc:fabric-loader:0.16.10", "/fabric-maven/")}));
    RunResult dotted = server("1.8.9", temp_.path() / "dotted");
    EXPECT_EQ(dotted.exit_status, 0) << dotted.err;
}

// Versions without a dedicated server install for the client and as an instance; the server
// installs without the game's server jar, and fails where that jar would be needed, before
// anything is downloaded for it.
TEST_F(ServerHostileE2E, VersionsWithoutADedicatedServer) {
    for (const std::string id : {"a1.2.6", "rd-160052-launcher"}) {
        SCOPED_TRACE(id);
        fs::path root = temp_.path() / id;
        fs::path launcher = root / "launcher";
        fs::create_directories(launcher);
        write_text(launcher / "launcher_profiles.json", R"({"profiles":{}})");
        RunResult client =
            run_installer({"client", "-m", id, "-d", launcher.string()}, mirror().env());
        EXPECT_EQ(client.exit_status, 0) << client.err;
        EXPECT_EQ(client.err.find(kFailurePrefix), std::string::npos) << client.err;
        EXPECT_TRUE(fs::is_regular_file(launcher / "versions" / (id + "-vanilla") /
                                        (id + "-vanilla.json")));

        fs::path instances = root / "instances";
        fs::create_directories(instances);
        RunResult mmc = run_installer({"mmc", "-m", id, "-d", instances.string(), "-z", "false"},
                                      mirror().env());
        EXPECT_EQ(mmc.exit_status, 0) << mmc.err;
        EXPECT_EQ(mmc.err.find(kFailurePrefix), std::string::npos) << mmc.err;
        EXPECT_FALSE(tamsel::testing::entry_names(instances).empty());

        RunResult plain = server(id, root / "plain");
        EXPECT_EQ(plain.exit_status, 0) << plain.err;
        EXPECT_TRUE(fs::exists(root / "plain/fabric-server-launch.jar"));
        EXPECT_FALSE(fs::exists(root / "plain/server.jar"));

        const std::string message = std::string(kFailurePrefix) + "Minecraft version " + id +
                                    " has no dedicated server download";
        for (const std::vector<std::string>& more :
             {std::vector<std::string>{"--download-minecraft"}, std::vector<std::string>{"run"}}) {
            SCOPED_TRACE(more.front());
            fs::path dir = root / ("server" + more.front());
            mirror().reset_requests();
            RunResult run = server(id, dir, more);
            EXPECT_EQ(run.exit_status, 1) << run.err;
            EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
            EXPECT_EQ(jar_requests(), std::vector<std::string>{});
            EXPECT_EQ(tamsel::testing::entry_names(dir), std::vector<std::string>{});
        }
    }
}

// `server run` counts an installation as current only with the server.jar it recorded: one
// of another size is downloaded again before the server starts, and with --verify one of the
// same size with other bytes too.
TEST_F(ServerHostileE2E, RunReinstallsOverAServerJarThatIsNotTheOneNamed) {
    if (installer_is_windows())
        GTEST_SKIP() << "the stand-in java is a Linux script";
    fs::path dir = temp_.path() / "server";
    RunResult first = server("1.8.9", dir, {"run"});
    ASSERT_EQ(first.exit_status, 0) << first.err;
    const std::string jar_path = server_jar_path("1.8.9");
    const std::string good = mirror().fetch(jar_path);
    ASSERT_EQ(read_text(dir / "server.jar"), good);

    struct Case {
        std::string label;
        std::string content;  // what server.jar holds before the run
        bool verify;
        bool reinstalls;
    };
    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x20;
    const std::vector<Case> cases = {
        {"intact", good, false, false},
        {"truncated", good.substr(0, good.size() / 2), false, true},
        {"same size, other bytes", flipped, false, false},
        {"same size, other bytes, verified", flipped, true, true},
        {"empty", "", false, true},
        {"longer", good + "x", false, true},
        {"intact, verified", good, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        write_text(dir / "server.jar", c.content);
        mirror().reset_requests();
        std::vector<std::string> run_args{"run"};
        if (c.verify)
            run_args.push_back("--verify");
        RunResult run = server("1.8.9", dir, run_args);
        ASSERT_EQ(run.exit_status, 0) << run.err;
        std::vector<std::string> jars = jar_requests();
        EXPECT_EQ(std::find(jars.begin(), jars.end(), jar_path) != jars.end(), c.reinstalls);
        EXPECT_EQ(run.err.find("Installing server for") != std::string::npos, c.reinstalls)
            << run.err;
        EXPECT_EQ(read_text(dir / "server.jar"), c.reinstalls ? good : c.content);
        EXPECT_NE(run.out.find("arg: nogui\n"), std::string::npos) << run.out;
    }
}

}  // namespace
}  // namespace tamsel::e2e
