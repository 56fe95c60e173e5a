// The install record of a server directory: a complete installation starts without the
// metadata services, what is asked for by name is honoured, `server verify` checks the files,
// and only the loader in use is asked about.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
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

constexpr const char* kGame = "1.19.2";
constexpr const char* kLoader = "0.16.10";
constexpr int kJavaStatus = 7;

class InstallRecordE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (installer_is_windows())
            GTEST_SKIP() << "the stand-in java is a Linux script";
        mirror_ = std::make_unique<Mirror>();
        env_ = mirror_->env();
        java_ = temp_.path() / "java";
        // Records that it ran and ends with a status of its own, which the installer passes on.
        write_text(java_, "#!/bin/sh\necho started >> \"" + (temp_.path() / "ran").string() +
                              "\"\nexit " + std::to_string(kJavaStatus) + "\n");
        fs::permissions(java_, fs::perms::owner_all);
        dir_ = temp_.path() / "server";
        RunResult installed = run({"run"});
        ASSERT_EQ(installed.exit_status, kJavaStatus) << installed.err;
        fs::remove(temp_.path() / "ran");
    }

    RunResult run(std::vector<std::string> sub, std::vector<std::string> before = {}) {
        std::vector<std::string> args = {"server", "-m", kGame, "-d", dir_.string()};
        args.insert(args.end(), before.begin(), before.end());
        args.insert(args.end(), sub.begin(), sub.end());
        if (sub.at(0) == "run") {
            args.push_back("--java");
            args.push_back(java_.string());
        }
        return run_installer(args, env_, {}, std::chrono::seconds(120));
    }
    bool java_ran() const { return fs::exists(temp_.path() / "ran"); }
    std::string library() const {
        return "libraries/net/tamselmc/varnel-intermediary/1.19.2/"
               "varnel-intermediary-1.19.2.jar";
    }

    TempDir temp_;
    std::unique_ptr<Mirror> mirror_;
    std::vector<std::string> env_;
    fs::path java_;
    fs::path dir_;
};

TEST_F(InstallRecordE2E, TheRecordNamesWhatWasInstalled) {
    Json record = Json::parse(read_text(dir_ / ".tamsel-installer/install.json"));
    EXPECT_EQ(record.at("schema"), 1);
    EXPECT_EQ(record.at("gameVersion"), kGame);
    EXPECT_EQ(record.at("loader").at("type"), "fabric");
    EXPECT_EQ(record.at("javaMajorVersion"), 17);
    EXPECT_EQ(record.at("intermediaryVersion"), kGame);
    const Json& files = record.at("files");
    ASSERT_GE(files.size(), 3u);
    EXPECT_EQ(files.at(0).at("path"), "fabric-server-launch.jar");
    EXPECT_EQ(files.at(1).at("path"), "server.jar");
    for (const Json& file : files) {
        const fs::path path = dir_ / file.at("path").get<std::string>();
        EXPECT_EQ(fs::file_size(path), file.at("size").get<std::uintmax_t>()) << path;
    }
}

// With the metadata services refusing connections or never answering, a complete
// installation still starts, and nothing is asked of them.
TEST_F(InstallRecordE2E, ACompleteInstallationStartsWithoutTheMetadataServices) {
    const std::string line = "Using installed server for Minecraft 1.19.2 with Fabric Loader ";
    // Stalled: a request would hang until the stall limit, and fail.
    mirror_->reset_requests();
    mirror_->set_stalled("/*");
    RunResult stalled = run({"run"});
    EXPECT_EQ(stalled.exit_status, kJavaStatus) << stalled.err;
    EXPECT_NE(stalled.err.find(line), std::string::npos) << stalled.err;
    EXPECT_NE(stalled.err.find("(metadata not contacted)"), std::string::npos) << stalled.err;
    EXPECT_TRUE(java_ran());
    EXPECT_EQ(mirror_->requests(), std::vector<std::string>{});

    // Stopped: connections are refused.
    mirror_.reset();
    fs::remove(temp_.path() / "ran");
    RunResult refused = run({"run"});
    EXPECT_EQ(refused.exit_status, kJavaStatus) << refused.err;
    EXPECT_NE(refused.err.find(line), std::string::npos) << refused.err;
    EXPECT_TRUE(java_ran());
    // The installed loader was found by its record, not asked for: naming it keeps that so.
    fs::remove(temp_.path() / "ran");
    Json record = Json::parse(read_text(dir_ / ".tamsel-installer/install.json"));
    std::string installed = record.at("loader").at("version");
    RunResult named = run({"run"}, {"--loader-type", "fabric", "--loader-version", installed});
    EXPECT_EQ(named.exit_status, kJavaStatus) << named.err;
    EXPECT_TRUE(java_ran());
}

// What the record cannot vouch for goes to the network: with the services down that fails
// cleanly, naming the URL, and Java is not started.
TEST_F(InstallRecordE2E, AnIncompleteOrOtherInstallationAsksTheNetwork) {
    struct Case {
        std::string label;
        std::vector<std::string> options;
        bool remove_library;
    };
    const std::vector<Case> cases = {
        {"a library deleted", {}, true},
        {"another loader version named", {"--loader-version", kLoader}, false},
        {"another loader type named", {"--loader-type", "quilt"}, false},
    };
    std::string base = mirror_->base_url();
    mirror_.reset();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.remove_library)
            fs::copy_file(dir_ / library(), temp_.path() / "library.jar",
                          fs::copy_options::overwrite_existing);
        if (c.remove_library)
            fs::remove(dir_ / library());
        RunResult run_result = run({"run"}, c.options);
        EXPECT_EQ(run_result.exit_status, 1) << run_result.err;
        EXPECT_NE(
            run_result.err.find(std::string(kFailurePrefix) + "HTTP error: kind connect, url " +
                                base + "/mc-versions/version_manifest.json"),
            std::string::npos)
            << run_result.err;
        EXPECT_FALSE(java_ran());
        if (c.remove_library)
            fs::copy_file(temp_.path() / "library.jar", dir_ / library());
    }
}

TEST_F(InstallRecordE2E, VerifyReportsEveryFileThatIsNotAsRecorded) {
    RunResult clean = run({"verify"});
    EXPECT_EQ(clean.exit_status, 0) << clean.err;
    Json record = Json::parse(read_text(dir_ / ".tamsel-installer/install.json"));
    const std::size_t files = record.at("files").size();
    EXPECT_EQ(clean.out, std::to_string(files) + " files checked, 0 problems\n");

    // A library cut short, a byte of the launch jar changed, the server jar gone.
    std::string library_bytes = read_text(dir_ / library());
    write_text(dir_ / library(), library_bytes.substr(0, library_bytes.size() / 2));
    std::string jar = read_text(dir_ / "fabric-server-launch.jar");
    jar[jar.size() / 2] ^= 0x01;
    write_text(dir_ / "fabric-server-launch.jar", jar);
    fs::remove(dir_ / "server.jar");
    mirror_.reset();  // no network either way

    RunResult damaged = run({"verify"});
    EXPECT_EQ(damaged.exit_status, 1);
    EXPECT_EQ(damaged.out,
              "CORRUPT fabric-server-launch.jar (sha1 differs)\n"
              "MISSING server.jar\n"
              "CORRUPT " +
                  library() + " (size differs)\n" + std::to_string(files) +
                  " files checked, 3 problems\n");
    EXPECT_NE(damaged.err.find(kFailurePrefix), std::string::npos) << damaged.err;

    RunResult json = run({"verify", "--json"});
    EXPECT_EQ(json.exit_status, 1);
    Json parsed = Json::parse(json.out);
    EXPECT_EQ(parsed.at("checked"), files);
    ASSERT_EQ(parsed.at("problems").size(), 3u);
    EXPECT_EQ(parsed.at("problems").at(1), (Json{{"path", "server.jar"}, {"problem", "missing"}}));

    fs::remove_all(dir_ / ".tamsel-installer");
    RunResult none = run({"verify"});
    EXPECT_EQ(none.exit_status, 1);
    EXPECT_NE(none.err.find(std::string(kFailurePrefix) + "No install record in " + dir_.string() +
                            "; run 'server' to install"),
              std::string::npos)
        << none.err;
}

// An install of one loader asks nothing of the other's service, and so succeeds while it is
// down.
TEST(OneLoader, InstallsSucceedWhileTheOtherLoadersServiceFails) {
    Mirror mirror;
    struct Case {
        std::string loader;
        std::string other;  // the path prefix of the other loader's service
    };
    for (const Case& c : std::vector<Case>{{"fabric", "/meta/v3/versions/quilt-loader"},
                                           {"quilt", "/meta/v3/versions/fabric-loader"}}) {
        SCOPED_TRACE(c.loader);
        TempDir temp;
        mirror.clear_faults();
        mirror.set_fault(c.other + "*", 500, "down");
        mirror.reset_requests();
        fs::create_directories(temp.path() / "launcher");
        write_text(temp.path() / "launcher/launcher_profiles.json", R"({"profiles":{}})");
        const std::vector<std::vector<std::string>> commands = {
            {"client", "-d", (temp.path() / "launcher").string()},
            {"server", "-d", (temp.path() / "server").string()},
            {"mmc", "-d", temp.path().string()},
            {"loader-versions"},
        };
        for (std::vector<std::string> args : commands) {
            if (args[0] != "loader-versions")
                args.insert(args.end(), {"-m", "1.19.2"});
            args.insert(args.end(), {"--loader-type", c.loader});
            RunResult result = run_installer(args, mirror.env());
            EXPECT_EQ(result.exit_status, 0) << args[0] << ": " << result.err;
        }
        for (const std::string& path : mirror.requests())
            EXPECT_FALSE(path.starts_with(c.other)) << path;
    }
}

}  // namespace
}  // namespace tamsel::e2e
