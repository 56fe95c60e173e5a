// Client installs that overlap in one launcher directory, and one killed while it replaces the
// version directories.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>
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

constexpr const char* kPlayerProfiles =
    R"({"profiles":{"player":{"name":"mine","type":"custom"}},"version":3})";

std::vector<std::string> client_args(const std::string& game_id, const std::string& loader_type,
                                     const std::string& loader_version, const fs::path& launcher) {
    return {"client",           "-m",           game_id, "--loader-type",  loader_type,
            "--loader-version", loader_version, "-d",    launcher.string()};
}

// The names in `directory` that are directories, and any entry named like a temporary.
std::vector<std::string> directories_and_temporaries(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory() || name.ends_with(".part"))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class ClientConcurrency : public SharedMirrorTest {
  protected:
    TempDir temp;
};

// Installs of one game version started together all replace its vanilla directory: they take
// turns, and every one succeeds with its profile and whole version directories.
TEST_F(ClientConcurrency, InstallsOfOneGameVersionAtOnceAllSucceed) {
    struct Install {
        const char* loader_type;
        const char* loader_version;
    };
    const std::vector<Install> installs = {
        {"fabric", "0.16.10"}, {"quilt", "0.28.0"}, {"fabric", "0.16.9"}};
    const std::string game_id = "1.14.4";

    // The same installs one after another give the files each round must end with.
    const fs::path reference = temp.path() / "reference";
    fs::create_directory(reference);
    write_text(reference / "launcher_profiles.json", kPlayerProfiles);
    for (const Install& install : installs) {
        RunResult run = run_installer(
            client_args(game_id, install.loader_type, install.loader_version, reference),
            mirror().env());
        ASSERT_EQ(run.exit_status, 0) << run.err;
    }
    const auto expected_versions = snapshot(reference / "versions");
    ASSERT_EQ(directories_and_temporaries(reference / "versions"),
              (std::vector<std::string>{"1.14.4-vanilla", "fabric-loader-0.16.10-1.14.4-tamsel",
                                        "fabric-loader-0.16.9-1.14.4-tamsel",
                                        "quilt-loader-0.28.0-1.14.4-tamsel"}));

    constexpr int kRounds = 50;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path launcher = temp.path() / ("launcher-" + std::to_string(round));
        fs::create_directory(launcher);
        write_text(launcher / "launcher_profiles.json", kPlayerProfiles);

        std::vector<RunResult> results(installs.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < installs.size(); ++i) {
            threads.emplace_back([&, i] {
                results[i] = run_installer(client_args(game_id, installs[i].loader_type,
                                                       installs[i].loader_version, launcher),
                                           mirror().env());
            });
        }
        for (std::thread& thread : threads)
            thread.join();

        for (const RunResult& result : results)
            ASSERT_EQ(result.exit_status, 0) << result.err;
        Json profiles = Json::parse(read_text(launcher / "launcher_profiles.json")).at("profiles");
        EXPECT_EQ(profiles.size(), 3u) << profiles.dump();
        EXPECT_TRUE(profiles.contains("player"));
        ASSERT_TRUE(profiles.contains("Tamsel (Quilt) 1.14.4")) << profiles.dump();
        EXPECT_EQ(profiles.at("Tamsel (Quilt) 1.14.4").at("lastVersionId"),
                  "quilt-loader-0.28.0-1.14.4-tamsel");
        ASSERT_TRUE(profiles.contains("Tamsel (Fabric) 1.14.4")) << profiles.dump();
        const std::string fabric = profiles.at("Tamsel (Fabric) 1.14.4").at("lastVersionId");
        EXPECT_TRUE(fabric == "fabric-loader-0.16.10-1.14.4-tamsel" ||
                    fabric == "fabric-loader-0.16.9-1.14.4-tamsel")
            << fabric;
        // Every description parses and is byte for byte what a lone install writes.
        const auto versions = snapshot(launcher / "versions");
        for (const auto& [name, content] : versions) {
            if (name.ends_with(".json")) {
                EXPECT_TRUE(Json::accept(content)) << name;
            }
        }
        EXPECT_EQ(versions, expected_versions);
    }
}

// How many entries the "natives" directories of every version directory under `versions` hold;
// entries that vanish while it counts are not counted.
size_t count_natives(const fs::path& versions) {
    size_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code inner;
        for (fs::directory_iterator file(it->path() / "natives", inner), last;
             !inner && file != last; file.increment(inner)) {
            ++count;
        }
    }
    return count;
}

// A run killed while it replaces the version directories leaves each as it was or as the run
// writes it, never emptied or half written: the loader installed before still finds the
// vanilla version it builds on. The next run succeeds and removes what the killed one left.
TEST_F(ClientConcurrency, KilledInstallLeavesTheVersionDirectoriesWhole) {
    if (installer_is_windows())
        GTEST_SKIP() << "kill -9 of the Wine wrapper leaves the Windows process running";
    const fs::path launcher = temp.path() / "launcher";
    fs::create_directory(launcher);
    write_text(launcher / "launcher_profiles.json", kPlayerProfiles);
    const std::vector<std::string> args = client_args("1.8.9", "fabric", "0.16.10", launcher);
    RunResult first = run_installer(args, mirror().env());
    ASSERT_EQ(first.exit_status, 0) << first.err;

    const fs::path versions = launcher / "versions";
    const fs::path vanilla = versions / "1.8.9-vanilla";
    const fs::path loader = versions / "fabric-loader-0.16.10-1.8.9-tamsel";
    const auto installed_vanilla = snapshot(vanilla);
    const auto installed_loader = snapshot(loader);
    // What the launcher adds to a version directory: many natives, whose removal takes long
    // enough to be caught at.
    constexpr size_t kNatives = 20000;
    fs::create_directory(vanilla / "natives");
    for (size_t i = 0; i < kNatives; ++i)
        write_text(vanilla / "natives" / ("lib" + std::to_string(i) + ".so"), "native");
    const auto used_vanilla = snapshot(vanilla);

    const fs::path home = temp.path() / "home";
    fs::create_directory(home);
    const std::vector<std::string> env =
        with_env({tamsel::testing::path_entry(), "HOME=" + home.string()}, mirror().env());
    pid_t pid = tamsel::testing::spawn_process(installer_path(), args, env, {}, {});
    // Killed as soon as the natives start to go: fewer in two counts running, as one count may
    // miss a directory renamed while it looks.
    bool killed = false;
    int status = 0;
    int short_counts = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < give_up) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            break;
        short_counts = count_natives(versions) < kNatives ? short_counts + 1 : 0;
        if (short_counts == 2) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            killed = true;
            break;
        }
    }
    if (!killed && ::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(killed) << "the run ended before its removal of the natives was seen";

    // As installed and used, or as installed afresh: the same jar and description either way.
    const auto after_kill = snapshot(vanilla);
    EXPECT_TRUE(after_kill == used_vanilla || after_kill == installed_vanilla)
        << after_kill.size() << " entries in the vanilla directory";
    EXPECT_EQ(snapshot(loader), installed_loader);

    RunResult next = run_installer(args, mirror().env());
    ASSERT_EQ(next.exit_status, 0) << next.err;
    EXPECT_EQ(directories_and_temporaries(versions),
              (std::vector<std::string>{"1.8.9-vanilla", "fabric-loader-0.16.10-1.8.9-tamsel"}));
    EXPECT_EQ(snapshot(vanilla), installed_vanilla);
    EXPECT_EQ(snapshot(loader), installed_loader);
}

}  // namespace
}  // namespace tamsel::e2e
