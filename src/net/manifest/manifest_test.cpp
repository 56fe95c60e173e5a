/*
 * Runs the manifest module against a local document server, from the version list and version
 * details to side-specific ids, merged launch JSON and the LWJGL version. The suite shares one
 * server and points TAMSEL_MANIFEST_URL at it, so fetches reach fixture files unless a test serves
 * its own document at that path. A typical test serves documents, calls one fetch function and
 * compares compact JSON or the error message. Served documents stay in place until SetUp() runs,
 * which also clears the recorded request targets; some tests therefore call it again halfway.
 */
#include "net/manifest/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "support/test_support.h"

namespace tamsel::net::manifest {
namespace {

using tamsel::testing::DocumentServer;
using tamsel::testing::DocumentServerTest;
using tamsel::testing::replace_all;

const std::filesystem::path kFixtures =
    std::filesystem::path(TAMSEL_SOURCE_DIR) / "testdata" / "mc-versions";

// Serves the mc-versions fixtures under /mc-versions/ with their relative URLs made absolute,
// and documents set by a test under any other path (or instead of a fixture).
class ManifestTest : public DocumentServerTest {
  protected:
    // The environment variable can be set only once the server runs, since its base URL is not
    // known earlier, and it must be set before the first fetch. The handler may call url() because
    // it does so per request, when the server is already up.
    static void SetUpTestSuite() {
        DocumentServer& server =
            start_document_server([](const httplib::Request& req, httplib::Response& res) {
                // Answers that come after the others.
                if (req.path.starts_with("/late/")) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    // Other late paths answer 404 after the same pause, so a test can have either
                    // a document or a failure come in last.
                    if (req.path == "/late/object.json") {
                        res.set_content(R"({"order":"late","late":1})", "application/json");
                    } else {
                        res.status = 404;
                    }
                    return;
                }
                const std::string prefix = "/mc-versions/";
                // The prefix is tested first because the substr calls rely on it. A path with two
                // dots is refused so that requests stay inside the fixture directory, and a
                // directory or missing file becomes a 404.
                if (!req.path.starts_with(prefix) || req.path.find("..") != std::string::npos ||
                    !std::filesystem::is_regular_file(kFixtures / req.path.substr(prefix.size()))) {
                    res.status = 404;
                    return;
                }
                std::string body = testing::read_text(kFixtures / req.path.substr(prefix.size()));
                std::string base = url(prefix);
                // The fixtures hold relative URLs, but the port is known only at run time. In the
                // list, "version/1.8.9.json" gets the base in front; in version details,
                // "../manifest/ becomes the base plus manifest/. Documents below version/manifest/
                // are sent unchanged. The opening quote in each pattern limits the replacement to
                // the start of a JSON string.
                if (req.path == "/mc-versions/version_manifest.json")
                    body = replace_all(body, "\"version/", "\"" + base + "version/");
                else if (!req.path.starts_with("/mc-versions/version/manifest/"))
                    body = replace_all(body, "\"../manifest/", "\"" + base + "manifest/");
                res.set_content(body, "application/json");
            });
        ::setenv("TAMSEL_MANIFEST_URL", server.base_url().c_str(), 1);
    }
    // The variable goes before the server does, so nothing run later in this process is pointed at
    // a stopped server.
    static void TearDownTestSuite() {
        ::unsetenv("TAMSEL_MANIFEST_URL");
        stop_document_server();
    }

    // A version of the fixture manifest.
    static MinecraftVersion fixture(const std::string& id) {
        // Fetched once, at the first call, and kept for later tests. The absolute URLs inside stay
        // usable because the whole suite shares one server. The first call has to come while the
        // fixture list, not a test's replacement, is served.
        static const VersionManifest manifest = *fetch_versions();
        for (const auto& v : manifest.versions)
            if (v.id == id)
                return v;
        // The failure is recorded without ending the test, so the caller goes on with an empty
        // version.
        ADD_FAILURE() << "no version " << id;
        return {};
    }
    // A version whose details are served at /custom/details.json.
    static MinecraftVersion custom(const std::string& id = "custom") {
        // The base document is found through the id, as in
        // /mc-versions/version/manifest/custom.json, while details is a complete URL. A test can
        // therefore serve, replace or leave out either one by itself.
        return {.id = id,
                .type = "release",
                .url = "",
                .release_time = {},
                .details = url("/custom/details.json")};
    }
    // The manifests argument is pasted in as it is and must be a complete JSON array, brackets
    // included. The two downloads have different sizes, so a test can replace "size":2 and touch
    // the server entry alone.
    static std::string details(const std::string& manifests, bool shared = true) {
        return R"({"manifests":)" + manifests + R"(,"sharedMappings":)" +
               (shared ? "true" : "false") +
               R"(,"normalizedVersion":"1","downloads":{"client":{"sha1":"a","size":1,"url":"c"},)"
               R"("server":{"sha1":"b","size":2,"url":"s"}}})";
    }
};

TEST_F(ManifestTest, FetchVersionsReadsTheFullManifest) {
    auto manifest = fetch_versions();
    ASSERT_TRUE(manifest) << manifest.error().message;
    // The count and the ids below are those of the fixture file and have to change with it. The
    // first entry also shows that the list keeps the order of the document.
    EXPECT_EQ(manifest->versions.size(), 1172u);
    EXPECT_EQ(manifest->versions.front().id, "26.3-snapshot-9");
    EXPECT_EQ(manifest->latest.release, "26.2");
    EXPECT_EQ(manifest->latest.pending, "1.19_deep_dark_experimental_snapshot-1");
    MinecraftVersion v = fixture("1.8.9");
    EXPECT_EQ(v.type, "release");
    EXPECT_EQ(v.release_time, *time::parse_rfc3339("2015-12-09T00:00:00Z"));
    EXPECT_EQ(v.details, url("/mc-versions/version/1.8.9.json"));
}

TEST_F(ManifestTest, ManifestDecoding) {
    const std::string latest =
        R"({"old_alpha":"a","classic_server":"c","alpha_server":"s","old_beta":"b","snapshot":"n","release":"r","pending":"p"})";
    // The "time" member is not one of the record's fields; it is there to show that decoding
    // passes over it.
    auto version = [](const std::string& release_time) {
        return R"({"id":"1","type":"release","url":"u","time":"x","releaseTime":")" + release_time +
               R"(","details":"d"})";
    };
    {
        serve("/mc-versions/version_manifest.json", R"({"latest":)" + latest + R"(,"versions":[)" +
                                                        version("2015-12-09T02:00:00+02:00") + "," +
                                                        version("1600-01-01T00:00:00Z") + "]}");
        auto manifest = fetch_versions();
        ASSERT_TRUE(manifest) << manifest.error().message;
        // The offset is applied, not dropped: 02:00 at +02:00 is midnight UTC.
        EXPECT_EQ(manifest->versions.at(0).release_time,
                  *time::parse_rfc3339("2015-12-09T00:00:00Z"));
        // 64-bit nanoseconds counted from 1970 reach back only to 1677, so this date overflows if
        // the time type is ever narrowed to them.
        EXPECT_EQ(time::format_rfc3339(manifest->versions.at(1).release_time),
                  "1600-01-01T00:00:00Z");
    }
    struct Case {
        std::string body;
        std::string cause;
    };
    const std::string no_pending =
        R"({"old_alpha":"a","classic_server":"c","alpha_server":"s","old_beta":"b","snapshot":"n","release":"r"})";
    // The columns count from 1 and mark where the fault becomes certain. The first body has 10
    // characters before the inner object of 101, so 111 is that object's closing brace. In the
    // second, 221 is the closing quote of the time. The third shows that an array is taken as the
    // fields in order, here one instead of two.
    const std::vector<Case> cases = {
        {R"({"latest":)" + no_pending + R"(,"versions":[]})",
         "missing field `pending` at line 1 column 111"},
        {R"({"latest":)" + latest + R"(,"versions":[)" + version("2015-12-09T00:00:00") + "]}",
         "invalid value: string \"2015-12-09T00:00:00\", expected an RFC 3339 date-time with a UTC "
         "offset "
         "at line 1 column 221"},
        {"[" + latest + "]",
         "invalid length 1, expected struct VersionManifest with 2 elements at line 1 column 117"},
    };
    for (const auto& c : cases) {
        serve("/mc-versions/version_manifest.json", c.body);
        auto manifest = fetch_versions();
        ASSERT_FALSE(manifest) << c.body;
        EXPECT_EQ(manifest.error().message, "HTTP error: kind decode, url " +
                                                url("/mc-versions/version_manifest.json") + ": " +
                                                c.cause);
    }
}

TEST_F(ManifestTest, DownloadSizeIsAnUnsigned32BitInteger) {
    // 4294967295 is the largest 32-bit value. One more must be refused, not wrapped to 0, and
    // negative or fractional sizes are refused as well.
    const std::vector<std::pair<std::string, bool>> sizes = {
        {"0", true}, {"4294967295", true}, {"4294967296", false}, {"-1", false}, {"1.5", false}};
    for (const auto& [size, ok] : sizes) {
        serve("/custom/details.json",
              replace_all(details("[]"), R"("size":2)", R"("size":)" + size));
        auto result = fetch_version_details(custom());
        EXPECT_EQ(result.has_value(), ok) << size;
        if (ok) {
            EXPECT_EQ(std::to_string(result->downloads.server.value().size), size);
        }
    }
}

// With shared mappings both sides use the plain id; otherwise the side is appended, as in
// b1.7.3-client. A missing server download does not matter here: such a version still has a server
// id.
TEST_F(ManifestTest, GameVersionIdDependsOnSharedMappings) {
    struct Case {
        std::string id;
        std::string client, server;
    };
    const Case cases[] = {
        {"1.8.9", "1.8.9", "1.8.9"},
        {"b1.7.3", "b1.7.3-client", "b1.7.3-server"},
        {"1.2.5", "1.2.5-client", "1.2.5-server"},
        // Versions without a dedicated server download.
        {"a1.2.6", "a1.2.6-client", "a1.2.6-server"},
        {"rd-160052-launcher", "rd-160052-launcher-client", "rd-160052-launcher-server"},
    };
    for (const auto& c : cases) {
        MinecraftVersion v = fixture(c.id);
        // The id depends on a flag in the version's details, so getting it can fail; "failed" then
        // shows up as an ordinary mismatch.
        EXPECT_EQ(v.get_id(GameSide::Client).value_or("failed"), c.client);
        EXPECT_EQ(v.get_id(GameSide::Server).value_or("failed"), c.server);
    }
}

TEST_F(ManifestTest, ServerDownloadIsOptional) {
    const std::string client = R"({"sha1":"a","size":1,"url":"c"})";
    const std::string server = R"({"sha1":"b","size":2,"url":"s"})";
    struct Case {
        std::string downloads;
        bool has_server;
        std::string failure;  // empty: decodes
    };
    // An absent server and a null one both mean that there is none, and windows_server does not
    // stand in for it. A server that is present must be complete, so a missing size fails the
    // whole document, as does a missing client.
    const std::vector<Case> cases = {
        {R"({"client":)" + client + R"(,"server":)" + server + "}", true, ""},
        {R"({"client":)" + client + "}", false, ""},
        {R"({"client":)" + client + R"(,"server":null})", false, ""},
        {R"({"client":)" + client + R"(,"windows_server":)" + server + "}", false, ""},
        {R"({"server":)" + server + "}", false, "missing field `client`"},
        {R"({"client":)" + client + R"(,"server":{"sha1":"b","url":"s"}})", false,
         "missing field `size`"},
        {R"({"client":)" + client + R"(,"server":"s"})", false, "invalid type: string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.downloads);
        serve("/custom/details.json",
              R"({"manifests":[],"sharedMappings":true,"normalizedVersion":"1","downloads":)" +
                  c.downloads + "}");
        auto result = fetch_version_details(custom());
        if (!c.failure.empty()) {
            ASSERT_FALSE(result);
            // Only the cause is searched for, because the full message also carries the URL and
            // the position.
            EXPECT_NE(result.error().message.find(c.failure), std::string::npos)
                << result.error().message;
            continue;
        }
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->downloads.client.url, "c");
        ASSERT_EQ(result->downloads.server.has_value(), c.has_server);
        if (c.has_server) {
            EXPECT_EQ(result->downloads.server->sha1, "b");
            EXPECT_EQ(result->downloads.server->size, 2u);
        }
    }
}

TEST(MinecraftVersion, IsHistorical) {
    // Just the three exact words release, snapshot and pending count as current. Any other type is
    // historical, including the empty one, an unknown one and "Release" with a capital letter.
    const std::pair<const char*, bool> cases[] = {
        {"release", false},  {"snapshot", false},      {"pending", false},     {"old_beta", true},
        {"old_alpha", true}, {"classic_server", true}, {"alpha_server", true}, {"Release", true},
        {"", true},          {"unobfuscated", true},
    };
    for (const auto& [type, historical] : cases) {
        MinecraftVersion v;
        v.type = type;
        EXPECT_EQ(v.is_historical(), historical) << type;
    }
}

TEST(BuildVersionJson, BaseWinsManifestsOnlyAdd) {
    struct Case {
        const char* target;
        const char* manifest;
        const char* merged;
    };
    // Only two objects under the same name are merged, at any depth: {"x":{"y":1}} and
    // {"x":{"z":2},"w":3} give x with y and z, then w. In every other clash the target keeps its
    // value, so arrays are not joined and an object does not replace a text. A null counts as a
    // value and is added.
    const Case cases[] = {
        {R"({"mainClass":"A"})", R"({"mainClass":"B","assetIndex":"C"})",
         R"({"mainClass":"A","assetIndex":"C"})"},
        {R"({"downloads":{"client":1}})", R"({"downloads":{"server":2}})",
         R"({"downloads":{"client":1,"server":2}})"},
        {R"({"libraries":[1,2]})", R"({"libraries":[3]})", R"({"libraries":[1,2]})"},
        {R"({"a":"text"})", R"({"a":{"b":1}})", R"({"a":"text"})"},
        {R"({"a":{"b":1}})", R"({"a":"text"})", R"({"a":{"b":1}})"},
        {R"({"a":{"x":{"y":1}}})", R"({"a":{"x":{"z":2},"w":3}})",
         R"({"a":{"x":{"y":1,"z":2},"w":3}})"},
        {R"({"n":1})", R"({"n":1.0,"m":null})", R"({"n":1,"m":null})"},
        {R"({})", R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
        {R"({"a":{"b":[1],"c":{}}})", R"({"a":{"c":{},"b":[1]}})", R"({"a":{"b":[1],"c":{}}})"},
    };
    for (const auto& c : cases) {
        json::Value target = *json::parse(c.target);
        build_version_json_from_manifest(target, *json::parse(c.manifest));
        // Comparing text checks the order of members too: the target's come first in their own
        // order, then the added ones in the manifest's order. It also tells 1 from 1.0.
        EXPECT_EQ(json::compact(target).value(), c.merged) << c.target << " + " << c.manifest;
    }
    // Among several manifests the earlier one wins.
    json::Value target = json::Value::object();
    build_version_json_from_manifest(target, *json::parse(R"({"time":"first"})"));
    build_version_json_from_manifest(target, *json::parse(R"({"time":"second"})"));
    EXPECT_EQ(target["time"], "first");
}

TEST_F(ManifestTest, LaunchJsonOfFixtureVersions) {
    auto launch = fetch_launch_json(fixture("1.8.9"));
    ASSERT_TRUE(launch) << launch.error().message;
    auto text = json::pretty(*launch);
    EXPECT_TRUE(
        text->starts_with("{\n  \"arguments\": {},\n  \"assetIndex\": {\n    \"id\": \"1.8\","))
        << *text;
    auto merged = *launch;
    auto members = merged.get_ref<const json::Value::object_t&>();
    // The id is overwritten where it stands, as fifth member, and does not move to the end; launch
    // JSON keeps the order of its documents.
    EXPECT_EQ(members.begin()[4].first, "id");
    EXPECT_EQ(merged["id"], "1.8.9-vanilla");
    EXPECT_EQ(members.back().first, "minecraftArguments");

    auto beta = fetch_launch_json(fixture("b1.7.3"));
    EXPECT_EQ((*beta)["time"], "2011-07-07T22:00:00+00:00");
    EXPECT_EQ((*beta)["id"], "b1.7.3-vanilla");

    // Its details have no server download, which the client side does not need.
    auto rd = fetch_launch_json(fixture("rd-160052-launcher"));
    ASSERT_TRUE(rd) << rd.error().message;
    EXPECT_EQ((*rd)["id"], "rd-160052-launcher-vanilla");
}

TEST_F(ManifestTest, LaunchJsonEdgeCases) {
    const std::string base_path = "/mc-versions/version/manifest/custom.json";
    {
        // The base keeps its mainClass and has its id replaced in place. Of the manifests, m1 adds
        // extra as 1, m2 is an array and adds nothing without being an error, and m3 comes too
        // late for extra but adds last.
        serve(base_path, R"({"mainClass":"A","id":"x","z":1})");
        serve("/m1.json", R"({"mainClass":"B","extra":1})");
        serve("/m2.json", R"([1,2])");
        serve("/m3.json", R"({"extra":2,"last":true})");
        serve("/custom/details.json", details(R"([{"type":"t","url":")" + url("/m1.json") +
                                              R"("},)"
                                              R"({"type":"t","url":")" +
                                              url("/m2.json") +
                                              R"("},)"
                                              R"({"type":"t","url":")" +
                                              url("/m3.json") + R"("}])"));
        auto text = fetch_launch_json(custom());
        ASSERT_TRUE(text) << text.error().message;
        EXPECT_EQ(json::compact(*text).value(),
                  R"({"mainClass":"A","id":"custom-vanilla","z":1,"extra":1,"last":true})");
    }
    {
        // A base without an id gets one appended at the end.
        serve(base_path, R"({"mainClass":"A"})");
        serve("/custom/details.json", details("[]"));
        EXPECT_EQ(json::pretty(*fetch_launch_json(custom())).value(),
                  "{\n  \"mainClass\": \"A\",\n  \"id\": \"custom-vanilla\"\n}");
    }
    {
        // One manifest that cannot be fetched fails the whole launch JSON, and the error names
        // that manifest's URL. The base served in the block above is still in place.
        serve("/custom/details.json",
              details(R"([{"type":"t","url":")" + url("/absent.json") + R"("}])"));
        auto failed = fetch_launch_json(custom());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message,
                  "HTTP error: kind status, url " + url("/absent.json") + ": status 404 Not Found");
    }
    {
        // The details go out beside the base document; a base that is not an object is
        // still the failure reported, also when the details fail too.
        SetUp();
        serve(base_path, "[]");
        auto failed = fetch_launch_json(custom());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, "Error");
        auto seen = targets();
        // The two requests run side by side and may be recorded in either order.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::string>{"/custom/details.json", base_path}));
    }
}

TEST_F(ManifestTest, LaunchJsonFailsAtTheFirstFailingManifestInListOrder) {
    serve("/mc-versions/version/manifest/custom.json", R"({"mainClass":"A"})");
    serve("/early.json", R"({"order":"early","early":1})");
    serve("/broken.json", "{");
    // Builds version details that list the given paths in the order of the arguments, which is the
    // order the merge has to follow.
    auto manifests = [](std::initializer_list<const char*> paths) {
        std::string list;
        for (const char* path : paths)
            list += std::string(list.empty() ? "" : ",") + R"({"type":"t","url":")" + url(path) +
                    R"("})";
        return details("[" + list + "]");
    };
    // The later manifest's failure arrives first; the earlier one's is reported.
    serve("/custom/details.json", manifests({"/late/missing.json", "/absent.json"}));
    auto missing = fetch_launch_json(custom());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "HTTP error: kind status, url " + url("/late/missing.json") +
                                           ": status 404 Not Found");
    // A later failure counts once the manifests before it arrived.
    serve("/custom/details.json", manifests({"/late/object.json", "/broken.json"}));
    // The first manifest is good but slow, the second arrives at once and does not parse. Its
    // error is reported because nothing before it in the list failed.
    auto broken = fetch_launch_json(custom());
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message.starts_with("HTTP error: kind decode, url " +
                                                   url("/broken.json") + ": parse error"))
        << broken.error().message;
    // Merged in list order, whatever the order of arrival.
    serve("/custom/details.json", manifests({"/late/object.json", "/early.json"}));
    // The slow manifest stands first in the list, so its "order" value wins although the other
    // arrived sooner. The id comes last because the base has none and it is set after the merge.
    auto merged = fetch_launch_json(custom());
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_EQ(json::compact(*merged).value(),
              R"({"mainClass":"A","order":"late","late":1,"early":1,"id":"custom-vanilla"})");
}

TEST_F(ManifestTest, VersionIdIsOnePathSegment) {
    // A slash, question mark or hash in an id would change the path and is encoded, while the plus
    // stays. Dots beside other characters stay too, but an id of just two dots is encoded whole,
    // since a URL would otherwise read it as the parent directory.
    const std::pair<std::string, std::string> cases[] = {
        {"0.1+build.2", "/mc-versions/version/manifest/0.1+build.2.json"},
        {"a b?c#d", "/mc-versions/version/manifest/a%20b%3Fc%23d.json"},
        {"../../x", "/mc-versions/version/manifest/..%2F..%2Fx.json"},
        {"..", "/mc-versions/version/manifest/%2E%2E.json"},
    };
    for (const auto& [id, target] : cases) {
        // Clears the requests of the previous id, so that the comparison below sees this one's
        // alone.
        SetUp();
        EXPECT_FALSE(fetch_launch_json(custom(id)));  // nothing served there
        // The details go out beside it.
        auto seen = targets();
        std::erase(seen, "/custom/details.json");
        EXPECT_EQ(seen, std::vector<std::string>{target}) << id;
    }
}

TEST_F(ManifestTest, LwjglVersionOfFixtures) {
    // The ids span LWJGL 2 and 3. The nightly version contains hyphens itself, so the version part
    // of a library name has to be taken whole.
    const std::pair<const char*, const char*> cases[] = {
        {"1.8.9", "2.9.4-nightly-20150209"},
        {"b1.7.3", "2.9.0"},
        {"1.12.2", "2.9.4-nightly-20150209"},
        {"1.14.4", "3.2.1"},
        {"1.19.2", "3.3.1"},
        {"13w16a-04192037", "2.9.0"},
    };
    for (const auto& [id, lwjgl] : cases) {
        auto found = find_lwjgl_version(fixture(id));
        ASSERT_TRUE(found) << id << ": " << found.error().message;
        EXPECT_EQ(*found, lwjgl) << id;
    }
}

// The search goes through the manifests in list order and takes the first entry that is an object
// with a fitting name. Here m2 is passed over because its libraries are no array, and in m3 the
// glfw module, the numeric name, the bare string and the names without a version are skipped. The
// natives entry matches and gives 3.3.1 without its classifier, ahead of the later 9. No base
// document is served, so the manifests alone decide.
TEST_F(ManifestTest, LwjglSearchSkipsOtherNames) {
    serve("/m1.json", R"({"libraries":[]})");
    serve("/m2.json", R"({"libraries":{"name":"org.lwjgl:lwjgl:1"}})");
    serve(
        "/m3.json",
        R"({"libraries":[{"name":"org.lwjgl:lwjgl-glfw:3.3.1"},{"name":5},"org.lwjgl:lwjgl:0",)"
        R"({"name":"lwjgl"},{"name":"org.lwjgl:lwjgl"},{"name":"org.lwjgl:lwjgl:3.3.1:natives-linux"},)"
        R"({"name":"org.lwjgl:lwjgl:9"}]})");
    serve("/m4.json", R"({"libraries":[{"name":"other:lwjgl:1"}]})");
    std::string manifests;
    for (const char* m : {"/m1.json", "/m2.json", "/m3.json", "/m4.json"})
        manifests +=
            std::string(manifests.empty() ? "" : ",") + R"({"type":"t","url":")" + url(m) + R"("})";
    serve("/custom/details.json", details("[" + manifests + "]"));
    EXPECT_EQ(find_lwjgl_version(custom()).value_or("failed"), "3.3.1");

    // All documents arrive but none names the library, which is an error of its own that carries
    // the version id.
    serve("/custom/details.json", details(R"([{"type":"t","url":")" + url("/m1.json") + R"("}])"));
    auto missing = find_lwjgl_version(custom());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Unable to find lwjgl version for Minecraft custom");
}

}  // namespace
}  // namespace tamsel::net::manifest
