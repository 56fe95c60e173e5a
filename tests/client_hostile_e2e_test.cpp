// The client and mmc commands against hostile remote text and launcher directories that
// other installs or odd files share.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "support/test_support.h"

namespace tamsel::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tamsel::testing::read_text;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;

// Only a safety net: a run that waits for ever is killed and fails its checks instead of
// holding the suite.
constexpr std::chrono::seconds kHangLimit(120);

class ClientHostile : public SharedMirrorTest {
  protected:
    static RunResult install(std::vector<std::string> args) {
        return run_installer(args, mirror().env(), {}, kHangLimit);
    }

    static Json fetch_json(const std::string& path) { return Json::parse(mirror().fetch(path)); }

    // Makes the mirror list a loader version `version` of `word` whose profiles for `game_id`
    // are those of `served_as`.
    static void add_loader_version(const std::string& word, const std::string& game_id,
                                   const std::string& version, const std::string& served_as) {
        const std::string list_path = "/meta/v3/versions/" + word + "-loader";
        Json list = fetch_json(list_path);
        Json entry = list.at(0);
        entry["version"] = version;
        entry["versionNoSide"] = version;
        list.push_back(entry);
        mirror().set_fault(list_path, 200, list.dump());
        const std::string versions = list_path + "/" + game_id + "/";
        mirror().set_fault(versions + version + "/profile/json", 200,
                           mirror().fetch(versions + served_as + "/profile/json"));
    }

    TempDir temp;
};

// A loader version that closes its JSON string and opens a member of its own stays one
// string value: the loader component keeps its uid and carries the text as its version.
TEST_F(ClientHostile, LoaderVersionCannotAddMembersToTheComponentList) {
    const std::string hostile = R"(0.16.10","uid":"evil)";
    add_loader_version("fabric", "1.8.9", hostile, "0.16.10");

    RunResult run = install({"mmc", "-m", "1.8.9", "--loader-version", hostile, "-d",
                             temp.path().string(), "--generate-zip", "false"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    Json pack = Json::parse(read_text(temp.path() / "Tamsel-1.8.9" / "mmc-pack.json"));
    const Json& components = pack.at("components");
    ASSERT_GE(components.size(), 4u);
    const Json& loader = components.at(3);
    EXPECT_EQ(loader.at("uid"), "net.fabricmc.fabric-loader");
    EXPECT_EQ(loader.at("version"), hostile);
    EXPECT_EQ(loader.at("cachedVersion"), hostile);
    EXPECT_EQ(loader.size(), 5u) << loader.dump();
    for (const Json& component : components)
        EXPECT_NE(component.at("uid"), "evil") << component.dump();
}

// Installs started together into one launcher directory take turns on its profile list:
// every one of them finds its profile there afterwards.
TEST_F(ClientHostile, ConcurrentInstallsKeepEveryProfile) {
    struct Install {
        std::string game_id;
        std::string loader_type;
        std::string profile;
    };
    const std::vector<Install> installs = {
        {"1.8.9", "fabric", "Tamsel (Fabric) 1.8.9"},
        {"1.8.9", "quilt", "Tamsel (Quilt) 1.8.9"},
        {"1.12.2", "fabric", "Tamsel (Fabric) 1.12.2"},
        {"1.14.4", "quilt", "Tamsel (Quilt) 1.14.4"},
    };
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path launcher = temp.path() / ("launcher-" + std::to_string(round));
        fs::create_directory(launcher);
        write_text(launcher / "launcher_profiles.json",
                   R"({"profiles":{"player":{"name":"mine","type":"custom"}},"version":3})");

        std::vector<RunResult> results(installs.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < installs.size(); ++i) {
            threads.emplace_back([&, i] {
                results[i] = install({"client", "-m", installs[i].game_id, "--loader-type",
                                      installs[i].loader_type, "-d", launcher.string()});
            });
        }
        for (std::thread& thread : threads)
            thread.join();

        for (const RunResult& result : results)
            ASSERT_EQ(result.exit_status, 0) << result.err;
        Json profiles = Json::parse(read_text(launcher / "launcher_profiles.json")).at("profiles");
        EXPECT_TRUE(profiles.contains("player"));
        for (const Install& install : installs)
            EXPECT_TRUE(profiles.contains(install.profile)) << install.profile;
        EXPECT_EQ(profiles.size(), installs.size() + 1) << profiles.dump();
    }
}

// A profile list that is not a regular file fails the profile step at once with the read
// failure; the version directories are complete and the entry is left as it was.
TEST_F(ClientHostile, ProfileListThatIsNotARegularFileFailsWithoutWaiting) {
    struct Case {
        const char* label;
        void (*make)(const fs::path&);
        bool (*still_there)(const fs::path&);
    };
    const Case cases[] = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
         [](const fs::path& p) { return fs::is_fifo(p); }},
        {"directory", [](const fs::path& p) { fs::create_directory(p); },
         [](const fs::path& p) { return fs::is_directory(p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path launcher = temp.path() / c.label;
        fs::create_directory(launcher);
        c.make(launcher / "launcher_profiles.json");

        RunResult run = install(
            {"client", "-m", "1.8.9", "--loader-version", "0.16.10", "-d", launcher.string()});
        EXPECT_EQ(run.exit_status, 1) << run.err;
        const std::string expected =
            std::string(kFailurePrefix) + "Failed to read launcher_profiles.json";
        ASSERT_GE(run.err.size(), expected.size()) << run.err;
        EXPECT_EQ(run.err.substr(run.err.size() - expected.size()), expected) << run.err;
        EXPECT_TRUE(c.still_there(launcher / "launcher_profiles.json"));
        const fs::path loader_json = launcher / "versions" / "fabric-loader-0.16.10-1.8.9-tamsel" /
                                     "fabric-loader-0.16.10-1.8.9-tamsel.json";
        EXPECT_TRUE(Json::accept(read_text(loader_json)));
    }
}

}  // namespace
}  // namespace tamsel::e2e
