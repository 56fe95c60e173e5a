// What remote documents cannot make the installer do: work without bound (thousands of
// libraries or launch manifests), crash when memory runs short, or start another Java than
// the one named; and what killed runs leave behind, which a later run removes.
#include <gtest/gtest.h>

#include <algorithm>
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

constexpr const char* kProfilePath = "/meta/v3/versions/fabric-loader/1.8.9/0.16.10/server/json";

class HostileLimitsE2E : public SharedMirrorTest {
  protected:
    // The 1.8.9 server profile with `extra` stand-in libraries after its own, every one of
    // them served by the mirror as a small jar.
    void serve_profile_with(std::size_t extra) {
        Json profile = Json::parse(mirror().fetch(kProfilePath));
        for (std::size_t i = 0; i < extra; ++i) {
            profile["libraries"].push_back(
                {{"name", "org.example:extra-" + std::to_string(i) + ":1"},
                 {"url", mirror().base_url() + "/many/"}});
        }
        mirror().set_fault(kProfilePath, 200, profile.dump());
        mirror().set_fault("/many/*", 200, "a stand-in jar");
    }
    std::vector<std::string> server_args(const fs::path& dir) const {
        return {"server", "-d", dir.string(), "-m", "1.8.9", "--loader-version", "0.16.10"};
    }
    std::size_t requests_under(const std::string& prefix) const {
        auto paths = mirror().requests();
        return static_cast<std::size_t>(
            std::count_if(paths.begin(), paths.end(),
                          [&](const std::string& p) { return p.starts_with(prefix); }));
    }

    TempDir temp_;
};

// Thousands of libraries under a cap on the address space: the downloads go a bounded number
// at a time, and memory that cannot be had ends the run with a failure line, never a signal.
TEST_F(HostileLimitsE2E, ThousandsOfLibrariesUnderAMemoryCapEndCleanly) {
    if (installer_is_windows())
        GTEST_SKIP() << "prlimit and resource limits are Linux's";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the cap allows";
#endif
    serve_profile_with(2000);
    std::vector<std::string> args = {"--as=400000000", installer_path().string()};
    for (const std::string& arg : server_args(temp_.path() / "server"))
        args.push_back(arg);
    RunResult result = tamsel::testing::run_program("prlimit", args, mirror().env());
    ASSERT_GE(result.exit_status, 0) << "ended by a signal: " << result.err;
    if (result.exit_status == 0) {
        EXPECT_EQ(requests_under("/many/"), 2000u);
    } else {
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_NE(result.err.find(std::string(kFailurePrefix) + "Out of memory"), std::string::npos)
            << result.err;
    }
}

// Past the caps a document is refused with a clear message before any download.
TEST_F(HostileLimitsE2E, AProfileWithTooManyLibrariesIsRefusedBeforeAnyDownload) {
    serve_profile_with(10001);
    mirror().reset_requests();
    RunResult result = run_installer(server_args(temp_.path() / "server"), mirror().env());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find(std::string(kFailurePrefix) + "The server profile lists "),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("libraries; at most 10000 are accepted"), std::string::npos)
        << result.err;
    auto paths = mirror().requests();
    EXPECT_TRUE(std::none_of(paths.begin(), paths.end(),
                             [](const std::string& p) { return p.ends_with(".jar"); }));
}

// A version's details may name a launch manifest many times: it is fetched, parsed and merged
// once. Too many distinct ones are refused.
TEST_F(HostileLimitsE2E, RepeatedLaunchManifestsCountOnceAndTooManyAreRefused) {
    Json manifest = Json::parse(mirror().fetch("/mc-versions/version_manifest.json"));
    std::string details_url;
    for (const Json& version : manifest.at("versions")) {
        if (version.at("id") == "1.19.2")
            details_url = version.at("details");
    }
    ASSERT_FALSE(details_url.empty());
    const std::string details_path = details_url.substr(mirror().base_url().size());
    Json details = Json::parse(mirror().fetch(details_path));
    ASSERT_FALSE(details.at("manifests").empty());
    const Json first = details.at("manifests").at(0);
    const std::string first_path =
        first.at("url").get<std::string>().substr(mirror().base_url().size());

    struct Case {
        std::string label;
        Json manifests;
        bool refused;
    };
    Json repeated = Json::array();
    for (int i = 0; i < 1000; ++i)
        repeated.push_back(first);
    Json distinct = Json::array();
    for (int i = 0; i < 1001; ++i) {
        Json entry = first;
        entry["url"] = mirror().base_url() + "/crafted-manifests/" + std::to_string(i) + ".json";
        distinct.push_back(entry);
    }
    for (const Case& c : std::vector<Case>{{"one manifest a thousand times", repeated, false},
                                           {"1001 manifests", distinct, true}}) {
        SCOPED_TRACE(c.label);
        Json crafted = details;
        crafted["manifests"] = c.manifests;
        mirror().set_fault(details_path, 200, crafted.dump());
        mirror().reset_requests();
        const fs::path launcher = temp_.path() / c.label;
        fs::create_directories(launcher);
        write_text(launcher / "launcher_profiles.json", R"({"profiles":{}})");
        RunResult result =
            run_installer({"client", "-d", launcher.string(), "-m", "1.19.2"}, mirror().env());
        if (c.refused) {
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_NE(result.err.find(std::string(kFailurePrefix) +
                                      "The details of Minecraft 1.19.2 list 1001 launch "
                                      "manifests; at most 1000 are accepted"),
                      std::string::npos)
                << result.err;
            EXPECT_EQ(requests_under("/crafted-manifests/"), 0u);
        } else {
            EXPECT_EQ(result.exit_status, 0) << result.err;
            EXPECT_EQ(requests_under(first_path), 1u);
        }
    }
}

// `--java` names a program by its bytes: a path that is not valid UTF-8 is started as it is,
// not replaced by the `java` on PATH.
TEST_F(HostileLimitsE2E, AJavaPathThatIsNotUtf8IsStartedItself) {
    if (installer_is_windows())
        GTEST_SKIP() << "the stand-in java is a Linux script";
    const fs::path bin = temp_.path() / "bin\xff";
    fs::create_directories(bin);
    const fs::path java = bin / "java";
    write_text(java,
               "#!/bin/sh\necho named >> \"" + (temp_.path() / "ran").string() + "\"\nexit 0\n");
    fs::permissions(java, fs::perms::owner_all);
    // A java on PATH that must not be the one started.
    const fs::path other = temp_.path() / "path-bin";
    fs::create_directories(other);
    write_text(other / "java",
               "#!/bin/sh\necho path >> \"" + (temp_.path() / "ran").string() + "\"\nexit 0\n");
    fs::permissions(other / "java", fs::perms::owner_all);
    std::vector<std::string> args = server_args(temp_.path() / "server");
    args.insert(args.end(), {"run", "--java", java.string()});
    RunResult result = run_installer(
        args, with_env(mirror().env(), {"PATH=" + other.string() + ":/usr/bin:/bin"}));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_text(temp_.path() / "ran"), "named\n");
}

// The temporaries that killed runs left beside the files a run writes go with the next run:
// those of processes that are gone, and beside a profile list (written under its lock) those
// of its replacement. Others' files stay.
TEST_F(HostileLimitsE2E, LeftoversOfKilledRunsAreRemovedByTheNextRun) {
    const fs::path server = temp_.path() / "server";
    RunResult first = run_installer(server_args(server), mirror().env());
    ASSERT_EQ(first.exit_status, 0) << first.err;
    const std::string dead = "4194305000";  // no process has such an id
    const fs::path library =
        server / "libraries/net/fabricmc/fabric-loader/0.16.10/fabric-loader-0.16.10.jar";
    ASSERT_TRUE(fs::exists(library));
    const std::vector<fs::path> leftovers = {
        library.string() + "." + dead + "-3-0.part",
        (server / "fabric-server-launch.jar").string() + "." + dead + "-0-1.part",
    };
    std::vector<fs::path> kept = {library.string() + ".backup"};
    // Process 1 is alive on Linux; Windows ids are others.
    if (!installer_is_windows())
        kept.push_back(library.string() + ".1-3-0.part");
    for (const fs::path& path : leftovers)
        write_text(path, "part of a killed run");
    for (const fs::path& path : kept)
        write_text(path, "someone's");
    RunResult second = run_installer(server_args(server), mirror().env());
    ASSERT_EQ(second.exit_status, 0) << second.err;
    for (const fs::path& path : leftovers)
        EXPECT_FALSE(fs::exists(path)) << path;
    for (const fs::path& path : kept)
        EXPECT_TRUE(fs::exists(path)) << path;

    const fs::path launcher = temp_.path() / "launcher";
    fs::create_directories(launcher);
    write_text(launcher / "launcher_profiles.json", R"({"profiles":{}})");
    write_text(launcher / "launcher_profiles.json.tmp-a1B2c3", "{\"profiles\":");
    write_text(launcher / "launcher_profiles.json.old", "kept");
    RunResult client =
        run_installer({"client", "-d", launcher.string(), "-m", "1.19.2"}, mirror().env());
    ASSERT_EQ(client.exit_status, 0) << client.err;
    EXPECT_FALSE(fs::exists(launcher / "launcher_profiles.json.tmp-a1B2c3"));
    EXPECT_TRUE(fs::exists(launcher / "launcher_profiles.json.old"));
}

}  // namespace
}  // namespace tamsel::e2e
