/*
 * Runs the manifest client against an in-process fake transport, from the version manifest through
 * version details and merged launch JSON to the LWJGL version. The tests hand a body to the
 * transport under a URL, open a Session over it, call one of the fetch functions and check the
 * decoded value, the error text or the list of URLs asked for. Fixture documents are read from
 * disk once and shared by the tests, while the transport belongs to a single test or case. A
 * session keeps what it has fetched, so a test that changes a served body opens a new session
 * afterwards.
 */
#include "net/manifest/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/manifest/manifest_reader.h"
#include "support/fake_transport.h"
#include "support/files.h"

namespace tamsel::net::manifest {
namespace {

using tamsel::testing::fake_settings;
using tamsel::testing::FakeTransport;
using tamsel::testing::replace_all;

const std::filesystem::path kFixtures =
    std::filesystem::path(TAMSEL_SOURCE_DIR) / "testdata" / "mc-versions";

// The manifest service of fake_settings().
const std::string kBase = "https://manifest.test";
// Built from kBase and used by kManifestUrl, so the three must stay in this order: namespace-scope
// objects of one source file that need run-time construction are constructed from top to bottom.
const std::string kMcVersions = kBase + "/mc-versions/";
const std::string kManifestUrl = kMcVersions + "version_manifest.json";

// The path needs its leading slash, since nothing is put between it and kBase.
std::string at(const std::string& path) {
    return kBase + path;
}

// The fixtures as the mirror serves them under /mc-versions/: their relative URLs made
// absolute. By URL.
const std::map<std::string, std::string>& fixture_documents() {
    // Built on the first call and kept until the program ends, so references into the map stay
    // valid across tests.
    static const std::map<std::string, std::string> documents = [] {
        std::map<std::string, std::string> out;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(kFixtures)) {
            if (!entry.is_regular_file() || entry.path().extension() != ".json")
                continue;
            // generic_string() yields forward slashes on every platform, so the relative path can
            // be used as the tail of a URL.
            std::string relative = entry.path().lexically_relative(kFixtures).generic_string();
            std::string body = testing::read_text(entry.path());
            // The manifest names details as version/1.8.9.json, while documents in version/ name
            // manifests as ../manifest/ paths; both get the kMcVersions prefix here. The opening
            // quote in the search text limits the change to strings that begin with the relative
            // path. Files under version/manifest/ are served as they are on disk.
            if (relative == "version_manifest.json")
                body = replace_all(body, "\"version/", "\"" + kMcVersions + "version/");
            else if (!relative.starts_with("version/manifest/"))
                body = replace_all(body, "\"../manifest/", "\"" + kMcVersions + "manifest/");
            out.emplace(kMcVersions + relative, std::move(body));
        }
        return out;
    }();
    return documents;
}

// at() throws when the manifest fixture is not on disk, so a missing file shows up as an exception
// and not as an empty body.
const std::string& fixture_manifest_text() {
    return fixture_documents().at(kManifestUrl);
}

// Version by version, so that a difference names the version.
void expect_same(const VersionManifest& a, const VersionManifest& b) {
    EXPECT_EQ(a.latest, b.latest);
    // Equal sizes are a precondition of the indexing below. A failed ASSERT leaves this helper but
    // not the test that called it.
    ASSERT_EQ(a.versions.size(), b.versions.size());
    for (std::size_t i = 0; i < a.versions.size(); ++i)
        EXPECT_EQ(a.versions[i], b.versions[i]) << a.versions[i].id;
    // Catches a difference in any part that operator== covers but the checks above do not name.
    EXPECT_EQ(a, b);
}

// A version whose details a test serves at /custom/details.json.
MinecraftVersion custom(const std::string& id = "custom") {
    // The details URL is the same whatever the id. The id still decides which base document is
    // asked for, as version/manifest/custom.json for the default, and the id written into the
    // launch JSON.
    return {.id = id,
            .type = "release",
            .url = "",
            .release_time = {},
            .details = at("/custom/details.json")};
}

// The manifests argument is pasted in unquoted, so it must itself be a JSON array, such as the
// result of manifest_list(). Client and server have different sizes, which lets a test replace the
// server's "size":2 without touching the client's.
std::string details(const std::string& manifests, bool shared = true) {
    return R"({"manifests":)" + manifests + R"(,"sharedMappings":)" + (shared ? "true" : "false") +
           R"(,"normalizedVersion":"1","downloads":{"client":{"sha1":"a","size":1,"url":"c"},)"
           R"("server":{"sha1":"b","size":2,"url":"s"}}})";
}

// The "manifests" list of details naming these URLs.
std::string manifest_list(const std::vector<std::string>& urls) {
    // A comma goes before each element but the first, so no URLs give "[]". The URLs are not
    // escaped and must not contain quotes or backslashes.
    std::string list;
    for (const std::string& url : urls)
        list += std::string(list.empty() ? "" : ",") + R"({"type":"t","url":")" + url + R"("})";
    return "[" + list + "]";
}

// Polls, since the fake has no hook for it; gives up after a while so that a fault fails
// the assertions that follow instead of hanging.
void wait_until(const std::function<bool()>& done) {
    // The steady clock keeps the limit at 20 seconds even if the system time is changed. The
    // caller is not told whether the condition held or time ran out.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Passes transfers on to the fake, noting which bodies go to a sink a reader follows while
// they arrive.
class SinkRecorder final : public Transport {
  public:
    // Keeps a reference, so the fake must outlive the recorder; tests declare the recorder after
    // the one and before the session that uses it.
    explicit SinkRecorder(FakeTransport& inner) : inner_(inner) {}
    TransferId start(TransferRequest request, OnFinished on_finished) override {
        {
            // The lock covers just the note in the map and is released before the transfer is
            // passed on, so nothing the inner transport does in start() runs under it.
            std::lock_guard lock(mutex_);
            // Must come before the request is moved from below. A null sink and a sink of another
            // type both give false, and a second request for the same URL replaces the first
            // entry.
            arriving_[request.url] = dynamic_cast<ArrivingBody*>(request.sink) != nullptr;
        }
        return inner_.start(std::move(request), std::move(on_finished));
    }
    void cancel(TransferId id) override { inner_.cancel(id); }
    // Returns a copy made under the lock, so the caller can compare it while transfers still start
    // on other threads.
    std::map<std::string, bool> arriving() const {
        std::lock_guard lock(mutex_);
        return arriving_;
    }

  private:
    FakeTransport& inner_;
    mutable std::mutex mutex_;
    std::map<std::string, bool> arriving_;
};

// Serves the fixtures; each test makes its sessions over `transport`.
class ManifestTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test, so a body that one test replaces is
    // back to the fixture text in the next.
    ManifestTest() {
        for (const auto& [url, body] : fixture_documents())
            transport.serve(url, body);
    }

    // A version of the fixture manifest.
    static MinecraftVersion fixture(const std::string& id) {
        // Decoded straight from the text and not fetched, so looking up a version adds nothing to
        // transport.urls(), which some tests compare exactly.
        static const VersionManifest manifest =
            decode_body<VersionManifest>(kManifestUrl, fixture_manifest_text()).value();
        for (const auto& v : manifest.versions)
            if (v.id == id)
                return v;
        // ASSERT macros cannot be used in a function that returns a value. This records the
        // failure and lets the test go on with an empty version.
        ADD_FAILURE() << "no version " << id;
        return {};
    }
    FakeTransport transport;
};

TEST_F(ManifestTest, FetchVersionsReadsTheFullManifest) {
    Session session(fake_settings(), transport);
    auto manifest = fetch_versions(session);
    ASSERT_TRUE(manifest) << manifest.error().message;
    // This count and the ids below describe the stored manifest and have to change together with
    // it.
    EXPECT_EQ(manifest->versions.size(), 1172u);
    EXPECT_EQ(manifest->versions.front().id, "26.3-snapshot-9");
    EXPECT_EQ(manifest->latest.release, "26.2");
    EXPECT_EQ(manifest->latest.pending, "1.19_deep_dark_experimental_snapshot-1");
    auto v = std::find_if(manifest->versions.begin(), manifest->versions.end(),
                          [](const MinecraftVersion& each) { return each.id == "1.8.9"; });
    ASSERT_NE(v, manifest->versions.end());
    EXPECT_EQ(v->type, "release");
    EXPECT_EQ(v->release_time, *time::parse_rfc3339("2015-12-09T00:00:00Z"));
    // An absolute URL here shows that the relative path in the stored manifest was rewritten
    // before serving.
    EXPECT_EQ(v->details, kMcVersions + "version/1.8.9.json");
    // Compares the whole list, so a repeated request or one for another document fails too.
    EXPECT_EQ(transport.urls(), std::vector<std::string>{kManifestUrl});
}

// The manifest goes to a sink the fast reader follows while the body arrives (in pieces from
// the fake), and what comes out is what the general decoder makes of the same text.
TEST_F(ManifestTest, FetchVersionsReadsWhileTheBodyArrivesAsTheDecoderWould) {
    SinkRecorder recorder(transport);
    Session session(fake_settings(), recorder);
    auto read = fetch_versions(session);
    ASSERT_TRUE(read) << read.error().message;
    // The map must hold this one entry: a single URL was asked for, and its sink was an
    // ArrivingBody.
    EXPECT_EQ(recorder.arriving(), (std::map<std::string, bool>{{kManifestUrl, true}}));
    // Guards the point of the test: with a body of 65,536 bytes or less, reading during arrival
    // would hardly be exercised.
    ASSERT_GT(fixture_manifest_text().size(), 4096u * 16) << "arrives in many pieces";
    auto general = decode_body<VersionManifest>(kManifestUrl, fixture_manifest_text());
    ASSERT_TRUE(general) << general.error().message;
    expect_same(*read, *general);
}

// What the fast reader refuses, while it arrives or whole, fails as the general decoder
// fails on it: its message, its position.
TEST_F(ManifestTest, ManifestTheFastReaderRefusesFailsWithTheDecodersMessage) {
    const std::string& real = fixture_manifest_text();
    const std::string first_id = R"("id": "26.3-snapshot-9",)";
    // Starts with the comma that ends the line before, so cutting this text out leaves valid JSON
    // that merely lacks the field.
    const std::string first_details =
        ",\n      \"details\": \"" + kMcVersions + "version/26.3-snapshot-9.json\"";
    const std::string latest = R"("latest": {)";
    const std::string release = R"("release": "26.2",)";
    const std::string other_latest =
        R"({"old_alpha":"a","classic_server":"c","alpha_server":"s","old_beta":"b",)"
        R"("snapshot":"n","release":"r","pending":"p"})";
    // If the fixture's layout changed, a replacement would find nothing and the case would run on
    // an intact manifest. This check names the text that is gone.
    for (const std::string& part : {first_id, first_details, latest, release})
        ASSERT_NE(real.find(part), std::string::npos) << part;
    struct Case {
        std::string name;
        std::string body;
        std::string cause;
    };
    // A duplicate is reported at the closing quote of the second key. In the first case, 6 spaces
    // of indent, 24 characters of the first id member and a space make 31, and the 4 characters of
    // the repeated "id" end at column 35. A missing field is reported at the brace that closes its
    // object, hence columns 5 and 3.
    const std::vector<Case> cases = {
        {"field twice", replace_all(real, first_id, first_id + R"( "id": "again",)"),
         "duplicate field `id` at line 15 column 35"},
        {"latest twice", replace_all(real, latest, R"("latest": )" + other_latest + ", " + latest),
         "duplicate field `latest` at line 3 column 137"},
        {"latest field twice", replace_all(real, release, release + " " + release),
         "duplicate field `release` at line 9 column 32"},
        {"field missing", replace_all(real, first_details, ""),
         "missing field `details` at line 20 column 5"},
        {"latest field missing", replace_all(real, release, ""),
         "missing field `release` at line 12 column 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Precondition of the case: had the fast reader accepted the body, the comparison below
        // would say nothing about what follows a refusal.
        ASSERT_FALSE(read_version_manifest(c.body)) << "the fast reader takes it";
        // Takes the place of the body served under this URL before. The session has to be new for
        // each case, since an older one would answer from what it kept.
        transport.serve(kManifestUrl, c.body);
        Session session(fake_settings(), transport);
        auto fetched = fetch_versions(session);
        ASSERT_FALSE(fetched);
        const std::string expected =
            "HTTP error: kind decode, url " + kManifestUrl + ": " + c.cause;
        EXPECT_EQ(fetched.error().message, expected);
        auto general = decode_body<VersionManifest>(kManifestUrl, c.body);
        ASSERT_FALSE(general);
        EXPECT_EQ(general.error().message, expected);
    }
}

TEST_F(ManifestTest, ManifestDecoding) {
    const std::string latest =
        R"({"old_alpha":"a","classic_server":"c","alpha_server":"s","old_beta":"b","snapshot":"n","release":"r","pending":"p"})";
    // The "time" member is "x", which is no date, and the first block still decodes. Of the two
    // times, releaseTime is the one that has to parse.
    auto version = [](const std::string& release_time) {
        return R"({"id":"1","type":"release","url":"u","time":"x","releaseTime":")" + release_time +
               R"(","details":"d"})";
    };
    {
        // The first time carries an offset: 02:00 at +02:00 is 00:00 UTC, the value expected
        // below.
        transport.serve(kManifestUrl, R"({"latest":)" + latest + R"(,"versions":[)" +
                                          version("2015-12-09T02:00:00+02:00") + "," +
                                          version("1600-01-01T00:00:00Z") + "]}");
        Session session(fake_settings(), transport);
        auto manifest = fetch_versions(session);
        ASSERT_TRUE(manifest) << manifest.error().message;
        EXPECT_EQ(manifest->versions.at(0).release_time,
                  *time::parse_rfc3339("2015-12-09T00:00:00Z"));
        // Checks a date far before 1970. A signed 64-bit count of nanoseconds from 1970 reaches
        // back to 1677 and could not hold it.
        EXPECT_EQ(time::format_rfc3339(manifest->versions.at(1).release_time),
                  "1600-01-01T00:00:00Z");
    }
    struct Case {
        std::string body;
        std::string cause;
    };
    const std::string no_pending =
        R"({"old_alpha":"a","classic_server":"c","alpha_server":"s","old_beta":"b","snapshot":"n","release":"r"})";
    // The columns follow from the text. In the first case {"latest": takes 10 characters and the
    // object without pending 101, so its closing brace is at 111. The date without an offset is
    // reported at its closing quote, column 221. The last case is a JSON array, which is read as
    // the struct's fields in order and has one element where two are needed.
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
        transport.serve(kManifestUrl, c.body);
        Session session(fake_settings(), transport);
        auto manifest = fetch_versions(session);
        ASSERT_FALSE(manifest) << c.body;
        EXPECT_EQ(manifest.error().message,
                  "HTTP error: kind decode, url " + kManifestUrl + ": " + c.cause);
    }
}

TEST_F(ManifestTest, DownloadSizeIsAnUnsigned32BitInteger) {
    // The accepted range ends at 2^32 - 1 = 4294967295; one more, a negative number and a fraction
    // must each fail the decoding and not be wrapped or rounded.
    const std::vector<std::pair<std::string, bool>> sizes = {
        {"0", true}, {"4294967295", true}, {"4294967296", false}, {"-1", false}, {"1.5", false}};
    for (const auto& [size, ok] : sizes) {
        transport.serve(at("/custom/details.json"),
                        replace_all(details("[]"), R"("size":2)", R"("size":)" + size));
        Session session(fake_settings(), transport);
        auto result = fetch_version_details(session, custom());
        EXPECT_EQ(result.has_value(), ok) << size;
        if (ok) {
            // Compared as text with the number that was served, so a value cut short on the way
            // would show even though decoding succeeded.
            EXPECT_EQ(std::to_string(result->downloads.server.value().size), size);
        }
    }
}

TEST_F(ManifestTest, GameVersionIdDependsOnSharedMappings) {
    struct Case {
        std::string id;
        std::string client, server;
    };
    // For 1.8.9 both sides share the plain id; the others get a -client or -server suffix. The
    // suffix is appended to the whole id, so rd-160052-launcher becomes rd-160052-launcher-client.
    // A server id is formed even where the details offer no server download.
    const Case cases[] = {
        {"1.8.9", "1.8.9", "1.8.9"},
        {"b1.7.3", "b1.7.3-client", "b1.7.3-server"},
        {"1.2.5", "1.2.5-client", "1.2.5-server"},
        // Versions without a dedicated server download.
        {"a1.2.6", "a1.2.6-client", "a1.2.6-server"},
        {"rd-160052-launcher", "rd-160052-launcher-client", "rd-160052-launcher-server"},
    };
    Session session(fake_settings(), transport);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        MinecraftVersion v = fixture(c.id);
        auto details = fetch_version_details(session, v);
        ASSERT_TRUE(details) << details.error().message;
        EXPECT_EQ(game_version_id(v, *details, GameSide::Client), c.client);
        EXPECT_EQ(game_version_id(v, *details, GameSide::Server), c.server);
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
    // An absent server, a null one and an unknown key such as windows_server all decode to no
    // server download. A server that is present but malformed fails the whole document and is not
    // taken as absent, and the client is required.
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
        transport.serve(
            at("/custom/details.json"),
            R"({"manifests":[],"sharedMappings":true,"normalizedVersion":"1","downloads":)" +
                c.downloads + "}");
        Session session(fake_settings(), transport);
        auto result = fetch_version_details(session, custom());
        if (!c.failure.empty()) {
            ASSERT_FALSE(result);
            // Searches for a part of the message, because the cases give just the cause and leave
            // out the text around it.
            EXPECT_NE(result.error().message.find(c.failure), std::string::npos)
                << result.error().message;
            continue;
        }
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->downloads.client.url, "c");
        // Has to be an ASSERT, because the lines below dereference the optional.
        ASSERT_EQ(result->downloads.server.has_value(), c.has_server);
        if (c.has_server) {
            EXPECT_EQ(result->downloads.server->sha1, "b");
            EXPECT_EQ(result->downloads.server->size, 2u);
        }
    }
}

TEST(MinecraftVersion, IsHistorical) {
    // Of these types just release, snapshot and pending are not historical. The match is exact, so
    // "Release" with a capital, an empty type and an unknown one all count as historical.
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
    // Objects are merged member by member at every depth, and new members go after the existing
    // ones in the manifest's order. Where either side is not an object, the target's value stays:
    // [1,2] does not take in [3], and text is not replaced by an object. A null in the manifest is
    // still added when the target lacks the key.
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
        // Comparing the compact text also checks the order of members and that 1 has not become
        // 1.0.
        EXPECT_EQ(json::compact(target).value(), c.merged) << c.target << " + " << c.manifest;
    }
    // Among several manifests the earlier one wins.
    json::Value target = json::Value::object();
    build_version_json_from_manifest(target, *json::parse(R"({"time":"first"})"));
    build_version_json_from_manifest(target, *json::parse(R"({"time":"second"})"));
    EXPECT_EQ(target["time"], "first");
}

TEST_F(ManifestTest, LaunchJsonOfFixtureVersions) {
    Session session(fake_settings(), transport);
    auto launch = fetch_launch_json(session, fixture("1.8.9"));
    ASSERT_TRUE(launch) << launch.error().message;
    auto text = json::pretty(*launch);
    EXPECT_TRUE(
        text->starts_with("{\n  \"arguments\": {},\n  \"assetIndex\": {\n    \"id\": \"1.8\","))
        << *text;
    auto merged = *launch;
    auto members = merged.get_ref<const json::Value::object_t&>();
    // "id" stands fifth and not last: the new id replaces the value of a member the base document
    // already has, and the member keeps its place.
    EXPECT_EQ(members.begin()[4].first, "id");
    EXPECT_EQ(merged["id"], "1.8.9-vanilla");
    EXPECT_EQ(members.back().first, "minecraftArguments");

    auto beta = fetch_launch_json(session, fixture("b1.7.3"));
    ASSERT_TRUE(beta) << beta.error().message;
    EXPECT_EQ((*beta)["time"], "2011-07-07T22:00:00+00:00");
    EXPECT_EQ((*beta)["id"], "b1.7.3-vanilla");

    // Its details have no server download, which the client side does not need.
    auto rd = fetch_launch_json(session, fixture("rd-160052-launcher"));
    ASSERT_TRUE(rd) << rd.error().message;
    EXPECT_EQ((*rd)["id"], "rd-160052-launcher-vanilla");
    EXPECT_EQ((*rd)["mainClass"], "com.mojang.rubydung.RubyDung");
}

TEST_F(ManifestTest, LaunchJsonEdgeCases) {
    const std::string base_url = kMcVersions + "version/manifest/custom.json";
    {
        // Traced through the list: m1 loses its mainClass to the base but adds extra as 1; m2 is
        // an array and adds nothing, without causing a failure; m3 loses its extra of 2 to m1 and
        // adds last. The id "x" is overwritten where it stands.
        transport.serve(base_url, R"({"mainClass":"A","id":"x","z":1})");
        transport.serve(at("/m1.json"), R"({"mainClass":"B","extra":1})");
        transport.serve(at("/m2.json"), R"([1,2])");
        transport.serve(at("/m3.json"), R"({"extra":2,"last":true})");
        transport.serve(at("/custom/details.json"),
                        details(manifest_list({at("/m1.json"), at("/m2.json"), at("/m3.json")})));
        Session session(fake_settings(), transport);
        auto text = fetch_launch_json(session, custom());
        ASSERT_TRUE(text) << text.error().message;
        EXPECT_EQ(json::compact(*text).value(),
                  R"({"mainClass":"A","id":"custom-vanilla","z":1,"extra":1,"last":true})");
    }
    {
        transport.serve(base_url, R"({"mainClass":"A"})");
        transport.serve(at("/custom/details.json"), details("[]"));
        Session session(fake_settings(), transport);
        // This base has no id, so the member is appended at the end.
        EXPECT_EQ(json::pretty(*fetch_launch_json(session, custom())).value(),
                  "{\n  \"mainClass\": \"A\",\n  \"id\": \"custom-vanilla\"\n}");
    }
    {
        // The base document of the block above is still served, so the manifest is the one
        // document that cannot be had.
        transport.serve(at("/custom/details.json"), details(manifest_list({at("/absent.json")})));
        Session session(fake_settings(), transport);
        auto failed = fetch_launch_json(session, custom());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message,
                  "HTTP error: kind status, url " + at("/absent.json") + ": status 404");
    }
    {
        // The details go out beside the base document; a base that is not an object is
        // still the failure reported, also when the details fail too.
        FakeTransport bare;
        bare.serve(base_url, "[]");
        Session session(fake_settings(), bare);
        auto failed = fetch_launch_json(session, custom());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message,
                  "The base launch document of Minecraft custom is not a JSON object");
        // The two requests go out together and their order is not fixed, so the list is sorted;
        // the expected list is written in sorted order.
        auto seen = bare.urls();
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::string>{at("/custom/details.json"), base_url}));
    }
}

// The first manifest of each case is held back until every other transfer has finished, so
// that it arrives last.
TEST(LaunchJsonManifests, FailAtTheFirstFailingManifestInListOrder) {
    const std::string base_url = kMcVersions + "version/manifest/custom.json";
    const std::string late_object = at("/late/object.json"),
                      late_missing = at("/late/missing.json");
    const std::string early = at("/early.json"), broken = at("/broken.json");
    const std::string absent = at("/absent.json");
    struct Case {
        std::string name;
        std::vector<std::string> manifests;
        std::string failure;  // how the failure starts; empty: merges
        std::string merged;
    };
    // In the first case both manifests fail and the held one, first in the list, is reported. In
    // the second the held one succeeds, so the failure of the next is reported. In the third
    // "order" is "late" although that manifest arrives last, and the id comes after all merged
    // members because the base has none.
    const std::vector<Case> cases = {
        {"the later manifest's failure arrives first; the earlier one's is reported",
         {late_missing, absent},
         "HTTP error: kind status, url " + late_missing + ": status 404",
         ""},
        {"a later failure counts once the manifests before it arrived",
         {late_object, broken},
         "HTTP error: kind decode, url " + broken + ": parse error",
         ""},
        {"merged in list order, whatever the order of arrival",
         {late_object, early},
         "",
         R"({"mainClass":"A","order":"late","late":1,"early":1,"id":"custom-vanilla"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTransport transport;
        transport.serve(base_url, R"({"mainClass":"A"})");
        transport.serve(late_object, R"({"order":"late","late":1})");
        transport.serve(early, R"({"order":"early","early":1})");
        transport.serve(broken, "{");
        transport.serve(at("/custom/details.json"), details(manifest_list(c.manifests)));
        // The hold must be in place before the fetch starts, or the manifest could arrive early.
        transport.hold(c.manifests[0]);
        // The fetch below blocks this thread until it has a result, so the held transfer has to be
        // released from another one.
        std::thread releaser([&] {
            wait_until([&] {
                auto urls = transport.urls();
                // Both conditions are needed. A single running transfer could also be the base
                // document or the details before any manifest was asked for; once the second
                // manifest has been requested, the one still going is the held one.
                return std::find(urls.begin(), urls.end(), c.manifests[1]) != urls.end() &&
                       transport.going() == 1;
            });
            // Also reached when the wait times out, so the fetch can end and the assertions get to
            // run.
            transport.release(c.manifests[0]);
        });
        Session session(fake_settings(), transport);
        auto result = fetch_launch_json(session, custom());
        // Must come before the assertions: a failed ASSERT returns from the test, and destroying a
        // thread that has not been joined terminates the program.
        releaser.join();
        if (!c.failure.empty()) {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().message.starts_with(c.failure)) << result.error().message;
        } else {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(json::compact(*result).value(), c.merged);
        }
    }
}

TEST(LaunchJsonBase, VersionIdIsOnePathSegment) {
    // Characters that would end or split the path segment are percent-encoded: a space becomes
    // %20, ? becomes %3F, # becomes %23 and / becomes %2F, while + stays. An id of just two dots
    // has the dots encoded as well; in ../../x they stay, since the encoded slashes make them part
    // of a longer segment.
    const std::pair<std::string, std::string> cases[] = {
        {"0.1+build.2", "/mc-versions/version/manifest/0.1+build.2.json"},
        {"a b?c#d", "/mc-versions/version/manifest/a%20b%3Fc%23d.json"},
        {"../../x", "/mc-versions/version/manifest/..%2F..%2Fx.json"},
        {"..", "/mc-versions/version/manifest/%2E%2E.json"},
    };
    for (const auto& [id, path] : cases) {
        FakeTransport transport;
        Session session(fake_settings(), transport);
        EXPECT_FALSE(fetch_launch_json(session, custom(id)));  // nothing served there
        // The details go out beside it.
        auto seen = transport.urls();
        // Drops the details URL wherever it stands in the list. What remains must be exactly one
        // request, with the id encoded as expected.
        std::erase(seen, at("/custom/details.json"));
        EXPECT_EQ(seen, std::vector<std::string>{at(path)}) << id;
    }
}

// However often a document is prefetched and fetched, one session asks for it once; its
// failure too is kept.
TEST_F(ManifestTest, OneSessionAsksForEachDocumentOnce) {
    Session session(fake_settings(), transport);
    const MinecraftVersion v = fixture("1.12.2");
    ASSERT_TRUE(fetch_versions(session));
    ASSERT_TRUE(fetch_versions(session));
    // This variable hides the helper function details() for the rest of the test.
    auto details = prefetch_launch_json(session, v);
    ASSERT_TRUE(details) << details.error().message;
    ASSERT_EQ(details->manifests.size(), 5u);
    auto first = fetch_launch_json(session, v);
    auto second = fetch_launch_json(session, v);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*first, *second);
    // value_or turns a failure into text that cannot match, so it is reported as a mismatch.
    EXPECT_EQ(find_lwjgl_version(session, v, *details).value_or("failed"),
              "2.9.4-nightly-20150209");
    ASSERT_TRUE(fetch_version_details(session, v));

    // Eight requests in all for the calls above: the version manifest, the base document, the
    // details and the five manifests they list.
    std::vector<std::string> expected = {kManifestUrl, kMcVersions + "version/manifest/1.12.2.json",
                                         v.details};
    for (const auto& manifest : details->manifests)
        expected.push_back(manifest.url);
    auto seen = transport.urls();
    std::sort(expected.begin(), expected.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected);

    const MinecraftVersion missing = custom("missing");
    auto failed = fetch_launch_json(session, missing);
    auto again = fetch_launch_json(session, missing);
    ASSERT_FALSE(failed);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, failed.error().message);
    auto after = transport.urls();
    // Two more than before: the base document and the details of the missing version, which are
    // asked for together. The second fetch adds none, because the session answers it with the
    // failure it kept.
    EXPECT_EQ(after.size(), seen.size() + 2) << ::testing::PrintToString(after);
}

TEST_F(ManifestTest, LwjglVersionOfFixtures) {
    const std::pair<const char*, const char*> cases[] = {
        {"1.8.9", "2.9.4-nightly-20150209"},
        {"b1.7.3", "2.9.0"},
        {"1.12.2", "2.9.4-nightly-20150209"},
        {"1.14.4", "3.2.1"},
        {"1.19.2", "3.3.1"},
        {"13w16a-04192037", "2.9.0"},
    };
    // One session serves all the cases, so a manifest that several versions list is transferred
    // once.
    Session session(fake_settings(), transport);
    for (const auto& [id, lwjgl] : cases) {
        MinecraftVersion v = fixture(id);
        auto details = fetch_version_details(session, v);
        ASSERT_TRUE(details) << id << ": " << details.error().message;
        auto found = find_lwjgl_version(session, v, *details);
        ASSERT_TRUE(found) << id << ": " << found.error().message;
        EXPECT_EQ(*found, lwjgl) << id;
    }
}

TEST(LwjglSearch, SkipsOtherNames) {
    FakeTransport transport;
    transport.serve(at("/m1.json"), R"({"libraries":[]})");
    transport.serve(at("/m2.json"), R"({"libraries":{"name":"org.lwjgl:lwjgl:1"}})");
    // Each entry before the natives one fails to match: another artifact, a name that is a number,
    // a bare string in place of an object, and names without a group or a version. The first match
    // is org.lwjgl:lwjgl:3.3.1:natives-linux, whose third part is the version and whose fourth is
    // ignored. The entry with version 9 comes later and must not win.
    transport.serve(
        at("/m3.json"),
        R"({"libraries":[{"name":"org.lwjgl:lwjgl-glfw:3.3.1"},{"name":5},"org.lwjgl:lwjgl:0",)"
        R"({"name":"lwjgl"},{"name":"org.lwjgl:lwjgl"},{"name":"org.lwjgl:lwjgl:3.3.1:natives-linux"},)"
        R"({"name":"org.lwjgl:lwjgl:9"}]})");
    transport.serve(at("/m4.json"), R"({"libraries":[{"name":"other:lwjgl:1"}]})");
    // Builds details by hand with just the manifest list filled in, in the order given, which is
    // the order in which the search prefers them.
    auto listing = [](std::initializer_list<const char*> paths) {
        VersionDetails details;
        for (const char* path : paths)
            details.manifests.push_back({"t", at(path)});
        return details;
    };
    Session session(fake_settings(), transport);
    const MinecraftVersion v = custom();
    EXPECT_EQ(
        find_lwjgl_version(session, v, listing({"/m1.json", "/m2.json", "/m3.json", "/m4.json"}))
            .value_or("failed"),
        "3.3.1");

    // A list of manifests that can be read but name no match is an error of its own, which carries
    // the version's id.
    auto missing = find_lwjgl_version(session, v, listing({"/m1.json"}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Unable to find lwjgl version for Minecraft custom");
}

}  // namespace
}  // namespace tamsel::net::manifest
