/*
 * Exercises the metadata client against a FakeTransport, which serves fixed bodies or statuses and
 * records the URLs asked for. The tests cover the loader traits table, the loader and intermediary
 * lists, the URLs of launch profiles, the rewriting of intermediary entries and the choice of
 * libraries after the loader. Many compare the recorded URLs as well as the result, so an extra
 * request fails them too. A Session keeps what it has fetched, so cases that serve a new body
 * under the same URL each make their own Session.
 */
#include "net/meta/meta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_transport.h"

namespace tamsel::net::meta {
namespace {

using manifest::GameSide;
using tamsel::testing::FakeTransport;

// The list URLs below are built from this string during static initialization, which runs in order
// of definition within a file, so it has to stay above them.
const std::string kMeta = "https://meta.test/meta";
constexpr const char* kMaven = "https://maven.example/m";
// What the settings are expected to make of kMaven: the repository is its "/releases" path.
constexpr const char* kRepository = "https://maven.example/m/releases";
const std::string kFabricList = kMeta + "/v3/versions/fabric-loader";
const std::string kQuiltList = kMeta + "/v3/versions/quilt-loader";

Settings settings() {
    return tamsel::testing::fake_settings("https://manifest.test", kMeta, kMaven);
}

// One entry of a loader list. `build` is pasted in as a bare JSON number, so a test can pass
// digits that do not fit the record's field.
std::string loader(const std::string& version, const std::string& build = "1") {
    return R"({"separator":".","build":)" + build + R"(,"maven":"net.fabricmc:fabric-loader:)" +
           version + R"(","version":")" + version + R"(","stable":true,"versionNoSide":")" +
           version + R"("})";
}

// Sets the version alone, as the profile URLs use nothing else of a LoaderVersion.
LoaderVersion version(const std::string& text) {
    LoaderVersion v;
    v.version = text;
    return v;
}

// The file and component names follow the loader's word and its library's coordinate; a
// typo in one entry of the table would name files the other programs do not look for.
TEST(LoaderTraits, NamesAgreeWithTheWordAndTheArtifact) {
    for (LoaderType type : kLoaderTypes) {
        const LoaderTraits& loader = traits(type);
        const std::string word(loader.word);
        EXPECT_EQ(loader.launch_jar, word + "-server-launch.jar") << word;
        EXPECT_EQ(loader.work_directory, "." + word) << word;
        // "net.fabricmc:fabric-loader" with its colon turned into a dot must be the uid
        // "net.fabricmc.fabric-loader".
        std::string uid(loader.artifact_prefix);
        std::replace(uid.begin(), uid.end(), ':', '.');
        EXPECT_EQ(loader.instance_uid, uid) << word;
        EXPECT_EQ(loader.artifact_prefix.substr(loader.artifact_prefix.find(':') + 1),
                  word + "-loader")
            << word;
        // The launcher reads the main class from the properties entry, so a loader has both or
        // neither.
        EXPECT_EQ(loader.server_launcher.empty(), loader.launch_properties.empty()) << word;
    }
    EXPECT_NE(traits(LoaderType::Fabric).word, traits(LoaderType::Quilt).word);
}

// A whole group:artifact, followed by ":" and a version; Quilt has no such library.
TEST(LoaderTraits, MainClassLibraryIsMatchedByWholeCoordinate) {
    struct Case {
        LoaderType type;
        const char* coordinate;
        bool matches;
    };
    // The bare coordinate fails because no colon follows it, and the "x:" one because the library
    // is not at its start. Quilt's ":" would match if the check for an empty library were dropped.
    const Case cases[] = {
        {LoaderType::Fabric, "net.fabricmc:fabric-loader:0.16.10", true},
        {LoaderType::Fabric, "net.fabricmc:fabric-loader:0.16.10:sources", true},
        {LoaderType::Fabric, "net.fabricmc:fabric-loader", false},
        {LoaderType::Fabric, "net.fabricmc:fabric-loader-extra:1", false},
        {LoaderType::Fabric, "x:net.fabricmc:fabric-loader:1", false},
        {LoaderType::Fabric, "net.fabricmc:intermediary:1.8.9", false},
        {LoaderType::Fabric, "", false},
        {LoaderType::Quilt, "org.quiltmc:quilt-loader:0.28.0", false},
        {LoaderType::Quilt, "net.fabricmc:fabric-loader:0.16.10", false},
        {LoaderType::Quilt, ":", false},
        {LoaderType::Quilt, "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_main_class_library(c.type, c.coordinate), c.matches)
            << traits(c.type).word << " " << c.coordinate;
}

// One loader's list keeps the service's order, and the other loader is not asked about: an
// outage of its service must not stop an install of this one.
TEST(LoaderLists, KeepServiceOrderAndAskOnlyForTheLoaderInUse) {
    struct Case {
        LoaderType type;
        std::string url;
    };
    for (const Case& c :
         std::vector<Case>{{LoaderType::Fabric, kFabricList}, {LoaderType::Quilt, kQuiltList}}) {
        SCOPED_TRACE(traits(c.type).word);
        FakeTransport transport;
        std::string body = "[";
        // 4294967295 is 2^32 - 1, the largest build number the record takes.
        body += loader("0.17.0-beta.1", "4294967295");
        body += ",";
        body += loader("0.16.10");
        body += "]";
        transport.serve(c.url, body);
        // The other loader's list answers 500, so asking for it would bring an error as well as a
        // second URL in the record.
        transport.answer_status(c.url == kFabricList ? kQuiltList : kFabricList, 500);
        Session session(settings(), transport);
        // The prefetch and the fetch name the same document, so the single URL expected below also
        // shows that the fetch does not ask again.
        prefetch_loader_versions(session, c.type);
        auto list = fetch_loader_versions_type(session, c.type);
        ASSERT_TRUE(list) << list.error().message;
        ASSERT_EQ(list->size(), 2u);
        EXPECT_EQ((*list)[0].version, "0.17.0-beta.1");
        EXPECT_EQ((*list)[0].build, 4294967295u);
        EXPECT_EQ((*list)[0].separator, ".");
        EXPECT_EQ((*list)[1].version_no_side, "0.16.10");
        EXPECT_EQ(transport.urls(), std::vector<std::string>{c.url});
    }
}

TEST(LoaderLists, Failures) {
    FakeTransport transport;
    {
        Session session(settings(), transport);
        // Nothing has been served yet, and the fake transport answers an unknown URL with 404.
        auto missing = fetch_loader_versions_type(session, LoaderType::Quilt);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message,
                  "HTTP error: kind status, url " + kQuiltList + ": status 404");
    }
    // One past the largest build number. The opening `[{"separator":".","build":` fills columns 1
    // to 26 and the ten digits columns 27 to 36, so the error points at the last digit.
    transport.serve(kFabricList, "[" + loader("0.16.10", "4294967296") + "]");
    {
        Session session(settings(), transport);
        auto too_big = fetch_loader_versions_type(session, LoaderType::Fabric);
        ASSERT_FALSE(too_big);
        EXPECT_EQ(too_big.error().message, "HTTP error: kind decode, url " + kFabricList +
                                               ": invalid value: number 4294967296, expected an "
                                               "integer from 0 to 4294967295 at line 1 column 36");
    }
}

// Build metadata after a plus sign leaves a version stable, and so does an empty text, which has
// no dash; a lone dash is enough to make it unstable.
TEST(LoaderVersion, StableMeansNoDashInVersion) {
    const std::pair<const char*, bool> cases[] = {{"0.16.10", true},
                                                  {"0.17.0-beta.1", false},
                                                  {"0.16.10+build.3", true},
                                                  {"-", false},
                                                  {"", true}};
    for (const auto& [text, stable] : cases) {
        LoaderVersion v;
        v.version = text;
        v.stable = !stable;  // the service's flag plays no part
        EXPECT_EQ(v.is_stable(), stable) << text;
    }
}

// Three entries make two keys. The two for "b1.7.3-client" differ in `maven` and `stable`, which
// shows that the whole record is replaced and not just part of it.
TEST(Intermediaries, MapKeepsTheLaterDuplicate) {
    FakeTransport transport;
    transport.serve(
        kMeta + "/v3/versions/intermediary",
        R"([{"maven":"net.fabricmc:intermediary:1.8.9","version":"1.8.9","stable":true,"versionNoSide":"1.8.9"},)"
        R"({"maven":"first","version":"b1.7.3-client","stable":true,"versionNoSide":"b1.7.3"},)"
        R"({"maven":"second","version":"b1.7.3-client","stable":false,"versionNoSide":"b1.7.3"}])");
    Session session(settings(), transport);
    auto map = fetch_intermediary_versions(session);
    ASSERT_TRUE(map) << map.error().message;
    EXPECT_EQ(map->size(), 2u);
    EXPECT_EQ(map->at("b1.7.3-client").maven, "second");
    EXPECT_FALSE(map->at("b1.7.3-client").stable);
    EXPECT_EQ(map->at("1.8.9").version_no_side, "1.8.9");
}

// The profile is asked for under the game version id it is given, as one path segment, and
// nothing else is asked for: the caller has the details.
TEST(LaunchProfile, PathsAreBuiltFromTheGivenIdOnly) {
    struct Case {
        LoaderType type;
        std::string game_version_id;
        std::string loader_version;
        GameSide side;
        std::string path;
    };
    // The last two cases are about encoding. In "../x#y" the slash and the hash are escaped while
    // the dots stay, since "..%2Fx%23y" is one ordinary segment. A segment of only "." or ".." has
    // its dots escaped too, because URL resolution would otherwise drop it or climb a level. The
    // plus sign in "0.16.10+build.3" goes through unchanged.
    const std::vector<Case> cases = {
        {LoaderType::Quilt, "b1.7.3", "0.28.0", GameSide::Server,
         "/v3/versions/quilt-loader/b1.7.3/0.28.0/server/json"},
        {LoaderType::Fabric, "1.8.9-client", "0.16.10", GameSide::Client,
         "/v3/versions/fabric-loader/1.8.9-client/0.16.10/profile/json"},
        {LoaderType::Fabric, "1.8.9-server", "0.16.10+build.3", GameSide::Server,
         "/v3/versions/fabric-loader/1.8.9-server/0.16.10+build.3/server/json"},
        {LoaderType::Fabric, "a b?", "../x#y", GameSide::Client,
         "/v3/versions/fabric-loader/a%20b%3F/..%2Fx%23y/profile/json"},
        {LoaderType::Quilt, "..", ".", GameSide::Client,
         "/v3/versions/quilt-loader/%2E%2E/%2E/profile/json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        FakeTransport transport;
        Session session(settings(), transport);
        auto text = fetch_launch_json(session, c.type, c.game_version_id, version(c.loader_version),
                                      c.side);
        ASSERT_FALSE(text);  // nothing served there
        EXPECT_EQ(transport.urls(), std::vector<std::string>{kMeta + c.path});
        // The document builder must name the very URL that the fetch asked for, since
        // fetch_profile_libraries takes its address from there.
        EXPECT_EQ(launch_profile_document(session.endpoints(), c.type, c.game_version_id,
                                          version(c.loader_version), c.side)
                      .url,
                  kMeta + c.path);
    }
}

// The client profile gives both the launch description and the libraries: one request.
TEST(LaunchProfile, ClientProfileIsAskedForOncePerSession) {
    FakeTransport transport;
    const std::string url = kMeta + "/v3/versions/fabric-loader/1.8.9/0.16.10/profile/json";
    // The loader comes first and the intermediary second, so exactly one library is left after the
    // loader.
    transport.serve(url, R"({"id":"p","libraries":[{"name":"net.fabricmc:fabric-loader:0.16.10",)"
                         R"("url":"u"},{"name":"net.fabricmc:intermediary:1.8.9","url":"u"}]})");
    Session session(settings(), transport);
    auto profile = fetch_launch_json(session, LoaderType::Fabric, "1.8.9", version("0.16.10"),
                                     GameSide::Client);
    ASSERT_TRUE(profile) << profile.error().message;
    auto libraries =
        fetch_profile_libraries(session, LoaderType::Fabric, "1.8.9", version("0.16.10"));
    ASSERT_TRUE(libraries) << libraries.error().message;
    EXPECT_EQ(libraries->size(), 1u);
    // The raw profile carries the project's name here, although the service sent the upstream one.
    EXPECT_EQ(profile->at("libraries").at(1).at("name"), "net.tamselmc:varnel-intermediary:1.8.9");
    // A third read, again of the raw profile, must still add no request.
    ASSERT_TRUE(fetch_launch_json(session, LoaderType::Fabric, "1.8.9", version("0.16.10"),
                                  GameSide::Client));
    EXPECT_EQ(transport.urls(), std::vector<std::string>{url});
}

// The "hashed" entry loses its five digest and size members but keeps "rules", and the
// intermediary without a url gains one. The "-extra" name is changed too, as only the prefix is
// compared. The loader's own entry keeps its digest. A numeric name, a missing name, a plain text
// and a name that merely contains the upstream coordinate all come through untouched.
TEST(LaunchProfile, PointsIntermediaryAtTheProjectRepository) {
    FakeTransport transport;
    transport.serve(
        kMeta + "/v3/versions/fabric-loader/1.8.9/0.16.10/profile/json",
        R"({"id":"fabric-loader-0.16.10-1.8.9","libraries":[)"
        R"({"sha1":"x","name":"org.quiltmc:hashed:1.8.9","size":5,"url":"https://maven.quiltmc.org/",)"
        R"("md5":"m","sha256":"s2","sha512":"s5","rules":[]},)"
        R"({"name":"net.fabricmc:intermediary:1.8.9"},)"
        R"({"url":"u","name":"net.fabricmc:intermediary-extra:1"},)"
        R"({"name":"net.fabricmc:fabric-loader:0.16.10","url":"https://maven.fabricmc.net/",)"
        R"("sha1":"kept","size":1},)"
        R"({"name":5},{"url":"no name"},"text",)"
        R"({"name":"x:net.fabricmc:intermediary"}],"mainClass":"M"})");
    Session session(settings(), transport);
    auto text = fetch_launch_json(session, LoaderType::Fabric, "1.8.9", version("0.16.10"),
                                  GameSide::Client);
    ASSERT_TRUE(text) << text.error().message;
    const json::Value& value = *text;
    const std::string r = kRepository;
    // Comparing the compact text also pins the order of members: a replaced url stays in its
    // place, as in the "-extra" entry, and an added one goes last.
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

TEST(LaunchProfile, Shapes) {
    const std::string url = kMeta + "/v3/versions/quilt-loader/1.8.9/0.28.0/server/json";
    struct Case {
        const char* body;
        const char* handed_on;
    };
    // In turn: a profile without "libraries" gets a null one at its end; an object in place of the
    // array is left alone, even though it names an upstream intermediary; and a profile that is
    // itself an array is handed on with its entries unchanged.
    const Case cases[] = {
        {R"({"id":"x","mainClass":"M"})",
         "{\n  \"id\": \"x\",\n  \"mainClass\": \"M\",\n  \"libraries\": null\n}"},
        {R"({"libraries":{"name":"org.quiltmc:hashed:1"}})",
         "{\n  \"libraries\": {\n    \"name\": \"org.quiltmc:hashed:1\"\n  }\n}"},
        {R"(["not", {"name": "net.fabricmc:intermediary:1"}])",
         "[\n  \"not\",\n  {\n    \"name\": \"net.fabricmc:intermediary:1\"\n  }\n]"},
    };
    FakeTransport transport;
    for (const Case& c : cases) {
        transport.serve(url, c.body);
        // A new Session for each case, because an earlier one would hand back the body it already
        // holds for this URL.
        Session session(settings(), transport);
        auto profile = fetch_launch_json(session, LoaderType::Quilt, "1.8.9", version("0.28.0"),
                                         GameSide::Server);
        ASSERT_TRUE(profile) << c.body << ": " << profile.error().message;
        EXPECT_EQ(json::pretty(*profile).value(), c.handed_on) << c.body;
    }
}

TEST(ProfileLibraries, AfterTheLoader) {
    // Builds a client profile with the given library names in order. Each url is "u/" and the
    // name, so a check can tell whether a url still belongs to its library.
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
    const std::string fabric = kMeta + "/v3/versions/fabric-loader/1.8.9/0.16.10/profile/json";
    const std::string quilt = kMeta + "/v3/versions/quilt-loader/b1.7.3-client/0.28.0/profile/json";
    struct Case {
        LoaderType type;
        std::string game_id;
        std::string url;
        std::string body;
        std::vector<std::string> expected;
    };
    // The second case has no loader and gives an empty list, not an error. In the third,
    // "fabric-loader-extra" already matches the prefix, so the real loader is among the libraries
    // returned. In the last, Fabric's loader in a Quilt profile does not count, and the cut comes
    // after Quilt's own.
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
    FakeTransport transport;
    for (const auto& c : cases) {
        transport.serve(c.url, c.body);
        Session session(settings(), transport);
        auto result =
            fetch_profile_libraries(session, c.type, c.game_id,
                                    version(c.type == LoaderType::Fabric ? "0.16.10" : "0.28.0"));
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(names(*result), c.expected);
        // Two guards in one: front() may not be called on an empty vector, and the case without a
        // loader expects exactly that.
        if (!result->empty()) {
            EXPECT_EQ(result->front().url, "u/" + result->front().name);
        }
    }
    // The typed record needs a url in each library. The entry's closing brace is at column 39,
    // where the decoder can first tell that the member is missing.
    transport.serve(fabric, R"({"id":"p","libraries":[{"name":"a:a:1"}]})");
    Session session(settings(), transport);
    auto broken = fetch_profile_libraries(session, LoaderType::Fabric, "1.8.9", version("0.16.10"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "HTTP error: kind decode, url " + fabric +
                                          ": missing field `url` at line 1 column 39");
}

}  // namespace
}  // namespace tamsel::net::meta
