// The client command with the profile list of the launcher installed from the Microsoft Store,
// which reads launcher_profiles_microsoft_store.json instead of launcher_profiles.json.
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
using tamsel::testing::entry_names;
using tamsel::testing::read_text;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;

constexpr const char* kClassicFile = "launcher_profiles.json";
constexpr const char* kStoreFile = "launcher_profiles_microsoft_store.json";

// A real-shaped list as the Store launcher writes it.
const char* kStoreProfiles = R"({
  "profiles" : {
    "3f0e9d4c2b1a4e6f8d7c5b4a39281706" : {
      "created" : "1970-01-02T00:00:00.000Z",
      "icon" : "Grass",
      "lastUsed" : "2025-02-11T19:03:27.318Z",
      "lastVersionId" : "latest-release",
      "name" : "",
      "type" : "latest-release"
    }
  },
  "settings" : {
    "enableAdvanced" : false,
    "keepLauncherOpen" : false,
    "locale" : "de-DE",
    "profileSorting" : "ByLastPlayed",
    "showGameLog" : false
  },
  "version" : 3
})";

class StoreProfiles : public SharedMirrorTest {
  protected:
    // Runs the command to its end and hands back exit status and output. Both versions are always
    // pinned, so the expected ids below can be written out in full.
    RunResult client(const std::string& game, const std::string& loader_version) {
        return run_installer(
            {"client", "-m", game, "--loader-version", loader_version, "-d", launcher.string()},
            mirror().env());
    }
    // Reads the file anew on each call, so the result shows the state after the latest run.
    // Malformed JSON throws, which fails the test.
    Json list(const char* name) const { return Json::parse(read_text(launcher / name)); }

    // Must stay declared before `launcher`, whose initializer calls temp.path(). The launcher
    // directory itself is only a path here; each test creates it.
    TempDir temp;
    const fs::path launcher = temp.path() / "launcher";
};

TEST_F(StoreProfiles, OnlyTheStoreListIsUpdatedWhenItIsTheOnlyOne) {
    fs::create_directory(launcher);
    write_text(launcher / kStoreFile, kStoreProfiles);

    RunResult run = client("1.8.9", "0.16.10");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(run.err.find("Installation complete!"), std::string::npos) << run.err;

    // The whole directory is compared, so a newly created launcher_profiles.json would fail here.
    // The lock file is expected to remain after the run.
    EXPECT_EQ(entry_names(launcher),
              (std::vector<std::string>{".launcher_profiles_microsoft_store.json.lock", kStoreFile,
                                        "versions"}));
    Json document = list(kStoreFile);
    // A reference into `document`: the erase below therefore changes the document that is compared
    // afterwards.
    Json& profiles = document.at("profiles");
    ASSERT_EQ(profiles.size(), 2u);
    // ordered_json keeps members in file order, so the last key shows that the new profile was
    // appended after the existing one.
    EXPECT_EQ(std::prev(profiles.end()).key(), "Tamsel (Fabric) 1.8.9");
    EXPECT_EQ(profiles.at("Tamsel (Fabric) 1.8.9").at("lastVersionId"),
              "fabric-loader-0.16.10-1.8.9-tamsel");
    // With the added profile taken out again, everything else, settings and version included, must
    // equal the input. Both sides are parsed first, so whitespace does not count.
    profiles.erase("Tamsel (Fabric) 1.8.9");
    EXPECT_EQ(document, Json::parse(kStoreProfiles));
    EXPECT_EQ(document.dump(), Json::parse(kStoreProfiles).dump());  // member order too
}

// Both lists get the same profile; installing another loader version re-targets it in each.
TEST_F(StoreProfiles, BothListsGetTheProfileAndAreRetargetedTogether) {
    fs::create_directory(launcher);
    write_text(launcher / kClassicFile, R"({"profiles":{"mine":{"name":"mine"}},"version":3})");
    write_text(launcher / kStoreFile, kStoreProfiles);

    RunResult first = client("1.12.2", "0.16.9");
    ASSERT_EQ(first.exit_status, 0) << first.err;
    // A copy, not a reference: list() returns a temporary, and this value must outlive the second
    // run as the baseline.
    const Json added = list(kClassicFile).at("profiles").at("Tamsel (Fabric) 1.12.2");
    EXPECT_EQ(list(kStoreFile).at("profiles").at("Tamsel (Fabric) 1.12.2"), added);

    RunResult second = client("1.12.2", "0.16.10");
    ASSERT_EQ(second.exit_status, 0) << second.err;
    // Only lastVersionId may differ after the second run, going from loader 0.16.9 to 0.16.10; any
    // other changed member fails the comparison.
    Json retargeted = added;
    retargeted["lastVersionId"] = "fabric-loader-0.16.10-1.12.2-tamsel";
    for (const char* name : {kClassicFile, kStoreFile}) {
        SCOPED_TRACE(name);
        const Json profiles = list(name).at("profiles");
        // One profile from the start plus the installed one; a second entry added instead of
        // re-targeting would make three.
        EXPECT_EQ(profiles.size(), 2u);
        EXPECT_EQ(profiles.at("Tamsel (Fabric) 1.12.2"), retargeted);
    }
    EXPECT_TRUE(list(kClassicFile).at("profiles").contains("mine"));
}

// A broken Store list fails the run with its own name and leaves the good list as it was.
TEST_F(StoreProfiles, BrokenStoreListLeavesTheOtherUntouched) {
    fs::create_directory(launcher);
    const std::string classic = R"({"profiles":{}})";
    // Kept as text and compared byte for byte below, so even a rewrite with equal JSON but other
    // formatting is caught.
    write_text(launcher / kClassicFile, classic);
    write_text(launcher / kStoreFile, R"({"profiles":{)");

    RunResult run = client("1.8.9", "0.16.10");
    EXPECT_EQ(run.exit_status, 1) << run.err;
    const std::string expected = std::string(kFailurePrefix) +
                                 "Failed to parse launcher_profiles_microsoft_store.json json\n";
    // Guards the substr below: with shorter output the unsigned subtraction would wrap round and
    // substr would throw instead of showing the output.
    ASSERT_GE(run.err.size(), expected.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - expected.size()), expected) << run.err;
    EXPECT_EQ(read_text(launcher / kClassicFile), classic);
    EXPECT_EQ(read_text(launcher / kStoreFile), R"({"profiles":{)");
}

}  // namespace
}  // namespace tamsel::e2e
