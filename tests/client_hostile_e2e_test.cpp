// The client and mmc commands against hostile remote text and launcher directories that
// other installs or odd files share.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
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
    // Distinct game versions: installs of one game version share its vanilla directory.
    const std::vector<Install> installs = {
        {"1.8.9", "fabric", "Tamsel (Fabric) 1.8.9"},
        {"1.12.2", "quilt", "Tamsel (Quilt) 1.12.2"},
        {"1.14.4", "fabric", "Tamsel (Fabric) 1.14.4"},
        {"1.19.2", "quilt", "Tamsel (Quilt) 1.19.2"},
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
            std::string(kFailurePrefix) + "Failed to read launcher_profiles.json\n";
        ASSERT_GE(run.err.size(), expected.size()) << run.err;
        EXPECT_EQ(run.err.substr(run.err.size() - expected.size()), expected) << run.err;
        EXPECT_TRUE(c.still_there(launcher / "launcher_profiles.json"));
        const fs::path loader_json = launcher / "versions" / "fabric-loader-0.16.10-1.8.9-tamsel" /
                                     "fabric-loader-0.16.10-1.8.9-tamsel.json";
        EXPECT_TRUE(Json::accept(read_text(loader_json)));
    }
}

// Every regular file below `root` with its content, by path relative to `root`.
std::map<std::string, std::string> files_below(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), root).string()] = read_text(entry.path());
    }
    return files;
}

// Runs the installer in a process whose files may not grow beyond `limit` bytes; writing
// past it fails (the signal it would raise is ignored) as a full disk would.
RunResult run_with_file_size_limit(size_t limit, const std::vector<std::string>& args,
                                   const std::vector<std::string>& env) {
    std::vector<std::string> shell_args = {
        "-c", "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(limit) + " \"$0\" \"$@\"",
        installer_path().string()};
    shell_args.insert(shell_args.end(), args.begin(), args.end());
    return run_program("/bin/sh", shell_args, env, {}, kHangLimit);
}

// A write that fails part way leaves no cut-off file: what the failed run left is, file for
// file, what a complete run writes, or (the profile list) what was there before.
TEST_F(ClientHostile, FailedWritesLeaveNoPartialFiles) {
    if (installer_is_windows())
        GTEST_SKIP() << "the failed writes come from a Linux file size limit (RLIMIT_FSIZE)";
    // Larger than the limit of the profile case once the new profile is added to it.
    const std::string big_profiles =
        R"({"profiles":{},"settings":{"padding":")" + std::string(30000, 'p') + R"("}})";
    struct Case {
        const char* label;
        std::vector<std::string> args;  // the directory follows
        size_t limit;
        std::string profiles;  // empty: no profile list
    };
    // The 1.8.9 vanilla description is about 23 KB, its loader description under 2 KB.
    const Case cases[] = {
        {"client description", {"client", "-m", "1.8.9", "--generate-profile", "false"}, 4096, ""},
        {"client profile list", {"client", "-m", "1.8.9"}, 28000, big_profiles},
        {"mmc instance file", {"mmc", "-m", "1.8.9", "--generate-zip", "false"}, 4096, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path complete = temp.path() / (std::string(c.label) + " complete");
        const fs::path failed = temp.path() / (std::string(c.label) + " failed");
        for (const fs::path& dir : {complete, failed}) {
            fs::create_directory(dir);
            if (!c.profiles.empty())
                write_text(dir / "launcher_profiles.json", c.profiles);
        }
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-d", complete.string()});
        RunResult reference = install(args);
        ASSERT_EQ(reference.exit_status, 0) << reference.err;
        args.back() = failed.string();
        RunResult run = run_with_file_size_limit(c.limit, args, mirror().env());
        EXPECT_EQ(run.exit_status, 1) << run.err;
        EXPECT_NE(run.err.find("File too large"), std::string::npos) << run.err;

        std::map<std::string, std::string> expected = files_below(complete);
        std::map<std::string, std::string> left = files_below(failed);
        if (!c.profiles.empty())
            expected["launcher_profiles.json"] = c.profiles;
        EXPECT_LT(left.size(), expected.size() + (c.profiles.empty() ? 0 : 1));
        for (const auto& [path, content] : left) {
            ASSERT_TRUE(expected.contains(path)) << path;
            // Sizes first: a cut-off file shows as its length, not as a dump of its bytes.
            EXPECT_EQ(content.size(), expected[path].size()) << path;
            EXPECT_TRUE(content == expected[path]) << path;
        }
    }
}

}  // namespace
}  // namespace tamsel::e2e
