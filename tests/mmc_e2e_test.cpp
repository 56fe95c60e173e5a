// The mmc (prism) command run as a process against the offline mirror.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/x11_display.h"
#include "support/zip_inspect.h"

namespace tamsel::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tamsel::testing::expect_valid_zip;
using tamsel::testing::read_clipboard;
using tamsel::testing::read_text;
using tamsel::testing::replace_all;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;
using tamsel::testing::Xvfb;
using tamsel::testing::zipinfo_listing;
using tamsel::testing::ZipListing;

// Marks the log lines of this one command. progress() looks for it anywhere in a line, so whatever
// the logger puts before it does not matter, but the two spaces after INFO do.
constexpr const char* kLogPrefix = "INFO  tamsel_installer::actions::mmc_pack] ";

// The expected instance of testdata/mmc/<name>, placeholders filled for this mirror.
std::map<std::string, std::string> expected_instance(const Mirror& mirror, const std::string& name,
                                                     const std::string& game_id) {
    Json base = Json::parse(mirror.fetch("/mc-versions/version/manifest/" + game_id + ".json"));
    const Json& client = base.at("downloads").at("client");
    std::map<std::string, std::string> files = snapshot(mirror_data_dir() / "mmc" / name);
    // Iterates by reference, so the placeholders are replaced in the map itself.
    for (auto& [path, content] : files) {
        content = replace_all(content, "@BASE@", mirror.base_url());
        content = replace_all(content, "@CLIENT_SHA1@", client.at("sha1").get<std::string>());
        // dump() writes the number as JSON has it, while the strings beside it are taken without
        // their quotes, which the template has to supply.
        content = replace_all(content, "@CLIENT_SIZE@", client.at("size").dump());
        content = replace_all(content, "@CLIENT_URL@", client.at("url").get<std::string>());
    }
    // The icon is compared with the one in the resources. It is added after the replacement, so
    // its bytes are taken as they are.
    files["tamsel.png"] = read_text(fs::path(TAMSEL_SOURCE_DIR) / "resources" / "tamsel.png");
    return files;
}

// Archive paths in the order the instance is written, taken from the expected component
// list (the loader library patches follow its components after the fourth).
std::vector<std::string> expected_entry_order(const std::map<std::string, std::string>& files) {
    std::vector<std::string> order{"instance.cfg", "tamsel.png", "patches/",
                                   "patches/net.fabricmc.intermediary.json",
                                   "patches/net.minecraft.json"};
    Json pack = Json::parse(files.at("mmc-pack.json"));
    // The first four components get no patch here: the game and the intermediary are already
    // listed above, and the other two have none in the instance. A pack of 13 components thus
    // gives 5 + 9 + 1 = 15 entries.
    for (size_t i = 4; i < pack["components"].size(); ++i)
        order.push_back("patches/" + pack["components"][i]["uid"].get<std::string>() + ".json");
    // The pack comes last, after all the patches it refers to.
    order.push_back("mmc-pack.json");
    return order;
}

// The archive unpacked by unzip: directories as "/" (without their final "/"), files by
// content, as snapshot() shows a directory.
std::map<std::string, std::string> unzip_all(const fs::path& archive) {
    // A map hides both the order of the entries and a name that occurs twice; expect_zip_layout()
    // is there to check these.
    std::map<std::string, std::string> files;
    for (const ZipListing& entry : zipinfo_listing(archive)) {
        if (entry.name.ends_with("/")) {
            // "patches/" becomes the key "patches" with the content "/", which lets an archive and
            // a directory be compared with the same expected map.
            files[entry.name.substr(0, entry.name.size() - 1)] = "/";
            continue;
        }
        // With -p unzip writes only the content of the entry to stdout, without messages, so the
        // output can be compared byte for byte.
        RunResult content = run_program("unzip", {"-p", archive.string(), entry.name});
        EXPECT_EQ(content.exit_status, 0) << content.err;
        files[entry.name] = content.out;
    }
    return files;
}

// Checks what the unpacked content does not show: permissions, compression method and order.
// Directories are 0755 and stored, files 0644 and deflated at the normal level, as zipinfo
// abbreviates them.
void expect_zip_layout(const fs::path& archive, const std::vector<std::string>& order) {
    std::vector<ZipListing> entries = zipinfo_listing(archive);
    std::vector<std::string> names;
    for (const ZipListing& entry : entries) {
        names.push_back(entry.name);
        bool directory = entry.name.ends_with("/");
        EXPECT_EQ(entry.mode, directory ? "drwxr-xr-x" : "-rw-r--r--") << entry.name;
        EXPECT_EQ(entry.method, directory ? "stor" : "defN") << entry.name;
    }
    // Compares whole lists, so a missing, additional, repeated or misplaced entry fails alike.
    EXPECT_EQ(names, order);
}

// The progress messages of the command, in the order logged.
std::vector<std::string> progress(const std::string& err) {
    std::vector<std::string> messages;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        // Lines of other modules are dropped, and of a matching line only the text after the
        // prefix is kept, so "... mmc_pack] Done! x" gives "Done! x". With no matching line the
        // result is empty, so a caller of back() needs a run that has logged at least one message.
        auto at = line.find(kLogPrefix);
        if (at != std::string::npos)
            messages.push_back(line.substr(at + std::string(kLogPrefix).size()));
    }
    return messages;
}

class MmcE2e : public SharedMirrorTest {
  protected:
    static RunResult run(const std::vector<std::string>& args, const fs::path& cwd,
                         const std::vector<std::string>& env = {}) {
        // The given variables are combined with those that point the installer at the mirror. The
        // working directory matters, since without -d the instance is written there.
        return run_installer(args, with_env(mirror().env(), env), cwd);
    }
};

TEST_F(MmcE2e, ZipByDefaultHoldsTheExpectedFilesInOrder) {
    TempDir cwd;
    // An older archive of the same name is replaced.
    write_text(cwd.path() / "Tamsel-1.8.9.zip", "not a zip");
    RunResult result = run({"mmc", "-m", "1.8.9"}, cwd.path());
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // Compares the complete list, so a new, missing or reordered message fails. The path is made
    // canonical because the command prints the resolved one, which differs when the temporary
    // directory is reached through a symbolic link.
    EXPECT_EQ(
        progress(result.err),
        (std::vector<std::string>{"Fetching version information...", "Transforming templates...",
                                  "Fetching library information...", "Generating instance zip...",
                                  "Done! Instance written to " +
                                      shown_path(fs::canonical(cwd.path()) / "Tamsel-1.8.9.zip")}));

    fs::path archive = cwd.path() / "Tamsel-1.8.9.zip";
    auto expected = expected_instance(mirror(), "1.8.9-fabric", "1.8.9");
    expect_valid_zip(archive);
    expect_zip_layout(archive, expected_entry_order(expected));
    auto actual = unzip_all(archive);
    // Must come before the loop: actual[path] inserts an empty entry for a missing path, after
    // which the sizes could agree by accident. Together the two checks rule out missing and
    // surplus files.
    EXPECT_EQ(actual.size(), expected.size());
    for (const auto& [path, content] : expected)
        EXPECT_EQ(actual[path], content) << path;
    // Also shows that no temporary file is left beside the archive.
    EXPECT_EQ(snapshot(cwd.path()).size(), 1u) << "only the archive is written";
}

TEST_F(MmcE2e, DirectoryModeWithQuiltHoldsTheExpectedFiles) {
    TempDir temp;
    fs::path output = temp.path() / "new" / "instances";  // created with its parents
    RunResult result = run({"mmc", "-m", "1.19.2", "--loader-type", "quilt", "--loader-version",
                            "0.27.1", "--generate-zip", "false", "-d", output.string()},
                           temp.path());
    // An ASSERT, because canonical() below throws when the output directory does not exist.
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(
        progress(result.err),
        (std::vector<std::string>{
            "Fetching version information...", "Transforming templates...",
            "Fetching library information...", "Generating output files...",
            "Done! Instance written to " + shown_path(fs::canonical(output) / "Tamsel-1.19.2")}));
    auto expected = expected_instance(mirror(), "1.19.2-quilt", "1.19.2");
    auto actual = snapshot(output / "Tamsel-1.19.2");
    // As for the archive, the sizes are compared before the lookups below can add entries to the
    // map.
    EXPECT_EQ(actual.size(), expected.size());
    for (const auto& [path, content] : expected)
        EXPECT_EQ(actual[path], content) << path;
}

TEST_F(MmcE2e, SecondDirectoryRunStopsAtTheExistingInstance) {
    TempDir cwd;
    RunResult first = run({"mmc", "-m", "1.8.9", "--generate-zip", "false"}, cwd.path());
    ASSERT_EQ(first.exit_status, 0) << first.err;
    fs::path instance = cwd.path() / "Tamsel-1.8.9";
    auto expected = expected_instance(mirror(), "1.8.9-fabric", "1.8.9");
    // Kept as the reference for the second run, which must not change a single file.
    auto written = snapshot(instance);
    EXPECT_EQ(written, expected) << "directory and zip modes write the same bytes";

    // From here on the log holds the requests of the second run only.
    mirror().reset_requests();
    RunResult second = run({"mmc", "-m", "1.8.9", "--generate-zip", "false"}, cwd.path());
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_TRUE(second.err.ends_with(std::string(kFailurePrefix) + "Instance already exists\n"))
        << second.err;
    // The refusal neither overwrites, adds nor removes anything in the existing instance.
    EXPECT_EQ(snapshot(instance), written);
    // The game metadata was fetched, and the loader profile beside it.
    std::vector<std::string> requests = mirror().requests();
    // Looks for a part of a path, since the loader version was not given to the command and the
    // full path of the profile depends on the one it chose.
    auto asked = [&](const std::string& part) {
        for (const auto& r : requests)
            if (r.find(part) != std::string::npos)
                return true;
        return false;
    };
    // Together with the next check this fixes when the existing instance is noticed: after the
    // metadata has been asked for, not before.
    EXPECT_TRUE(asked("/mc-versions/version/manifest/1.8.9.json"));
    EXPECT_TRUE(asked("/profile/json"));
}

// One game version with what its instance must contain. The cases differ in whether client and
// server share mappings, in the LWJGL generation and in the traits, so each branch of the test
// below is reached by at least one.
struct Era {
    std::string id;
    std::string command;  // mmc or prism
    std::string loader;
    std::string intermediary;  // the game version id of the intermediary
    std::string lwjgl;
    Json traits;  // null: none
    // The libraries left in the game patch, LWJGL not counted, since that is a component of its
    // own.
    size_t game_libraries;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Era.
// Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const Era& era, std::ostream* out) {
    *out << era.command << " -m " << era.id << " (" << era.loader << ")";
}

// MmcE2e is already a test fixture, so only the parameter interface is added; TestWithParam would
// bring in a second testing::Test base.
class MmcEras : public MmcE2e, public ::testing::WithParamInterface<Era> {};

TEST_P(MmcEras, InstanceFitsTheGameVersion) {
    const Era& era = GetParam();
    TempDir cwd;
    RunResult result = run({era.command, "-m", era.id, "--loader-type", era.loader}, cwd.path());
    ASSERT_EQ(result.exit_status, 0) << result.err;
    fs::path archive = cwd.path() / ("Tamsel-" + era.id + ".zip");
    expect_valid_zip(archive);
    auto files = unzip_all(archive);

    // A missing entry reads as an empty string here, which Json::parse answers with an exception,
    // so the test fails at this point.
    Json game = Json::parse(files["patches/net.minecraft.json"]);
    EXPECT_EQ(game["version"], era.id);
    EXPECT_EQ(game["mainJar"]["name"], "com.mojang:minecraft:" + era.id + ":client");
    EXPECT_EQ(game["requires"][0]["suggests"], era.lwjgl);
    // The first character decides: "3.2.1" requires org.lwjgl3, "2.9.4-nightly-20150209" requires
    // org.lwjgl.
    EXPECT_EQ(game["requires"][0]["uid"], era.lwjgl[0] == '3' ? "org.lwjgl3" : "org.lwjgl");
    EXPECT_EQ(game["libraries"].size(), era.game_libraries);
    // Without traits the key must be absent altogether; an empty list or a null would fail too.
    if (era.traits.is_null()) {
        EXPECT_FALSE(game.contains("+traits"));
    } else {
        EXPECT_EQ(game["+traits"], era.traits);
    }
    // LWJGL is brought in by the required component checked above, so it must not be listed a
    // second time among the game's libraries. value() copes with an entry that has no name.
    for (const auto& library : game["libraries"]) {
        std::string name = library.value("name", "");
        EXPECT_EQ(name.find("org.lwjgl"), std::string::npos) << name;
    }

    Json intermediary = Json::parse(files["patches/net.fabricmc.intermediary.json"]);
    // The mappings go by the intermediary's id, while "equals" below names the game itself. For
    // b1.7.3 these are b1.7.3-client and b1.7.3, so mixing them up shows in the cases with split
    // mappings.
    EXPECT_EQ(intermediary["libraries"][0]["name"],
              "net.tamselmc:varnel-intermediary:" + era.intermediary);
    EXPECT_EQ(intermediary["libraries"][0]["url"], mirror().base_url() + "/maven/releases");
    EXPECT_EQ(intermediary["requires"][0]["equals"], era.id);
    EXPECT_EQ(intermediary["version"], era.intermediary);

    Json pack = Json::parse(files["mmc-pack.json"]);
    EXPECT_EQ(pack["components"][1]["version"], era.id);
    // The two fields differ on purpose: cachedVersion holds the id of the mappings, version the id
    // of the game.
    EXPECT_EQ(pack["components"][2]["cachedVersion"], era.intermediary);
    EXPECT_EQ(pack["components"][2]["version"], era.id);
    EXPECT_EQ(pack["components"][3]["uid"],
              era.loader == "fabric" ? "net.fabricmc.fabric-loader" : "org.quiltmc.quilt-loader");
    // Quilt has one component more than Fabric, which belongs to the loader's libraries and not to
    // the four fixed components at the start.
    EXPECT_EQ(pack["components"].size(), era.loader == "fabric" ? 13u : 14u);
    // Whatever precedes "name=" is left out of the comparison. From there the text has to match to
    // its very end, so a final newline or another setting after the wrapper command would fail.
    EXPECT_EQ(files["instance.cfg"].substr(files["instance.cfg"].find("name=")),
              "name=TamselMC " + era.id +
                  "\nOverrideCommands=true\nWrapperCommand=env __GL_THREADED_OPTIMIZATIONS=0");
}

// The two oldest versions expect a "-client" intermediary, the others one that both sides share.
// The commands mmc and prism are mixed in, since both must give the same kind of instance.
INSTANTIATE_TEST_SUITE_P(
    GameVersions, MmcEras,
    ::testing::Values(
        Era{"b1.7.3", "mmc", "quilt", "b1.7.3-client", "2.9.0", Json::array({"texturepacks"}), 6},
        Era{"1.2.5", "prism", "fabric", "1.2.5-client", "2.9.0", Json::array({"texturepacks"}), 6},
        Era{"1.5.2", "mmc", "quilt", "1.5.2", "2.9.0", Json::array({"texturepacks"}), 6},
        Era{"1.12.2", "mmc", "fabric", "1.12.2", "2.9.4-nightly-20150209", nullptr, 33},
        Era{"1.14.4", "prism", "quilt", "1.14.4", "3.2.1", Json::array({"FirstThreadOnMacOs"}), 29},
        Era{"13w16a-04192037", "mmc", "fabric", "13w16a-04192037", "2.9.0", nullptr, 14},
        Era{"1.19_deep_dark_experimental_snapshot-1", "mmc", "quilt",
            "1.19_deep_dark_experimental_snapshot-1", "3.2.1", Json::array({"FirstThreadOnMacOs"}),
            31}),
    [](const auto& test) {
        // gtest accepts only letters, digits and underscores in these names, so b1.7.3 becomes
        // b1_7_3. They must also be unique: two ids that differ only in punctuation would collide.
        // The cast is there because isalnum is undefined for negative values.
        std::string name;
        for (char c : test.param.id)
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// ---- Failures -------------------------------------------------------------------------

TEST_F(MmcE2e, UndecodableDetailsWriteNothing) {
    // The status is 200 and the body is valid JSON, but "manifests" is a number instead of a list.
    // The run therefore fails while decoding, which is still reported as an HTTP error.
    mirror().set_fault("/mc-versions/version/1.8.9.json", 200, R"({"manifests": 5})");
    TempDir cwd;
    RunResult result = run({"mmc", "-m", "1.8.9", "-z", "false"}, cwd.path());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find("HTTP error"), std::string::npos) << result.err;
    EXPECT_TRUE(snapshot(cwd.path()).empty());
}

TEST_F(MmcE2e, MetadataFailureBeforeTheInstanceLeavesOnlyTheOutputDirectory) {
    TempDir temp;
    fs::path output = temp.path() / "out";
    // The vanilla launch description is read for the game patch, before the instance exists.
    mirror().set_fault("/mc-versions/version/manifest/1.8.9.json", 500, "down");
    // Both modes must stop at the same point. The second pass finds the output directory of the
    // first one, which must not matter.
    for (const char* zip : {"true", "false"}) {
        RunResult result =
            run({"mmc", "-m", "1.8.9", "-d", output.string(), "-z", zip}, temp.path());
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_NE(result.err.find(kFailurePrefix), std::string::npos) << result.err;
        // The output directory is created before the launch description is read, so it remains,
        // but it has to be empty.
        EXPECT_TRUE(fs::is_directory(output));
        EXPECT_TRUE(snapshot(output).empty());
    }
}

// Everything is fetched before the instance appears.
TEST_F(MmcE2e, LibraryFetchFailureLeavesNoInstance) {
    TempDir cwd;
    // The fault names one loader version, so the runs below ask for 0.16.10 explicitly; another
    // version would be fetched from a path without a fault.
    mirror().set_fault("/meta/v3/versions/fabric-loader/1.8.9/0.16.10/profile/json", 500, "down");
    RunResult dir_run =
        run({"mmc", "-m", "1.8.9", "--loader-version", "0.16.10", "--generate-zip", "false"},
            cwd.path());
    EXPECT_EQ(dir_run.exit_status, 1);
    EXPECT_FALSE(fs::exists(cwd.path() / "Tamsel-1.8.9"));

    RunResult zip_run = run({"mmc", "-m", "1.8.9", "--loader-version", "0.16.10"}, cwd.path());
    EXPECT_EQ(zip_run.exit_status, 1);
    EXPECT_FALSE(fs::exists(cwd.path() / "Tamsel-1.8.9.zip"));
    // The last message shows how far the run came: it failed while fetching the libraries, before
    // "Generating instance zip..." was logged.
    EXPECT_EQ(progress(zip_run.err).back(), "Fetching library information...");
}

TEST_F(MmcE2e, UnsafeLibraryUidIsRefusedBeforeAnyFileIsWritten) {
    TempDir cwd;
    std::string path = "/meta/v3/versions/fabric-loader/1.8.9/0.16.10/profile/json";
    // The real profile has to be fetched before the fault takes over its path. Everything but the
    // added library stays valid, so the refusal can only be due to that one.
    Json profile = Json::parse(mirror().fetch(path));
    // The uid made from this name starts with "../../". Used as the name of a patch,
    // patches/../../escape... would be a path outside the instance.
    profile["libraries"].push_back(
        {{"name", "../../escape:x:1"}, {"url", "http://example.invalid/"}});
    // A fault with status 200 serves a different body in place of the mirror's own.
    mirror().set_fault(path, 200, profile.dump());

    RunResult zip_run = run({"mmc", "-m", "1.8.9", "--loader-version", "0.16.10"}, cwd.path());
    EXPECT_EQ(zip_run.exit_status, 1);
    // The message must quote the offending name, so that the user can tell which library was
    // refused.
    EXPECT_NE(zip_run.err.find("../../escape"), std::string::npos) << zip_run.err;
    EXPECT_FALSE(fs::exists(cwd.path() / "Tamsel-1.8.9.zip"));

    RunResult dir_run =
        run({"mmc", "-m", "1.8.9", "--loader-version", "0.16.10", "--generate-zip", "false"},
            cwd.path());
    EXPECT_EQ(dir_run.exit_status, 1);
    EXPECT_TRUE(snapshot(cwd.path() / "Tamsel-1.8.9").empty());
}

TEST_F(MmcE2e, UnsafeGameVersionIdIsRefusedBeforeAnythingIsWritten) {
    // A manifest and an intermediary list that name a version "../evil", with the details of 1.8.9.
    const std::string id = "../evil";
    std::string base = mirror().base_url();
    Json manifest = Json::parse(mirror().fetch("/mc-versions/version_manifest.json"));
    // Copies the entry of 1.8.9 and changes the id alone. Its links still work, so the run cannot
    // fail just because the metadata is missing.
    Json entry;
    for (const auto& version : manifest["versions"])
        if (version["id"] == "1.8.9")
            entry = version;
    entry["id"] = id;
    manifest["versions"] = Json::array({entry});
    mirror().set_fault("/mc-versions/version_manifest.json", 200, manifest.dump());
    // The id must be known here too, or the version would be turned down for having no mappings.
    // Json::array makes this a list with one object in it.
    Json intermediary = Json::array({{{"version", id},
                                      {"stable", true},
                                      {"maven", "net.tamselmc:varnel-intermediary:" + id},
                                      {"versionNoSide", id}}});
    mirror().set_fault("/meta/v3/versions/intermediary", 200, intermediary.dump());

    TempDir temp;
    fs::path output = temp.path() / "out";
    RunResult result =
        run({"mmc", "-m", id, "-d", output.string(), "--generate-zip", "false"}, temp.path());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find(kFailurePrefix), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(id), std::string::npos) << result.err;
    // Stricter than after a failed fetch, where the output directory remains: a refused id must
    // not even lead to that directory being created.
    EXPECT_FALSE(fs::exists(output));
}

// ---- Clipboard ------------------------------------------------------------------------

TEST_F(MmcE2e, CopiesTheArchivePathToTheX11Clipboard) {
    if (installer_is_windows())
        GTEST_SKIP() << "the Windows build copies to the Windows clipboard, not X11's";
    // A display of its own keeps the test away from the user's clipboard. It has to live until the
    // last read_clipboard() below.
    Xvfb server;
    ASSERT_FALSE(server.display().empty())
        << "Xvfb did not start (scripts/install-deps.sh installs it)";
    TempDir cwd;
    // The run must end even though xclip leaves a process behind to serve the selection.
    RunResult result = run({"mmc", "-m", "1.8.9", "--copy-profile-path", "true"}, cwd.path(),
                           {"DISPLAY=" + server.display()});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // With copying turned on, "Done!" is still the last message, after the path has reached the
    // clipboard.
    EXPECT_TRUE(progress(result.err).back().starts_with("Done! ")) << result.err;
    EXPECT_EQ(read_clipboard(server.display()),
              (fs::canonical(cwd.path()) / "Tamsel-1.8.9.zip").string());

    // A directory name that is not UTF-8 reaches the clipboard with a replacement character.
    RunResult dir_run = run({"mmc", "-m", "1.8.9", "-c", "true", "-z", "false", "-d", "caf\xff"},
                            cwd.path(), {"DISPLAY=" + server.display()});
    ASSERT_EQ(dir_run.exit_status, 0) << dir_run.err;
    // The byte 0xFF never occurs in UTF-8, so the clipboard text has U+FFFD in its place, which is
    // EF BF BD when encoded.
    EXPECT_EQ(read_clipboard(server.display()),
              fs::canonical(cwd.path()).string() + "/caf\xEF\xBF\xBD/Tamsel-1.8.9");
    // Only the copied text is altered. On disk the directory keeps the raw byte, so the copied
    // path does not name it.
    EXPECT_TRUE(fs::is_regular_file(cwd.path() / "caf\xff" / "Tamsel-1.8.9" / "mmc-pack.json"));
}

TEST_F(MmcE2e, ClipboardFailureComesAfterEveryFileAndLeavesACompleteArchive) {
    if (installer_is_windows())
        GTEST_SKIP() << "the Windows clipboard needs no display, so copying does not fail";
    TempDir cwd;
    // This run is given no display, unlike the ones above, so the copy has nowhere to go.
    RunResult result = run({"mmc", "-m", "1.8.9", "--copy-profile-path", "true"}, cwd.path());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(result.err.ends_with(std::string(kFailurePrefix) + "Failed to copy profile path\n"))
        << result.err;
    std::vector<std::string> messages = progress(result.err);
    // "Done!" is logged only after the copy has succeeded, so it must not appear here although the
    // archive is finished.
    EXPECT_EQ(
        std::count_if(messages.begin(), messages.end(),
                      [](const std::string& message) { return message.starts_with("Done!"); }),
        0);

    fs::path archive = cwd.path() / "Tamsel-1.8.9.zip";
    // Despite the exit status of 1 the archive is whole: every entry is there, in the usual order,
    // just as after a successful run.
    expect_valid_zip(archive);
    auto expected = expected_instance(mirror(), "1.8.9-fabric", "1.8.9");
    expect_zip_layout(archive, expected_entry_order(expected));
}

}  // namespace
}  // namespace tamsel::e2e
