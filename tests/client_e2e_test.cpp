// The client command run as a process against the offline mirror.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <filesystem>
#include <map>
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

// EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL, and
// returns the length without that NUL. Four input bytes give 4 * ((4 + 2) / 3) + 1 = 9 bytes of
// room and a return value of 8, of which two are padding, so six characters come back.
std::string base64_unpadded(const std::string& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()));
    // Cuts off the byte reserved for the NUL. Left in, it would be the last character and the loop
    // below would find no '=' to strip.
    out.resize(static_cast<size_t>(n));
    // The emptiness check comes first because back() on an empty string is undefined, which is the
    // case for empty input.
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    return out;
}

// Base document wins; manifests only add members it lacks, recursing into objects.
void merge_missing(Json& target, const Json& manifest) {
    // With target {"a":1,"b":{"x":1}} and manifest {"a":2,"b":{"y":2},"c":3} the target becomes
    // {"a":1,"b":{"x":1,"y":2},"c":3}. An array, or a member whose two values are not both
    // objects, stays as the target has it.
    for (const auto& [key, value] : manifest.items()) {
        auto existing = target.find(key);
        if (existing == target.end()) {
            // An ordered_json appends a new key at the end, so the member order depends on the
            // order of the merges. That counts here, as the result is compared as text. The
            // insertion may also move the stored members, so "existing" must not be used after it.
            target[key] = value;
        } else if (existing->is_object() && value.is_object()) {
            merge_missing(*existing, value);
        }
    }
}

// A real-shaped profile list as the official launcher writes it.
const char* kLauncherProfiles = R"({
  "profiles" : {
    "c1b5a7e0f0a84c1d9bd0e0d0a7d5b6a1" : {
      "created" : "1970-01-02T00:00:00.000Z",
      "icon" : "Grass",
      "lastUsed" : "2024-11-03T17:44:12.512Z",
      "lastVersionId" : "latest-release",
      "name" : "",
      "type" : "latest-release"
    },
    "modded" : {
      "created" : "2023-05-01T08:00:00.000Z",
      "gameDir" : "/home/player/instances/modded",
      "icon" : "Furnace",
      "javaArgs" : "-Xmx4G -XX:+UseG1GC",
      "lastUsed" : "2024-10-01T10:00:00.000Z",
      "lastVersionId" : "1.12.2",
      "name" : "Modded \u00e9t\u00e9 \"quoted\"",
      "resolution" : { "height" : 720, "width" : 1280 },
      "type" : "custom"
    }
  },
  "settings" : {
    "crashAssistance" : true,
    "enableAdvanced" : false,
    "enableAnalytics" : true,
    "enableHistorical" : false,
    "enableReleases" : true,
    "enableSnapshots" : false,
    "keepLauncherOpen" : false,
    "profileSorting" : "ByLastPlayed",
    "showGameLog" : false,
    "showMenu" : false,
    "soundOn" : false
  },
  "version" : 3
})";

// Runs the client command and works out what it should have written from the same mirror
// documents, so the tests hold no copies of whole descriptions. googletest builds a new fixture
// object for each test, which gives every test its own temporary directory.
class ClientInstall : public SharedMirrorTest {
  protected:
    // Takes the arguments by value because the subcommand is put in front of them; tests pass just
    // the options. The working directory matters to a test that gives a relative launcher path.
    RunResult client(std::vector<std::string> args, const fs::path& cwd = {}) {
        args.insert(args.begin(), "client");
        return run_installer(args, mirror().env(), cwd);
    }

    static Json fetch_json(const std::string& path) { return Json::parse(mirror().fetch(path)); }
    // Drops as many characters as the base URL has without comparing them, so the URL must be one
    // that the mirror itself serves.
    static std::string path_of(const std::string& url) {
        return url.substr(mirror().base_url().size());
    }

    // The vanilla description computed from the mirror's documents.
    static std::string expected_vanilla(const std::string& id) {
        // The manifests are merged in the order the details list them. As a merge only fills gaps,
        // the base document beats every manifest and an earlier manifest beats a later one.
        Json base = fetch_json("/mc-versions/version/manifest/" + id + ".json");
        Json details = fetch_json("/mc-versions/version/" + id + ".json");
        for (const auto& manifest : details.at("manifests")) {
            Json document = fetch_json(path_of(manifest.at("url").get<std::string>()));
            if (document.is_object())
                merge_missing(base, document);
        }
        // Set after the merges, so it replaces whatever id they left. Assigning to an existing key
        // keeps its position, and the two-space indent of the dump is part of the expected bytes.
        base["id"] = id + "-vanilla";
        return base.dump(2);
    }

    // Picks the name under which the loader service is asked for a game version: the plain id when
    // client and server share mappings, otherwise the id with "-client", so "x" becomes
    // "x-client".
    static std::string game_version_id(const std::string& id) {
        Json details = fetch_json("/mc-versions/version/" + id + ".json");
        return details.at("sharedMappings").get<bool>() ? id : id + "-client";
    }

    // The loader description: the service's profile with the project's intermediary.
    static std::string expected_loader(const std::string& word, const std::string& id,
                                       const std::string& loader_version) {
        Json profile = fetch_json("/meta/v3/versions/" + word + "-loader/" + game_version_id(id) +
                                  "/" + loader_version + "/profile/json");
        // Any word other than "fabric" selects the Quilt library, so a third loader type would
        // need its own case here.
        const std::string upstream =
            word == "fabric" ? "net.fabricmc:intermediary" : "org.quiltmc:hashed";
        int rewritten = 0;
        for (auto& library : profile.at("libraries")) {
            std::string name = library.at("name").get<std::string>();
            // rfind with position 0 can match at the very start alone, which makes this a "starts
            // with" test that does not search the rest of the name.
            if (name.rfind(upstream, 0) != 0)
                continue;
            // Only the group and artifact change; what follows them is carried over.
            // "net.fabricmc:intermediary:1.8.9" becomes "net.tamselmc:varnel-intermediary:1.8.9".
            library["name"] = "net.tamselmc:varnel-intermediary" + name.substr(upstream.size());
            library["url"] = mirror().base_url() + "/maven/releases";
            ++rewritten;
        }
        // Guards the expectation itself: with no match the plain upstream profile would be taken
        // as correct, and with two the library would be listed twice.
        EXPECT_EQ(rewritten, 1);
        return profile.dump(2);
    }

    // Checks both version directories hold exactly the jar and the expected description.
    static void expect_installed(const fs::path& launcher, const std::string& word,
                                 const std::string& id, const std::string& loader_version) {
        // For "fabric", "1.8.9" and "0.16.10" the names are "1.8.9-vanilla" and
        // "fabric-loader-0.16.10-1.8.9-tamsel". Each is used for the directory and for both files
        // in it.
        const std::string vanilla = id + "-vanilla";
        const std::string loader = word + "-loader-" + loader_version + "-" + id + "-tamsel";
        const fs::path versions = launcher / "versions";
        // Whole maps are compared, so a leftover entry fails as surely as a missing one. Tests
        // that plant stale files beforehand rely on this to show that they are gone.
        EXPECT_EQ(snapshot(versions / vanilla),
                  (std::map<std::string, std::string>{{vanilla + ".jar", ""},
                                                      {vanilla + ".json", expected_vanilla(id)}}));
        EXPECT_EQ(snapshot(versions / loader),
                  (std::map<std::string, std::string>{
                      {loader + ".jar", ""},
                      {loader + ".json", expected_loader(word, id, loader_version)}}));
    }

    // Treats the first entry of the service's list as the latest. The tests use it where they pass
    // no --loader-version, so it has to agree with the default the installer picks. An empty list
    // throws.
    static std::string latest_loader(const std::string& word) {
        return fetch_json("/meta/v3/versions/" + word + "-loader")
            .at(0)
            .at("version")
            .get<std::string>();
    }

    TempDir temp;
};

class EveryEra : public ClientInstall, public ::testing::WithParamInterface<const char*> {};

// Default loader and profile on, into a launcher directory that has a profile list.
TEST_P(EveryEra, InstallsBothVersionsAndAProfile) {
    const std::string id = GetParam();
    const fs::path launcher = temp.path() / "launcher";
    fs::create_directory(launcher);
    write_text(launcher / "launcher_profiles.json", R"({"profiles":{}})");

    // Neither the loader type nor its version is given, so the checks below also pin both
    // defaults.
    RunResult run = client({"-m", id, "-d", launcher.string()});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(run.err.find("Installation complete!"), std::string::npos) << run.err;

    const std::string loader_version = latest_loader("fabric");
    expect_installed(launcher, "fabric", id, loader_version);
    Json profiles = Json::parse(read_text(launcher / "launcher_profiles.json")).at("profiles");
    // Has to be fatal, because begin() is dereferenced next and an empty object has nothing there.
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles.begin().key(), "Tamsel (Fabric) " + id);
    EXPECT_EQ(profiles.begin()->at("lastVersionId"),
              "fabric-loader-" + loader_version + "-" + id + "-tamsel");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EveryEra,
                         ::testing::Values("b1.7.3", "1.2.5", "1.5.2", "1.8.9", "1.12.2", "1.14.4",
                                           "1.19.2", "13w16a-04192037",
                                           "1.19_deep_dark_experimental_snapshot-1"),
                         [](const ::testing::TestParamInfo<const char*>& test) {
                             // googletest accepts only letters, digits and underscores in these
                             // names, and they must differ from one another. "b1.7.3" becomes
                             // "b1_7_3", and "13w16a-04192037" becomes "13w16a_04192037".
                             std::string name = test.param;
                             for (char& c : name) {
                                 // The cast is needed because std::isalnum is undefined for a
                                 // negative char.
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             }
                             return name;
                         });

TEST_F(ClientInstall, KeepsEverythingElseOfARealLauncherDirectory) {
    const fs::path launcher = temp.path() / ".minecraft";
    // A version directory whose name is a prefix of "1.8.9-vanilla". It belongs to the launcher
    // and must survive the install untouched.
    fs::create_directories(launcher / "versions" / "1.8.9");
    write_text(launcher / "versions" / "1.8.9" / "1.8.9.json", "{}");
    // An earlier vanilla directory with a subdirectory and a foreign file. expect_installed fails
    // if either the file or the old contents were merged into the new version instead of replaced.
    fs::create_directories(launcher / "versions" / "1.8.9-vanilla" / "natives");
    write_text(launcher / "versions" / "1.8.9-vanilla" / "stale.txt", "old");
    write_text(launcher / "options.txt", "fov:0.0\n");
    write_text(launcher / "launcher_profiles.json", kLauncherProfiles);

    RunResult run = client({"-m", "1.8.9", "--loader-version", "0.16.10", "-d", launcher.string()});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    expect_installed(launcher, "fabric", "1.8.9", "0.16.10");
    EXPECT_EQ(read_text(launcher / "versions" / "1.8.9" / "1.8.9.json"), "{}");
    EXPECT_EQ(read_text(launcher / "options.txt"), "fov:0.0\n");

    const std::string text = read_text(launcher / "launcher_profiles.json");
    // The list planted above spans many lines, so this shows that the file was written anew in
    // compact form. A line break inside a JSON string is escaped and could not be mistaken for
    // layout.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    Json document = Json::parse(text);
    Json& profiles = document.at("profiles");
    ASSERT_TRUE(profiles.contains("Tamsel (Fabric) 1.8.9"));
    // ordered_json keeps the order of the file, so the last key is the profile added last.
    EXPECT_EQ(std::prev(profiles.end()).key(), "Tamsel (Fabric) 1.8.9");
    const Json profile = profiles.at("Tamsel (Fabric) 1.8.9");
    EXPECT_EQ(profile.at("lastVersionId"), "fabric-loader-0.16.10-1.8.9-tamsel");
    // The expected icon is encoded from the image in the source tree, so this test holds no copy
    // of the encoded text.
    EXPECT_EQ(profile.at("icon"),
              "data:image/png;base64," +
                  base64_unpadded(read_text(fs::path(TAMSEL_SOURCE_DIR) / "resources/tamsel.png")));
    profiles.erase("Tamsel (Fabric) 1.8.9");
    // Order-sensitive: the rest is the original document member for member.
    EXPECT_EQ(document.dump(), Json::parse(kLauncherProfiles).dump());
}

TEST_F(ClientInstall, WithoutProfileNeedsNoProfileList) {
    const fs::path launcher = temp.path() / "launcher";
    fs::create_directory(launcher);
    RunResult run = client({"-m", "b1.7.3", "--loader-type", "quilt", "--loader-version", "0.28.0",
                            "-d", launcher.string(), "--generate-profile", "false"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    expect_installed(launcher, "quilt", "b1.7.3", "0.28.0");
    EXPECT_FALSE(fs::exists(launcher / "launcher_profiles.json"));

    const std::string canonical = shown_path(fs::canonical(launcher));
    // Where the search for the next message starts. Moving it past each match makes the loop check
    // the order of the messages as well as their presence, while other output may stand between
    // them.
    size_t at = 0;
    // The first element is already a std::string, so the literals are wrapped too; a braced list
    // in a range-for needs one common type.
    for (const std::string& message :
         {"Installing Minecraft client at " + canonical, std::string("Fetching launch jsons.."),
          std::string("Setting up destination.."), std::string("Creating files.."),
          std::string("Installation complete!")}) {
        size_t found = run.err.find(message, at);
        // Stops the test at the first missing message, as adding to npos below would wrap round to
        // a meaningless start.
        ASSERT_NE(found, std::string::npos) << message << "\n" << run.err;
        at = found + message.size();
    }
}

// A new directory is created and installed into; the profile step then fails because the
// launcher has never written its profile list, and creates none.
TEST_F(ClientInstall, NewDirectoryGetsVersionsButNoProfileList) {
    const fs::path launcher = temp.path() / "new" / "nested" / ".minecraft";
    RunResult run = client({"-m", "1.19.2", "--loader-version", "0.16.9", "-d", launcher.string()});
    EXPECT_EQ(run.exit_status, 1);
    const std::string expected =
        std::string(kFailurePrefix) + "Failed to read launcher_profiles.json\n";
    // Protects the subtraction below: both sizes are unsigned, so output shorter than the expected
    // ending would wrap to a huge offset and substr would throw.
    ASSERT_GE(run.err.size(), expected.size());
    EXPECT_EQ(run.err.substr(run.err.size() - expected.size()), expected) << run.err;
    expect_installed(launcher, "fabric", "1.19.2", "0.16.9");
    EXPECT_FALSE(fs::exists(launcher / "launcher_profiles.json"));
}

TEST_F(ClientInstall, RelativePathAndSymbolicLinkAreUsedCanonically) {
    // The temporary directory may itself be reached through a link. Resolving it first lets the
    // paths below be compared with the canonical ones the installer prints.
    const fs::path base = fs::canonical(temp.path());
    RunResult relative = client({"-m", "1.8.9", "--loader-version", "0.16.10", "-d", "rel/mc",
                                 "--generate-profile", "false"},
                                base);
    ASSERT_EQ(relative.exit_status, 0) << relative.err;
    EXPECT_NE(relative.err.find("Installing Minecraft client at " + shown_path(base / "rel/mc")),
              std::string::npos)
        << relative.err;
    expect_installed(base / "rel/mc", "fabric", "1.8.9", "0.16.10");

    // Skipping returns from the test at this point, so the relative path above is still checked on
    // Windows, although the test is reported as skipped.
    if (installer_is_windows())
        GTEST_SKIP() << "Wine shows a Unix directory link as a plain directory";
    fs::create_directory(base / "real");
    // The target "real" is relative and is resolved from the directory that holds the link, not
    // from the working directory of the test.
    fs::create_directory_symlink("real", base / "link");
    // Needed by the second run, which leaves profile generation on; the first run turned it off
    // and so did without a list.
    write_text(base / "real" / "launcher_profiles.json", R"({"profiles":{}})");
    RunResult linked =
        client({"-m", "1.8.9", "--loader-version", "0.16.10", "-d", (base / "link").string()});
    ASSERT_EQ(linked.exit_status, 0) << linked.err;
    EXPECT_NE(linked.err.find("Installing Minecraft client at " + (base / "real").string()),
              std::string::npos)
        << linked.err;
    // The install must go through the link and leave it in place, not put a directory where it
    // was.
    EXPECT_TRUE(fs::is_symlink(base / "link"));
    expect_installed(base / "real", "fabric", "1.8.9", "0.16.10");
    EXPECT_TRUE(Json::parse(read_text(base / "real" / "launcher_profiles.json"))
                    .at("profiles")
                    .contains("Tamsel (Fabric) 1.8.9"));
}

TEST_F(ClientInstall, SecondLoaderVersionRetargetsTheSameProfile) {
    const fs::path launcher = temp.path() / "launcher";
    fs::create_directory(launcher);
    write_text(launcher / "launcher_profiles.json", kLauncherProfiles);
    const fs::path profiles_file = launcher / "launcher_profiles.json";

    RunResult first =
        client({"-m", "1.12.2", "--loader-version", "0.16.9", "-d", launcher.string()});
    ASSERT_EQ(first.exit_status, 0) << first.err;
    Json before = Json::parse(read_text(profiles_file));
    RunResult second =
        client({"-m", "1.12.2", "--loader-version", "0.16.10", "-d", launcher.string()});
    ASSERT_EQ(second.exit_status, 0) << second.err;
    Json after = Json::parse(read_text(profiles_file));

    const Json& old_profile = before.at("profiles").at("Tamsel (Fabric) 1.12.2");
    const Json& new_profile = after.at("profiles").at("Tamsel (Fabric) 1.12.2");
    // The two profiles of the planted list plus one shared by both installs; a second entry for
    // the new loader version would make four.
    EXPECT_EQ(after.at("profiles").size(), 3u);
    EXPECT_EQ(new_profile.at("lastVersionId"), "fabric-loader-0.16.10-1.12.2-tamsel");
    // Putting the old version id into a copy of the new profile and comparing the text proves that
    // no other member changed. The assignment keeps the key's position, so a changed member order
    // would still show.
    Json unchanged = new_profile;
    unchanged["lastVersionId"] = old_profile.at("lastVersionId");
    EXPECT_EQ(unchanged.dump(), old_profile.dump());  // created, lastUsed, icon, order
    // The first loader's directory must outlive the second install, which writes one beside it
    // under another name.
    expect_installed(launcher, "fabric", "1.12.2", "0.16.9");
    expect_installed(launcher, "fabric", "1.12.2", "0.16.10");
}

TEST_F(ClientInstall, BothLoadersGetAProfileEach) {
    const fs::path launcher = temp.path() / "launcher";
    fs::create_directory(launcher);
    write_text(launcher / "launcher_profiles.json", R"({"profiles":{}})");
    ASSERT_EQ(client({"-m", "1.14.4", "-d", launcher.string()}).exit_status, 0);
    // The type is given in capitals on purpose: it must be accepted, and the directory and profile
    // names must still come out in their usual spelling.
    RunResult quilt = client({"-m", "1.14.4", "--loader-type", "QUILT", "-d", launcher.string()});
    ASSERT_EQ(quilt.exit_status, 0) << quilt.err;

    Json profiles = Json::parse(read_text(launcher / "launcher_profiles.json")).at("profiles");
    std::vector<std::string> keys;
    for (const auto& [key, value] : profiles.items())
        keys.push_back(key);
    // The keys come in file order, so this also checks that the second install appends its profile
    // after the first.
    EXPECT_EQ(keys, (std::vector<std::string>{"Tamsel (Fabric) 1.14.4", "Tamsel (Quilt) 1.14.4"}));
    EXPECT_EQ(profiles.at("Tamsel (Quilt) 1.14.4").at("lastVersionId"),
              "quilt-loader-" + latest_loader("quilt") + "-1.14.4-tamsel");
    expect_installed(launcher, "fabric", "1.14.4", latest_loader("fabric"));
    expect_installed(launcher, "quilt", "1.14.4", latest_loader("quilt"));
}

// A failing fetch of either description ends the run before anything on disk changes.
TEST_F(ClientInstall, FailedFetchChangesNothing) {
    const fs::path launcher = temp.path() / "launcher";
    fs::create_directories(launcher / "versions" / "1.8.9-vanilla");
    write_text(launcher / "versions" / "1.8.9-vanilla" / "1.8.9-vanilla.json", "old");
    fs::create_directories(launcher / "versions" / "fabric-loader-0.16.10-1.8.9-tamsel");
    write_text(launcher / "launcher_profiles.json", kLauncherProfiles);
    // Taken of the whole temporary directory, so a file left beside the launcher directory would
    // show up as well. Each round must restore nothing, as both compare with this one state.
    const auto before = snapshot(temp.path());

    for (const std::string& path : {
             // This path uses the plain id, which fits as long as the details of 1.8.9 report
             // shared mappings; otherwise the name would end in "-client" and the fault would not
             // be hit.
             std::string("/meta/v3/versions/fabric-loader/1.8.9/0.16.10/profile/json"),
             std::string("/mc-versions/version/manifest/1.8.9.json"),
         }) {
        SCOPED_TRACE(path);
        // Removes the fault of the round before, so that the second run can fail only through its
        // own path.
        mirror().clear_faults();
        mirror().set_fault(path, 500, "internal error");
        RunResult run =
            client({"-m", "1.8.9", "--loader-version", "0.16.10", "-d", launcher.string()});
        EXPECT_EQ(run.exit_status, 1) << run.err;
        EXPECT_NE(run.err.find(kFailurePrefix), std::string::npos) << run.err;
        EXPECT_EQ(snapshot(temp.path()), before);
    }
}

// Version details that do not decode end the install before anything is removed or written.
TEST_F(ClientInstall, UndecodableDetailsChangeNothing) {
    const fs::path launcher = temp.path() / "launcher";
    fs::create_directories(launcher / "versions" / "1.8.9-vanilla");
    write_text(launcher / "versions" / "1.8.9-vanilla" / "1.8.9-vanilla.json", "old");
    write_text(launcher / "launcher_profiles.json", R"({"profiles":{}})");
    const auto before = snapshot(temp.path());
    // The reply has status 200 and is valid JSON, but "manifests" is a number where a list
    // belongs. This exercises the decoding of the document, not the handling of a failed request.
    mirror().set_fault("/mc-versions/version/1.8.9.json", 200, R"({"manifests": 5})");
    RunResult run = client({"-m", "1.8.9", "-d", launcher.string()});
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_NE(run.err.find(std::string(kFailurePrefix) + "HTTP error"), std::string::npos)
        << run.err;
    EXPECT_EQ(snapshot(temp.path()), before);
}

// Remote names that would leave "versions" are refused before anything is written or removed.
TEST_F(ClientInstall, UnsafeRemoteNamesAreRefused) {
    // The real listings are taken and extended, so the unsafe names are ones the service offers. A
    // run then has to be refused for the name itself and not for asking for an unknown version.
    Json manifest = fetch_json("/mc-versions/version_manifest.json");
    Json intermediary = fetch_json("/meta/v3/versions/intermediary");
    Json fabric = fetch_json("/meta/v3/versions/fabric-loader");
    // Iterates over a copy, because push_back on the array being walked could move its elements
    // and invalidate the loop's iterators.
    for (const auto& version : Json(manifest.at("versions"))) {
        if (version.at("id") != "1.8.9")
            continue;
        Json escaping = version;
        escaping["id"] = "../x";
        manifest.at("versions").push_back(escaping);
    }
    // Gives the escaping game version an intermediary entry as well, so that the lack of one
    // cannot be what ends the run.
    intermediary.push_back(Json{{"version", "../x"},
                                {"stable", true},
                                {"maven", "net.tamselmc:varnel-intermediary:../x"},
                                {"versionNoSide", "../x"}});
    // A copy of a real entry with just the version changed. It is appended, so the first entry,
    // which stands for the latest loader, stays the same.
    Json dots = fabric.at(0);
    dots["version"] = "../../bait";
    fabric.push_back(dots);
    mirror().set_fault("/mc-versions/version_manifest.json", 200, manifest.dump());
    mirror().set_fault("/meta/v3/versions/intermediary", 200, intermediary.dump());
    mirror().set_fault("/meta/v3/versions/fabric-loader", 200, fabric.dump());

    // Bait that "versions/../x-vanilla" and a loader directory named with ".." would hit.
    const fs::path launcher = temp.path() / "launcher";
    fs::create_directories(launcher / "versions");
    // "launcher/versions/../x-vanilla" resolves to this directory, so an install that followed the
    // name would replace it and lose keep.txt.
    fs::create_directories(launcher / "x-vanilla");
    write_text(launcher / "x-vanilla" / "keep.txt", "keep");
    write_text(launcher / "launcher_profiles.json", R"({"profiles":{}})");
    const auto before = snapshot(temp.path());

    // An unsafe game version, an unsafe loader version, and the unsafe game version again with a
    // launcher directory that does not exist yet.
    const std::vector<std::vector<std::string>> runs = {
        {"-m", "../x", "--loader-version", "0.16.10", "-d", launcher.string()},
        {"-m", "1.8.9", "--loader-version", "../../bait", "-d", launcher.string()},
        {"-m", "../x", "--loader-version", "0.16.10", "-d", (temp.path() / "absent").string()},
    };
    for (const auto& args : runs) {
        // Relies on every run being three option and value pairs, which puts the values at the odd
        // indexes.
        SCOPED_TRACE(args[1] + " " + args[3] + " " + args[5]);
        // Clears the log so that the check at the end of the loop sees the requests of this run
        // alone.
        mirror().reset_requests();
        RunResult run = client(args);
        EXPECT_EQ(run.exit_status, 1) << run.err;
        EXPECT_NE(run.err.find(kFailurePrefix), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("Refusing unsafe"), std::string::npos) << run.err;
        EXPECT_EQ(snapshot(temp.path()), before);
        // The refusal must come before the loader profile is requested, so an unsafe name does not
        // get as far as being used in that path.
        for (const auto& request : mirror().requests()) {
            EXPECT_EQ(request.find("/profile/json"), std::string::npos) << request;
        }
    }
}

}  // namespace
}  // namespace tamsel::e2e
