// The Windows build under Wine: `server ... run` with a Windows stand-in for java (the program
// that records its directory and arguments for the Windows process tests), the files it writes
// compared with those of the Linux build, and its default installation directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/zip_inspect.h"
#include "windows/win_test_support.h"

namespace tamsel::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tamsel::testing::expect_valid_zip;
using tamsel::testing::read_text;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;

using tamsel::windows_testing::standin_record;

class WindowsServerRun : public SharedMirrorTest {
  protected:
    void SetUp() override {
        if (!installer_is_windows())
            GTEST_SKIP() << "for the Windows build (TAMSEL_E2E_INSTALLER)";
        SharedMirrorTest::SetUp();
        ASSERT_TRUE(fs::exists(standin_)) << standin_ << " (built with the Windows tests)";
    }
    // The stand-in writes its record to the file named by its first argument.
    RunResult run(const fs::path& record, const std::string& exit_status) {
        return run_installer({"server", "-d", dir_.string(), "-m", "1.8.9", "--loader-type",
                              "fabric", "--loader-version", "0.16.10", "run", "--java",
                              shown_path(standin_), "--args", shown_path(record)},
                             with_env(mirror().env(), {"TAMSEL_STANDIN_EXIT=" + exit_status}));
    }

    TempDir temp_;
    fs::path dir_ = temp_.path() / "server";
    fs::path standin_ = installer_path().parent_path() / "tamsel-standin-child.exe";
};

TEST_F(WindowsServerRun, StartsJavaInTheServerDirectoryAndEndsWithItsStatus) {
    struct Case {
        std::string status;
        std::string failure;  // empty: success
    };
    for (const Case& c : std::vector<Case>{{"0", ""},
                                           {"3", "Server exited with status 3"},
                                           {"255", "Server exited with status 255"}}) {
        SCOPED_TRACE("status " + c.status);
        const fs::path record = temp_.path() / ("record-" + c.status + ".bin");
        RunResult result = run(record, c.status);
        EXPECT_EQ(result.exit_status, std::stoi(c.status)) << result.err;
        if (c.failure.empty()) {
            EXPECT_EQ(result.err.find(kFailurePrefix), std::string::npos) << result.err;
        } else {
            EXPECT_TRUE(result.err.ends_with("\n" + std::string(kFailurePrefix) + c.failure + "\n"))
                << result.err;
        }
        const std::string jar = shown_path(fs::canonical(dir_ / "fabric-server-launch.jar"));
        EXPECT_EQ(standin_record(record), (std::vector<std::string>{shown_path(fs::canonical(dir_)),
                                                                    "-jar", jar, "nogui"}));
    }
}

// A ZIP archive with the modification time and date of every entry zeroed, in its local
// header and in the central directory: the writer stamps the time of the run.
std::string without_entry_times(std::string zip) {
    auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(zip[at])) |
               static_cast<std::size_t>(static_cast<unsigned char>(zip[at + 1])) << 8;
    };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos || end + 22 > zip.size())
        return zip;
    std::size_t entry = u32(end + 16);
    for (std::size_t i = 0, count = u16(end + 10); i < count && entry + 46 <= zip.size(); ++i) {
        std::size_t local = u32(entry + 42);
        zip.replace(entry + 12, 4, 4, '\0');
        if (local + 30 <= zip.size())
            zip.replace(local + 10, 4, 4, '\0');
        entry += 46 + u16(entry + 28) + u16(entry + 30) + u16(entry + 32);
    }
    return zip;
}

class WindowsBuild : public SharedMirrorTest {
  protected:
    void SetUp() override {
        if (!installer_is_windows())
            GTEST_SKIP() << "for the Windows build (TAMSEL_E2E_INSTALLER)";
        SharedMirrorTest::SetUp();
    }
    TempDir temp_;
};

// The same command with the same input writes the same bytes from both builds, line endings
// included; only the times of the profile list and of the archives' entries differ. The
// directories' names are not ASCII, so -d and the paths logged travel as UTF-8.
TEST_F(WindowsBuild, WritesWhatTheLinuxBuildWrites) {
    struct Case {
        std::string label;
        std::vector<std::string> args;  // -d <directory> follows
        bool launcher_profiles = false;
    };
    const std::vector<Case> cases = {
        {"client", {"client", "-m", "1.19.2", "--loader-version", "0.16.10"}, true},
        {"server",
         {"server", "-m", "1.8.9", "--loader-version", "0.16.10", "--download-minecraft"}},
        {"mmc zip", {"mmc", "-m", "1.14.4", "--loader-type", "quilt"}},
        {"mmc directory", {"mmc", "-m", "1.19.2", "-z", "false"}},
    };
    static const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)");
    // A launcher's own profile list, with CRLF line endings as on Windows.
    const std::string profiles =
        "{\r\n  \"profiles\": {},\r\n  \"settings\": {\"locale\": \"fr_FR\"}\r\n}\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::map<std::string, std::map<std::string, std::string>> written;
        for (const std::string build : {"linux", "windows"}) {
            const fs::path dir = temp_.path() / ("sortie-\u00e9-\u00fc-" + build) / c.label;
            fs::create_directories(dir);
            if (c.launcher_profiles)
                write_text(dir / "launcher_profiles.json", profiles);
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {"-d", build == "linux" ? dir.string() : shown_path(dir)});
            RunResult run = build == "linux"
                                ? run_program(TAMSEL_INSTALLER_BINARY, args, mirror().env())
                                : run_installer(args, mirror().env());
            ASSERT_EQ(run.exit_status, 0) << build << ": " << run.err;
            if (c.label == "server") {
                const std::string shown =
                    build == "linux" ? fs::canonical(dir).string() : shown_path(fs::canonical(dir));
                EXPECT_NE(run.err.find(" to " + shown + "\n"), std::string::npos)
                    << build << ": " << run.err;
            }
            if (c.label == "mmc zip")
                expect_valid_zip(dir / "Tamsel-1.14.4.zip");
            written[build] = snapshot(dir);
            for (auto& [name, content] : written[build]) {
                if (name.ends_with(".jar") || name.ends_with(".zip"))
                    content = without_entry_times(content);
                else
                    content = std::regex_replace(content, kTime, "<time>");
            }
            // The install record holds the launch jar's digest, which its entry times change.
            if (auto record = written[build].find(".tamsel-installer/install.json");
                record != written[build].end()) {
                Json document = Json::parse(record->second);
                for (auto& file : document.at("files")) {
                    if (file.at("path").get<std::string>().ends_with("-server-launch.jar"))
                        file.erase("sha1");
                }
                record->second = document.dump(2);
            }
        }
        EXPECT_FALSE(written["windows"].empty());
        // By name, so that a difference does not print whole jars.
        for (const auto& [name, content] : written["linux"]) {
            auto windows = written["windows"].find(name);
            EXPECT_TRUE(windows != written["windows"].end() && windows->second == content)
                << name << " differs or is missing";
        }
        for (const auto& [name, content] : written["windows"])
            EXPECT_TRUE(written["linux"].contains(name)) << name << " written only on Windows";
    }
}

// Without -d the client installs into %APPDATA%\\.minecraft, which Wine keeps in its prefix: a
// new one here, so that no other run's launcher directory is touched.
TEST_F(WindowsBuild, ClientWithoutDirectoryInstallsIntoAppDataOfTheWinePrefix) {
    const fs::path wine_run = installer_path().parent_path() / "wine-run";
    ASSERT_TRUE(fs::exists(wine_run)) << wine_run << " (written by scripts/build-windows.sh)";
    const fs::path prefix = temp_.path() / "wine-prefix";
    const std::string prefix_entry = "WINEPREFIX=" + prefix.string();
    struct StopWineServer {
        std::string entry;
        ~StopWineServer() { run_program("wineserver", {"-k"}, {entry}); }
    } stop{prefix_entry};
    // Wine makes the prefix, with the user's folders, on its first run.
    RunResult made = run_program(wine_run, {"cmd", "/c", "exit"}, {prefix_entry});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    fs::path app_data;
    for (const auto& user : fs::directory_iterator(prefix / "drive_c" / "users")) {
        if (fs::exists(user.path() / "AppData" / "Roaming") && user.path().filename() != "Public")
            app_data = user.path() / "AppData" / "Roaming";
    }
    ASSERT_FALSE(app_data.empty()) << "no user folder in " << prefix;
    const fs::path launcher = app_data / ".minecraft";
    fs::create_directories(launcher);
    write_text(launcher / "launcher_profiles.json", R"({"profiles":{}})");

    RunResult run = run_installer({"client", "-m", "1.19.2", "--loader-version", "0.16.10"},
                                  with_env(mirror().env(), {prefix_entry}));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::string shown = "C:\\users\\" +
                              app_data.parent_path().parent_path().filename().string() +
                              "\\AppData\\Roaming\\.minecraft";
    EXPECT_NE(run.err.find("Installing Minecraft client at " + shown + "\n"), std::string::npos)
        << run.err;
    const std::string version = "fabric-loader-0.16.10-1.19.2-tamsel";
    EXPECT_TRUE(fs::exists(launcher / "versions" / version / (version + ".json")));
    EXPECT_NE(read_text(launcher / "launcher_profiles.json").find(version), std::string::npos);
}

}  // namespace
}  // namespace tamsel::e2e
