// How the installing commands fetch: every URL once per run, failures reported in the order
// the installers describe even when the fetches overlap, and results that do not depend on
// which transfer finishes first.
#include <gtest/gtest.h>

#include <algorithm>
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
using tamsel::testing::TempDir;
using tamsel::testing::write_text;

class FetchPlan : public SharedMirrorTest {
  protected:
    // The command with its directory option pointing into the test's temp directory.
    RunResult run(std::vector<std::string> args, const std::string& subdirectory) {
        args.insert(args.begin() + 1, {"-d", (temp_.path() / subdirectory).string()});
        return run_installer(args, mirror().env());
    }
    std::string url(const std::string& path) const { return mirror().base_url() + path; }

    TempDir temp_;
};

struct Command {
    std::string name;
    std::vector<std::string> args;
};

const Command kCommands[] = {
    {"client", {"client", "-m", "1.19.2"}},
    {"client separate mappings", {"client", "-m", "1.8.9", "--loader-type", "quilt"}},
    {"mmc zip", {"mmc", "-m", "1.19.2"}},
    {"mmc directory", {"mmc", "-m", "1.8.9", "--generate-zip", "false"}},
    {"server", {"server", "-m", "1.19.2"}},
    {"server with jar", {"server", "-m", "1.8.9", "--download-minecraft"}},
    {"server run", {"server", "-m", "1.8.9", "--loader-type", "quilt", "run"}},
};

// The documents are shared between dispatch and the installer, and between the steps of one
// installer (the version details feed the game version id, the launch description, the LWJGL
// version and the server jar).
TEST_F(FetchPlan, EveryUrlIsRequestedOncePerRun) {
    for (const Command& c : kCommands) {
        SCOPED_TRACE(c.name);
        // Wine has no Windows JVM to run the server with.
        if (installer_is_windows() && c.args.back() == "run")
            continue;
        std::string directory = c.name;
        std::replace(directory.begin(), directory.end(), ' ', '-');
        if (c.args[0] == "client") {
            fs::create_directories(temp_.path() / directory);
            write_text(temp_.path() / directory / "launcher_profiles.json", R"({"profiles":{}})");
        }
        mirror().reset_requests();
        RunResult result = run(c.args, directory);
        ASSERT_EQ(result.exit_status, 0) << result.err;
        std::map<std::string, int> counts;
        for (const std::string& path : mirror().requests())
            ++counts[path];
        EXPECT_GT(counts.size(), 4u);
        for (const auto& [path, count] : counts)
            EXPECT_EQ(count, 1) << path;
    }
}

struct TwoFaults {
    std::string name;
    std::vector<std::string> args;
    std::string reported;  // fails, answering late: the installer needs it first
    std::string other;     // fails at once, at the same time, but comes later in the order
};

// Two fetches that overlap fail; the one the installer needs first answers late, so the
// other failure arrives first. The first in the installer's order is reported.
TEST_F(FetchPlan, FailureOrderHoldsWhenTwoFetchesFail) {
    auto path_of = [&](const std::string& full) { return full.substr(mirror().base_url().size()); };
    Json details = Json::parse(mirror().fetch("/mc-versions/version/1.19.2.json"));
    const std::string first_manifest = path_of(details["manifests"][0]["url"].get<std::string>());
    Json details_189 = Json::parse(mirror().fetch("/mc-versions/version/1.8.9.json"));
    const std::string server_jar =
        path_of(details_189["downloads"]["server"]["url"].get<std::string>());
    const std::string profile = "/meta/v3/versions/fabric-loader/1.19.2/0.17.0-beta.1/profile/json";
    const TwoFaults cases[] = {
        {"dispatch: game manifest before the loader lists",
         {"client", "-m", "1.19.2"},
         "/mc-versions/version_manifest.json",
         "/meta/v3/versions/fabric-loader"},
        {"client: base document before the version details",
         {"client", "-m", "1.19.2"},
         "/mc-versions/version/manifest/1.19.2.json",
         "/mc-versions/version/1.19.2.json"},
        {"client: launch manifest before the loader profile",
         {"client", "-m", "1.19.2"},
         first_manifest,
         profile},
        {"mmc: launch manifest before the loader profile",
         {"mmc", "-m", "1.19.2"},
         first_manifest,
         profile},
        {"mmc: base document before the loader profile",
         {"mmc", "-m", "1.19.2"},
         "/mc-versions/version/manifest/1.19.2.json",
         profile},
        {"server: server profile before the server jar",
         {"server", "-m", "1.8.9", "--download-minecraft"},
         "/meta/v3/versions/fabric-loader/1.8.9/0.17.0-beta.1/server/json",
         server_jar},
        {"server: libraries before the server jar",
         {"server", "-m", "1.8.9", "--download-minecraft"},
         "/fabric-maven/net/fabricmc/fabric-loader/0.17.0-beta.1/fabric-loader-0.17.0-beta.1.jar",
         server_jar},
    };
    for (const TwoFaults& c : cases) {
        SCOPED_TRACE(c.name);
        mirror().clear_faults();
        mirror().set_fault(c.reported, 500, "first");
        mirror().set_delay(c.reported, 300);
        mirror().set_fault(c.other, 502, "second");
        RunResult result = run(c.args, "two-faults");
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_NE(result.err.find(kFailurePrefix), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("url " + url(c.reported) + ": status 500"), std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find("status 502"), std::string::npos) << result.err;
    }
}

// The server jar goes out beside the server profile, but replaces server.jar only at its
// own step: an installation that fails before then leaves the old one, and no temporary file.
TEST_F(FetchPlan, EarlyServerJarReplacesNothingWhenTheInstallationFailsFirst) {
    const fs::path directory = temp_.path() / "server";
    fs::create_directories(directory);
    write_text(directory / "server.jar", "keep me");
    // The library fails late, after the server jar has arrived.
    const std::string loader =
        "/fabric-maven/net/fabricmc/fabric-loader/0.17.0-beta.1/fabric-loader-0.17.0-beta.1.jar";
    mirror().set_fault(loader, 500, "down");
    mirror().set_delay(loader, 300);
    RunResult result = run({"server", "-m", "1.8.9", "--download-minecraft"}, "server");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find("Failed to download libraries"), std::string::npos) << result.err;
    EXPECT_EQ(tamsel::testing::read_text(directory / "server.jar"), "keep me");
    for (const auto& entry : fs::directory_iterator(directory))
        EXPECT_TRUE(entry.path().filename() == "server.jar" || entry.is_directory())
            << entry.path();
}

// The launch jar's manifest text, continuation lines joined.
std::map<std::string, std::string> jar_manifest(const fs::path& jar) {
    RunResult unzip = run_program("unzip", {"-p", jar.string(), "META-INF/MANIFEST.MF"});
    EXPECT_EQ(unzip.exit_status, 0) << unzip.err;
    std::string text;
    for (std::size_t i = 0; i < unzip.out.size(); ++i) {
        if (unzip.out.compare(i, 3, "\r\n ") == 0) {
            i += 2;
            continue;
        }
        text += unzip.out[i];
    }
    std::map<std::string, std::string> attributes;
    for (const std::string& line : lines_of(text)) {
        std::string clean = line;
        while (!clean.empty() && clean.back() == '\r')
            clean.pop_back();
        auto colon = clean.find(": ");
        if (colon != std::string::npos)
            attributes[clean.substr(0, colon)] = clean.substr(colon + 2);
    }
    return attributes;
}

std::string artifact_path(const std::string& coordinate) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = coordinate.find(':', start);
        parts.push_back(coordinate.substr(start, colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    std::string group = parts[0];
    std::replace(group.begin(), group.end(), '.', '/');
    return group + "/" + parts[1] + "/" + parts[2] + "/" + parts[1] + "-" + parts[2] + ".jar";
}

std::size_t jars_below(const fs::path& directory) {
    std::size_t count = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(directory, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == ".jar")
            ++count;
    }
    return count;
}

// The first library of the profile is held back until every other one is stored; the class
// path still lists the libraries in the profile's order.
TEST_F(FetchPlan, ClassPathKeepsTheProfileOrderWhenTheFirstLibraryFinishesLast) {
    const std::string profile_path = "/meta/v3/versions/fabric-loader/1.19.2/0.16.10/server/json";
    Json profile = Json::parse(mirror().fetch(profile_path));
    std::vector<std::string> expected;
    for (const Json& library : profile["libraries"]) {
        std::string name = library["name"].get<std::string>();
        // The installer points the upstream intermediary at the project's repository.
        if (name.starts_with("net.fabricmc:intermediary:"))
            name = "net.tamselmc:varnel-intermediary:" + name.substr(name.rfind(':') + 1);
        expected.push_back("libraries/" + artifact_path(name));
    }
    ASSERT_GT(expected.size(), 2u);
    const std::string first_path =
        "/maven/releases/" + expected.front().substr(std::string("libraries/").size());
    mirror().set_stalled(first_path);

    const fs::path directory = temp_.path() / "server";
    RunResult result;
    std::thread installer([&] {
        result = run({"server", "-m", "1.19.2", "--loader-version", "0.16.10"}, "server");
    });
    // Released once every other library is on disk (a generous bound keeps a broken
    // installer from hanging the test).
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (jars_below(directory / "libraries") < expected.size() - 1 &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mirror().clear_faults();
    installer.join();
    ASSERT_EQ(result.exit_status, 0) << result.err;

    std::string class_path = jar_manifest(directory / "fabric-server-launch.jar")["Class-Path"];
    std::vector<std::string> listed;
    for (std::size_t start = 0; start < class_path.size();) {
        std::size_t blank = class_path.find(' ', start);
        if (blank == std::string::npos)
            blank = class_path.size();
        listed.push_back(class_path.substr(start, blank - start));
        start = blank + 1;
    }
    EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace tamsel::e2e
