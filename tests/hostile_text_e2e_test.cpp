// Remote text aimed at the terminal or at the log filter, served by the offline mirror: control
// characters in version ids and a loader version of 20,000 characters.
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
using tamsel::testing::TempDir;

// A game version id as a hostile manifest may name it, how listings and the failure line show
// it, and how it reads inside a log line (where a line feed starts an indented continuation).
struct HostileId {
    std::string id;
    std::string shown;
    std::string logged;
};

const HostileId kHostileIds[] = {
    // Sets the window title, rings the bell, turns the rest of the terminal red.
    {"1.16.5\x1b]0;PWNED\x07\x1b[31mRED", "1.16.5\\x1b]0;PWNED\\x07\\x1b[31mRED",
     "1.16.5\\x1b]0;PWNED\\x07\\x1b[31mRED"},
    // C1 CSI in UTF-8 clears the screen; a line feed would forge a line of its own.
    {"1.16.6\xC2\x9B"
     "2J\nFAKE",
     "1.16.6\\u{9b}2J\\x0aFAKE", "1.16.6\\u{9b}2J\n    FAKE"},
};

// The bytes of `text` that a terminal takes as controls, line feeds apart.
std::string controls_in(const std::string& text) {
    std::string found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        bool c1 = c == 0xC2 && i + 1 < text.size() &&
                  static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                  static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if ((c < 0x20 && c != '\n') || c == 0x7F || c1)
            found += text[i];
    }
    return found;
}

class HostileText : public SharedMirrorTest {
  protected:
    Json fetch_json(const std::string& path) { return Json::parse(mirror().fetch(path)); }

    RunResult installer(const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}) {
        return run_installer(args, with_env(mirror().env(), env));
    }

    // Adds every hostile id to the manifest (with the details of 1.8.9) and to the
    // intermediary list, after the real versions.
    void serve_hostile_game_versions() {
        Json manifest = fetch_json("/mc-versions/version_manifest.json");
        Json intermediary = fetch_json("/meta/v3/versions/intermediary");
        Json template_entry;
        for (const auto& version : manifest.at("versions"))
            if (version.at("id") == "1.8.9")
                template_entry = version;
        ASSERT_FALSE(template_entry.is_null());
        for (const HostileId& hostile : kHostileIds) {
            Json entry = template_entry;
            entry["id"] = hostile.id;
            manifest.at("versions").push_back(entry);
            intermediary.push_back(Json{{"version", hostile.id},
                                        {"stable", true},
                                        {"maven", "net.tamselmc:varnel-intermediary:" + hostile.id},
                                        {"versionNoSide", hostile.id}});
        }
        mirror().set_fault("/mc-versions/version_manifest.json", 200, manifest.dump());
        mirror().set_fault("/meta/v3/versions/intermediary", 200, intermediary.dump());
    }

    // Puts an entry with `version` first in the Fabric loader list, so it is the latest.
    void serve_latest_fabric_loader(const std::string& version) {
        Json fabric = fetch_json("/meta/v3/versions/fabric-loader");
        Json entry = fabric.at(0);
        entry["version"] = version;
        entry["versionNoSide"] = version;
        entry["maven"] = "net.fabricmc:fabric-loader:" + version;
        entry["stable"] = true;
        fabric.insert(fabric.begin(), entry);
        mirror().set_fault("/meta/v3/versions/fabric-loader", 200, fabric.dump());
    }
};

TEST_F(HostileText, ListingsShowControlCharactersEscaped) {
    RunResult plain_games = installer({"game-versions"});
    RunResult plain_loaders = installer({"loader-versions"});
    ASSERT_EQ(plain_games.exit_status, 0) << plain_games.err;
    ASSERT_EQ(plain_loaders.exit_status, 0) << plain_loaders.err;

    serve_hostile_game_versions();
    serve_latest_fabric_loader("0.16.11\x1b[2J\xC2\x85");
    // Ordinary ids keep their bytes and places; the hostile ones follow them, escaped.
    std::string games = plain_games.out.substr(0, plain_games.out.size() - 1);
    for (const HostileId& hostile : kHostileIds)
        games += hostile.shown + " ";
    games += "\n";
    RunResult hostile_games = installer({"game-versions"});
    EXPECT_EQ(hostile_games.exit_status, 0) << hostile_games.err;
    EXPECT_EQ(hostile_games.out, games);

    // The first line names the latest loader, the third line lists it first.
    std::vector<std::string> lines = lines_of(plain_loaders.out);
    ASSERT_EQ(lines.size(), 3u) << plain_loaders.out;
    const std::string shown = "0.16.11\\x1b[2J\\u{85}";
    std::string loaders = "Latest Fabric Loader version: " + shown + "\n" + lines[1] + "\n" +
                          shown + " " + lines[2] + "\n";
    RunResult hostile_loaders = installer({"loader-versions"});
    EXPECT_EQ(hostile_loaders.exit_status, 0) << hostile_loaders.err;
    EXPECT_EQ(hostile_loaders.out, loaders);
}

TEST_F(HostileText, LogLinesAndTheFailureLineShowControlCharactersEscaped) {
    serve_hostile_game_versions();
    for (const HostileId& hostile : kHostileIds) {
        SCOPED_TRACE(hostile.shown);
        TempDir temp;
        // The server logs the id before it fetches the (missing) launch profile for it.
        RunResult server =
            installer({"server", "-m", hostile.id, "-d", (temp.path() / "srv").string()});
        EXPECT_EQ(server.exit_status, 1) << server.err;
        EXPECT_NE(server.err.find("] Installing server for " + hostile.logged + " using Fabric"),
                  std::string::npos)
            << server.err;
        EXPECT_NE(server.err.find(kFailurePrefix), std::string::npos) << server.err;
        EXPECT_EQ(controls_in(server.err), "") << server.err;

        // The installers that name directories after the id refuse it, in one escaped line.
        for (std::string command : {"client", "mmc"}) {
            SCOPED_TRACE(command);
            RunResult run =
                installer({command, "-m", hostile.id, "-d", (temp.path() / command).string()});
            EXPECT_EQ(run.exit_status, 1) << run.err;
            const std::string failure = std::string(kFailurePrefix) +
                                        "Refusing unsafe game version id '" + hostile.shown +
                                        "': it must be a single path component\n";
            ASSERT_GE(run.err.size(), failure.size()) << run.err;
            EXPECT_EQ(run.err.substr(run.err.size() - failure.size()), failure);
            EXPECT_EQ(controls_in(run.err), "") << run.err;
            EXPECT_FALSE(fs::exists(temp.path() / command));
        }
    }
}

TEST_F(HostileText, MessageFilterSearchesAVeryLongLoaderVersion) {
    std::string version;
    while (version.size() < 20000)
        version += "1.";
    serve_latest_fabric_loader(version);
    TempDir temp;
    const fs::path directory = temp.path() / "srv";
    RunResult server = installer({"server", "-m", "1.8.9", "-d", directory.string()},
                                 {"TAMSEL_LOG=info/Loader ([0-9]|[.])+ to"});
    // The filter keeps the one line naming the loader; the banner and the rest do not match.
    // The profile of that version does not exist, so the installation then fails.
    EXPECT_EQ(server.exit_status, 1) << server.err.substr(0, 2000);
    std::vector<std::string> lines = lines_of(server.err);
    ASSERT_EQ(lines.size(), 2u) << server.err.substr(0, 2000);
    const std::string logged = "Installing server for 1.8.9 using Fabric Loader " + version +
                               " to " + shown_path(fs::canonical(directory));
    EXPECT_TRUE(lines[0].ends_with("] " + logged)) << lines[0].substr(0, 200);
    EXPECT_TRUE(lines[1].starts_with(kFailurePrefix)) << lines[1].substr(0, 200);
}

}  // namespace
}  // namespace tamsel::e2e
