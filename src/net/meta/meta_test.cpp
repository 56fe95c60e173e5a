/*
 * Tests the metadata fetches end to end: each list or launch profile is requested over HTTP from a
 * local document server, decoded, and compared with exact values, request paths or error texts.
 * One server and its environment variables are shared by the whole suite, so a test first
 * publishes its documents by path and then calls the fetch. Paths under /late and /stalled answer
 * with controlled timing, through flags shared between the test and server threads and reset
 * before each test. Two plain tests need no server: one for the loader table, one for the
 * stability rule.
 */
#include "net/meta/meta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace tamsel::net::meta {
namespace {

using manifest::GameSide;
using manifest::MinecraftVersion;
using tamsel::testing::DocumentServer;
using tamsel::testing::DocumentServerTest;
using tamsel::testing::ScopedEnv;

constexpr const char* kMaven = "https://maven.example/m";
// Must stay kMaven plus "/releases", the suffix that maven_repository_url() appends to the base.
// Both serve as text in rewritten libraries; no document is requested from them.
constexpr const char* kRepository = "https://maven.example/m/releases";

// One entry of a loader list. The build is pasted in as bare number text, so a test can pass a
// value that no 32-bit integer holds. The member order matters too: an expected decode error names
// a column counted from it.
std::string loader(const std::string& version, const std::string& build = "1") {
    return R"({"separator":".","build":)" + build + R"(,"maven":"net.fabricmc:fabric-loader:)" +
           version + R"(","version":")" + version + R"(","stable":true,"versionNoSide":")" +
           version + R"("})";
}

// The file and component names follow the loader's word and its library's coordinate; a
// typo in one entry of the table would name files the other programs do not look for.
TEST(LoaderTraits, NamesAgreeWithTheWordAndTheArtifact) {
    for (LoaderType type : kLoaderTypes) {
        const LoaderTraits& loader = traits(type);
        const std::string word(loader.word);
        EXPECT_EQ(loader.launch_jar, word + "-server-launch.jar") << word;
        EXPECT_EQ(loader.work_directory, "." + word) << word;
        // The component uid is the coordinate with its colon turned into a dot:
        // "net.fabricmc:fabric-loader" has to give "net.fabricmc.fabric-loader".
        std::string uid(loader.artifact_prefix);
        std::replace(uid.begin(), uid.end(), ':', '.');
        EXPECT_EQ(loader.instance_uid, uid) << word;
        EXPECT_EQ(loader.artifact_prefix.substr(loader.artifact_prefix.find(':') + 1),
                  word + "-loader")
            << word;
        // The launcher and the properties entry go together: an entry of the table with just one
        // of them set fails here.
        EXPECT_EQ(loader.server_launcher.empty(), loader.launch_properties.empty()) << word;
    }
    EXPECT_NE(traits(LoaderType::Fabric).word, traits(LoaderType::Quilt).word);
}

// Serves documents set by the tests; the meta service lives under /meta.
class MetaTest : public DocumentServerTest {
  protected:
    static void SetUpTestSuite() {
        // Under /late the Fabric list comes late and broken; under /stalled the Quilt list
        // waits until the test releases it.
        DocumentServer& server =
            start_document_server([](const httplib::Request& req, httplib::Response& res) {
                if (req.path == "/late/v3/versions/fabric-loader") {
                    // The Quilt list under /late gets the 404 below at once, so this delay makes
                    // the Fabric failure the later of the two.
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    res.set_content("not json", "application/json");
                } else if (req.path == "/stalled/v3/versions/quilt-loader") {
                    std::unique_lock lock(stall_mutex_);
                    // The predicate covers spurious wake-ups and a release that came before the
                    // wait began. The ten-second bound keeps a server thread from hanging for good
                    // if no release comes.
                    stall_changed_.wait_for(lock, std::chrono::seconds(10),
                                            [] { return stall_released_; });
                    // Set only once the wait is over, so a test that still reads false knows the
                    // call under test returned before this answer was made.
                    stall_answered_ = true;
                    res.set_content("[]", "application/json");
                } else {
                    // The Fabric list under /stalled also ends here, which gives that test its
                    // immediate failure while Quilt is held back.
                    res.status = 404;
                }
            });
        ::setenv("TAMSEL_META_URL", server.url("/meta").c_str(), 1);
        ::setenv("TAMSEL_MAVEN_URL", kMaven, 1);
    }
    // Also called directly inside a loop by the launch path test, so it has to work more than once
    // per test.
    void SetUp() override {
        DocumentServerTest::SetUp();
        std::lock_guard lock(stall_mutex_);
        stall_released_ = false;
        stall_answered_ = false;
    }
    // Runs after a failed assertion as well, so a handler still waiting is let go at once instead
    // of sitting out its ten seconds.
    void TearDown() override { release_stall(); }
    static void release_stall() {
        {
            std::lock_guard lock(stall_mutex_);
            stall_released_ = true;
        }
        // Notified after the lock is dropped, so the woken handler can take the mutex straight
        // away.
        stall_changed_.notify_all();
    }
    static void TearDownTestSuite() {
        ::unsetenv("TAMSEL_META_URL");
        ::unsetenv("TAMSEL_MAVEN_URL");
        stop_document_server();
    }
    // A game version whose details (with or without shared mappings) are served.
    static MinecraftVersion game(const std::string& id, bool shared) {
        // The path is built from a hash because ids such as "a b?" or ".." cannot stand in a URL
        // path as they are; the hash gives plain digits.
        std::string path = "/details/" + std::to_string(std::hash<std::string>{}(id)) + ".json";
        serve(
            path,
            R"({"manifests":[],"sharedMappings":)" + std::string(shared ? "true" : "false") +
                R"(,"normalizedVersion":"1","downloads":{"client":{"sha1":"a","size":1,"url":"c"},)"
                R"("server":{"sha1":"b","size":2,"url":"s"}}})");
        return {.id = id, .type = "release", .url = "", .release_time = {}, .details = url(path)};
    }
    static LoaderVersion version(const std::string& text) {
        LoaderVersion v;
        v.version = text;
        return v;
    }

    // Guards stall_released_ and pairs with the condition variable. stall_answered_ is atomic
    // instead, because the test thread reads it without this lock.
    static inline std::mutex stall_mutex_;
    static inline std::condition_variable stall_changed_;
    static inline bool stall_released_ = false;
    static inline std::atomic<bool> stall_answered_{false};
};

TEST_F(MetaTest, LoaderListsKeepServiceOrder) {
    // The beta comes first although it is the newer and unstable one, so sorting or filtering the
    // list would show. Its build is the largest value a 32-bit unsigned member holds.
    serve("/meta/v3/versions/fabric-loader",
          "[" + loader("0.17.0-beta.1", "4294967295") + "," + loader("0.16.10") + "]");
    serve("/meta/v3/versions/quilt-loader", "[" + loader("0.28.0") + "]");
    auto lists = fetch_loader_versions();
    ASSERT_TRUE(lists) << lists.error().message;
    const auto& fabric = lists->at(LoaderType::Fabric);
    ASSERT_EQ(fabric.size(), 2u);
    EXPECT_EQ(fabric[0].version, "0.17.0-beta.1");
    EXPECT_EQ(fabric[0].build, 4294967295u);
    EXPECT_EQ(fabric[0].separator, ".");
    EXPECT_EQ(fabric[1].version_no_side, "0.16.10");
    EXPECT_EQ(lists->at(LoaderType::Quilt).at(0).version, "0.28.0");
}

TEST_F(MetaTest, LoaderListFailures) {
    const std::string fabric_url = url("/meta/v3/versions/fabric-loader");
    const std::string quilt_url = url("/meta/v3/versions/quilt-loader");
    // Both missing: the Fabric failure is reported.
    auto both = fetch_loader_versions();
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message,
              "HTTP error: kind status, url " + fabric_url + ": status 404 Not Found");

    // With the Fabric list now in place, the missing Quilt list is the only failure left to
    // report.
    serve("/meta/v3/versions/fabric-loader", "[" + loader("0.16.10") + "]");
    auto quilt = fetch_loader_versions();
    ASSERT_FALSE(quilt);
    EXPECT_EQ(quilt.error().message,
              "HTTP error: kind status, url " + quilt_url + ": status 404 Not Found");

    // One above the largest build accepted. Column 36 is the last digit of the number: the text up
    // to and including "build": takes 26 columns and the number the next ten.
    serve("/meta/v3/versions/fabric-loader", "[" + loader("0.16.10", "4294967296") + "]");
    auto too_big = fetch_loader_versions_type(LoaderType::Fabric);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message, "HTTP error: kind decode, url " + fabric_url +
                                           ": invalid value: number 4294967296, expected an "
                                           "integer from 0 to 4294967295 at line 1 column 36");
}

TEST_F(MetaTest, LoaderListsFailAsIfFetchedOneAfterTheOther) {
    {
        // The Quilt list fails first; the Fabric failure that comes later is the one reported.
        ScopedEnv meta("TAMSEL_META_URL", url("/late"));
        auto lists = fetch_loader_versions();
        ASSERT_FALSE(lists);
        // Only the start is compared, because the rest is the JSON parser's own description of the
        // broken text.
        EXPECT_TRUE(lists.error().message.starts_with("HTTP error: kind decode, url " +
                                                      url("/late/v3/versions/fabric-loader") +
                                                      ": parse error"))
            << lists.error().message;
    }
    {
        // A Fabric failure ends the call without waiting for the Quilt list.
        ScopedEnv meta("TAMSEL_META_URL", url("/stalled"));
        auto lists = fetch_loader_versions();
        ASSERT_FALSE(lists);
        EXPECT_EQ(lists.error().message, "HTTP error: kind status, url " +
                                             url("/stalled/v3/versions/fabric-loader") +
                                             ": status 404 Not Found");
        // Still false means the call came back while the Quilt handler was waiting. Had the call
        // waited for both lists, the handler would have timed out and set the flag first.
        EXPECT_FALSE(stall_answered_);
    }
}

TEST(LoaderVersion, StableMeansNoDashInVersion) {
    const std::pair<const char*, bool> cases[] = {{"0.16.10", true},
                                                  {"0.17.0-beta.1", false},
                                                  {"0.16.10+build.3", true},
                                                  {"-", false},
                                                  {"", true}};
    for (const auto& [text, stable] : cases) {
        LoaderVersion v;
        v.version = text;
        // Set to the opposite of the expected answer, so an implementation that read the flag
        // would fail every case.
        v.stable = !stable;  // the service's flag plays no part
        EXPECT_EQ(v.is_stable(), stable) << text;
    }
}

TEST_F(MetaTest, IntermediaryMapKeepsTheLaterDuplicate) {
    // Three entries give two keys, since the map is keyed by "version" and not by "versionNoSide".
    // The later duplicate replaces the whole record, so both its maven and its stable value are
    // expected below.
    serve(
        "/meta/v3/versions/intermediary",
        R"([{"maven":"net.fabricmc:intermediary:1.8.9","version":"1.8.9","stable":true,"versionNoSide":"1.8.9"},)"
        R"({"maven":"first","version":"b1.7.3-client","stable":true,"versionNoSide":"b1.7.3"},)"
        R"({"maven":"second","version":"b1.7.3-client","stable":false,"versionNoSide":"b1.7.3"}])");
    auto map = fetch_intermediary_versions();
    ASSERT_TRUE(map) << map.error().message;
    EXPECT_EQ(map->size(), 2u);
    EXPECT_EQ(map->at("b1.7.3-client").maven, "second");
    EXPECT_FALSE(map->at("b1.7.3-client").stable);
    EXPECT_EQ(map->at("1.8.9").version_no_side, "1.8.9");
}

TEST_F(MetaTest, LaunchProfilePaths) {
    struct Case {
        LoaderType type;
        std::string game_id;
        // Whether the details announce shared mappings. If so the game id is used as it is; if
        // not, the side is appended, as in "1.8.9-client".
        bool shared;
        std::string loader_version;
        GameSide side;
        std::string target;
    };
    // The last two cases check the escaping. In "../x#y" the slash and the hash are encoded but
    // the dots stay, because the segment holds more than dots; ".." and "." alone become "%2E%2E"
    // and "%2E", or they would be read as directory steps.
    const std::vector<Case> cases = {
        {LoaderType::Quilt, "b1.7.3", true, "0.28.0", GameSide::Server,
         "/meta/v3/versions/quilt-loader/b1.7.3/0.28.0/server/json"},
        {LoaderType::Fabric, "1.8.9", false, "0.16.10", GameSide::Client,
         "/meta/v3/versions/fabric-loader/1.8.9-client/0.16.10/profile/json"},
        {LoaderType::Fabric, "1.8.9", false, "0.16.10+build.3", GameSide::Server,
         "/meta/v3/versions/fabric-loader/1.8.9-server/0.16.10+build.3/server/json"},
        {LoaderType::Fabric, "a b?", true, "../x#y", GameSide::Client,
         "/meta/v3/versions/fabric-loader/a%20b%3F/..%2Fx%23y/profile/json"},
        {LoaderType::Quilt, "..", true, ".", GameSide::Client,
         "/meta/v3/versions/quilt-loader/%2E%2E/%2E/profile/json"},
    };
    for (const auto& c : cases) {
        // Starts each case afresh, so that the requests counted below belong to this case alone.
        SetUp();
        MinecraftVersion v = game(c.game_id, c.shared);
        auto text = fetch_launch_json(v, c.type, version(c.loader_version), c.side);
        ASSERT_FALSE(text);  // nothing served there
        auto seen = targets();
        // A request that an earlier test cancelled may reach the server only now.
        std::erase_if(seen, [](const std::string& t) { return t.starts_with("/stalled/"); });
        // Exactly two requests in this order: the version details, which decide the game id, and
        // then the profile.
        ASSERT_EQ(seen.size(), 2u) << ::testing::PrintToString(seen);
        EXPECT_EQ(seen[1], c.target);
    }
}

TEST_F(MetaTest, LaunchProfileFailsEarlyWithoutGameVersionId) {
    MinecraftVersion v{.id = "1.8.9",
                       .type = "release",
                       .url = "",
                       .release_time = {},
                       .details = url("/none.json")};
    auto text = fetch_launch_json(v, LoaderType::Fabric, version("0.16.10"), GameSide::Client);
    ASSERT_FALSE(text);
    // The details are missing, so the game id for the profile URL cannot be settled and no profile
    // request may follow.
    EXPECT_EQ(targets(), std::vector<std::string>{"/none.json"});
}

TEST_F(MetaTest, LaunchProfilePointsIntermediaryAtTheProjectRepository) {
    MinecraftVersion v = game("1.8.9", true);
    const std::string path = "/meta/v3/versions/fabric-loader/1.8.9/0.16.10/profile/json";
    // Covers an upstream entry with digests, one without a url, a name that merely begins with the
    // intermediary's coordinate, the loader's own library, entries of odd shape, and a name
    // holding the coordinate further in.
    serve(
        path,
        R"({"id":"fabric-loader-0.16.10-1.8.9","libraries":[)"
        R"({"sha1":"x","name":"org.quiltmc:hashed:1.8.9","size":5,"url":"https://maven.quiltmc.org/",)"
        R"("md5":"m","sha256":"s2","sha512":"s5","rules":[]},)"
        R"({"name":"net.fabricmc:intermediary:1.8.9"},)"
        R"({"url":"u","name":"net.fabricmc:intermediary-extra:1"},)"
        R"({"name":"net.fabricmc:fabric-loader:0.16.10","url":"https://maven.fabricmc.net/",)"
        R"("sha1":"kept","size":1},)"
        R"({"name":5},{"url":"no name"},"text",)"
        R"({"name":"x:net.fabricmc:intermediary"}],"mainClass":"M"})");
    auto text = fetch_launch_json(v, LoaderType::Fabric, version("0.16.10"), GameSide::Client);
    ASSERT_TRUE(text) << text.error().message;
    const json::Value& value = *text;
    const std::string r = kRepository;
    // Comparing the compact text also pins the member order. The first entry loses its digests and
    // size but keeps "rules"; the second gains a url; "intermediary-extra" is rewritten too, as
    // matching goes by prefix. The loader's library keeps its "sha1", and the last four entries
    // come through unchanged.
    EXPECT_EQ(
        json::compact(value).value(),
        R"({"id":"fabric-loader-0.16.10-1.8.9","libraries":[)"
        R"({"name":"net.tamselmc:varnel-intermediary:1.8.9","url":")" +
            r +
            R"(","rules":[]},)"
            R"({"name":"net.tamselmc:varnel-intermediary:1.8.9","url":")" +
            r +
            R"("},)"
            R"({"url":")" +
            r +
            R"(","name":"net.tamselmc:varnel-intermediary-extra:1"},)"
            R"({"name":"net.fabricmc:fabric-loader:0.16.10","url":"https://maven.fabricmc.net/",)"
            R"("sha1":"kept","size":1},)"
            R"({"name":5},{"url":"no name"},"text",)"
            R"({"name":"x:net.fabricmc:intermediary"}],"mainClass":"M"})");
}

TEST_F(MetaTest, LaunchProfileShapes) {
    MinecraftVersion v = game("1.8.9", true);
    const std::string path = "/meta/v3/versions/quilt-loader/1.8.9/0.28.0/server/json";
    auto fetch = [&]() -> Result<std::string> {
        auto profile = fetch_launch_json(v, LoaderType::Quilt, version("0.28.0"), GameSide::Server);
        if (!profile)
            return std::unexpected(profile.error());
        return json::pretty(*profile).value();
    };

    // A profile without "libraries" gains the member as null, placed last.
    serve(path, R"({"id":"x","mainClass":"M"})");
    EXPECT_EQ(fetch().value_or("failed"),
              "{\n  \"id\": \"x\",\n  \"mainClass\": \"M\",\n  \"libraries\": null\n}");

    // "libraries" is an object here rather than an array, so it stays as it is even though it
    // names an upstream library.
    serve(path, R"({"libraries":{"name":"org.quiltmc:hashed:1"}})");
    EXPECT_EQ(fetch().value_or("failed"),
              "{\n  \"libraries\": {\n    \"name\": \"org.quiltmc:hashed:1\"\n  }\n}");

    // The root is an array, so the intermediary inside it is not rewritten.
    serve(path, R"(["not", {"name": "net.fabricmc:intermediary:1"}])");
    EXPECT_EQ(fetch().value_or("failed"),
              "[\n  \"not\",\n  {\n    \"name\": \"net.fabricmc:intermediary:1\"\n  }\n]");
}

TEST_F(MetaTest, ProfileLibrariesAfterTheLoader) {
    // Each url is derived from its name, so the check on the first result can tell whether name
    // and url stayed together.
    auto libraries = [](std::initializer_list<const char*> names) {
        std::string list;
        for (const char* n : names)
            list += std::string(list.empty() ? "" : ",") + R"({"name":")" + n + R"(","url":"u/)" +
                    n + R"("})";
        return R"({"id":"p","libraries":[)" + list + "]}";
    };
    auto names = [](const std::vector<ProfileJsonLibrary>& list) {
        std::vector<std::string> out;
        for (const auto& l : list)
            out.push_back(l.name);
        return out;
    };
    const std::string fabric = "/meta/v3/versions/fabric-loader/1.8.9/0.16.10/profile/json";
    const std::string quilt = "/meta/v3/versions/quilt-loader/b1.7.3-client/0.28.0/profile/json";
    struct Case {
        LoaderType type;
        std::string game_id;
        std::string path;
        std::string body;
        std::vector<std::string> expected;
    };
    // The list is cut after the first name that begins with the loader's coordinate. In the third
    // case "fabric-loader-extra" is that match, so the real loader library stays in the result;
    // without a match the result is empty. For Quilt, a Fabric loader entry does not count.
    const std::vector<Case> cases = {
        {LoaderType::Fabric,
         "1.8.9",
         fabric,
         libraries({"a:a:1", "b:b:1", "net.fabricmc:fabric-loader:0.16.10", "c:c:1", "d:d:1"}),
         {"c:c:1", "d:d:1"}},
        {LoaderType::Fabric, "1.8.9", fabric, libraries({"a:a:1", "b:b:1"}), {}},
        {LoaderType::Fabric,
         "1.8.9",
         fabric,
         libraries({"net.fabricmc:fabric-loader-extra:1", "c:c:1",
                    "net.fabricmc:fabric-loader:0.16.10", "d:d:1"}),
         {"c:c:1", "net.fabricmc:fabric-loader:0.16.10", "d:d:1"}},
        {LoaderType::Quilt,
         "b1.7.3-client",
         quilt,
         libraries({"net.fabricmc:fabric-loader:1", "org.quiltmc:quilt-loader:0.28.0", "e:e:1"}),
         {"e:e:1"}},
    };
    for (const auto& c : cases) {
        serve(c.path, c.body);
        auto result = fetch_profile_libraries(
            c.type, c.game_id, version(c.type == LoaderType::Fabric ? "0.16.10" : "0.28.0"));
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(names(*result), c.expected);
        // front() on an empty vector is undefined, and the second case expects an empty list.
        if (!result->empty()) {
            EXPECT_EQ(result->front().url, "u/" + result->front().name);
        }
    }
    // The entry lacks a url and no loader library is present, yet the call fails: the whole
    // profile is decoded before the search. Column 39 is the brace that closes the entry, where
    // the missing member becomes certain.
    serve(fabric, R"({"id":"p","libraries":[{"name":"a:a:1"}]})");
    auto broken = fetch_profile_libraries(LoaderType::Fabric, "1.8.9", version("0.16.10"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "HTTP error: kind decode, url " + url(fabric) +
                                          ": missing field `url` at line 1 column 39");
}

}  // namespace
}  // namespace tamsel::net::meta
