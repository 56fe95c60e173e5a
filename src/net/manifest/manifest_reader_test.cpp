#include "net/manifest/manifest_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/documents.h"
#include "net/net.h"
#include "support/test_support.h"

namespace tamsel::net::manifest {
namespace {

using tamsel::testing::replace_all;

std::string fixture_manifest() {
    std::ifstream in(std::filesystem::path(TAMSEL_SOURCE_DIR) / "testdata" / "mc-versions" /
                         "version_manifest.json",
                     std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void expect_same(const VersionManifest& a, const VersionManifest& b) {
    const LatestVersions &x = a.latest, &y = b.latest;
    EXPECT_EQ(std::vector<std::string>({x.old_alpha, x.classic_server, x.alpha_server, x.old_beta,
                                        x.snapshot, x.release, x.pending}),
              std::vector<std::string>({y.old_alpha, y.classic_server, y.alpha_server, y.old_beta,
                                        y.snapshot, y.release, y.pending}));
    ASSERT_EQ(a.versions.size(), b.versions.size());
    for (std::size_t i = 0; i < a.versions.size(); ++i) {
        const MinecraftVersion &v = a.versions[i], &w = b.versions[i];
        EXPECT_EQ(v.id, w.id);
        EXPECT_EQ(v.type, w.type);
        EXPECT_EQ(v.url, w.url);
        EXPECT_EQ(v.release_time, w.release_time);
        EXPECT_EQ(v.release_time_text, w.release_time_text);
        EXPECT_EQ(v.details, w.details);
    }
}

// The direct reader either gives what the general decoder gives or leaves the text to it; the
// real manifest it must read itself.
TEST(ReadVersionManifest, AgreesWithTheGeneralDecoder) {
    const std::string real = fixture_manifest();
    const std::string first = R"("id": "26.3-snapshot-9",)";
    ASSERT_NE(real.find(first), std::string::npos);
    const std::string latest = R"("latest": {)";
    ASSERT_NE(real.find(latest), std::string::npos);
    const std::string one_version =
        R"({"latest":{"old_alpha":"a","classic_server":"b","alpha_server":"c","old_beta":"d",)"
        R"("snapshot":"e","release":"f","pending":"g"},"versions":[{"id":"1.8.9","type":)"
        R"("release","url":"u","releaseTime":"2015-12-03T09:24:39+00:00","details":"d"}]})";
    struct Case {
        std::string name;
        std::string text;
        bool read_directly;
    };
    const std::vector<Case> cases = {
        {"real manifest", real, true},
        {"smallest manifest", one_version, true},
        {"escapes", replace_all(one_version, R"("1.8.9")", R"("1.\u0038.9\/\"")"), true},
        {"unknown members of every kind",
         replace_all(one_version, R"("type":)",
                     R"("x":[1,{"y":[null,true,-2.5e3]}],"z":{},"x":"again","type":)"),
         true},
        {"field twice", replace_all(real, first, first + R"("id": "again",)"), false},
        {"latest twice", replace_all(real, latest, R"("latest": {}, )" + latest), false},
        {"field missing", replace_all(one_version, R"(,"details":"d")", ""), false},
        {"latest field missing", replace_all(one_version, R"("pending":"g")", R"("other":"g")"),
         false},
        {"versions missing", replace_all(one_version, R"("versions":)", R"("other":)"), false},
        {"field of another type", replace_all(one_version, R"("id":"1.8.9")", R"("id":189)"),
         false},
        {"field null", replace_all(one_version, R"("url":"u")", R"("url":null)"), false},
        {"time without offset",
         replace_all(one_version, "2015-12-03T09:24:39+00:00", "2015-12-03T09:24:39"), false},
        {"version as an array", replace_all(one_version, R"([{"id")", R"([[],{"id")"), false},
        {"versions as an object",
         replace_all(replace_all(one_version, R"("versions":[)", R"("versions":{"k":)"), "}]}",
                     "}}}"),
         false},
        {"manifest as an array", "[{}, []]", false},
        {"deep below an unknown member, within the limit",
         replace_all(one_version, R"("type":)",
                     R"("x":)" + std::string(124, '[') + std::string(124, ']') + R"(,"type":)"),
         true},
        {"too deep below an unknown member",
         replace_all(one_version, R"("type":)",
                     R"("x":)" + std::string(127, '[') + std::string(127, ']') + R"(,"type":)"),
         false},
        {"trailing text", one_version + " x", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto direct = read_version_manifest(c.text);
        EXPECT_EQ(direct.has_value(), c.read_directly);
        auto general = json::decode_text<VersionManifest>(c.text);
        if (direct) {
            ASSERT_TRUE(general) << general.error().message;
            EXPECT_TRUE(*direct == *general);
        }
    }
}

}  // namespace
}  // namespace tamsel::net::manifest

namespace tamsel::net::manifest {
namespace {

// The manifest read while it arrives, in pieces with pauses between them, is the manifest
// read whole; without a Content-Length it is read once it is all there.
TEST(ReadVersionManifest, ReadsTheBodyWhileItArrives) {
    const auto text = std::make_shared<const std::string>(fixture_manifest());
    tamsel::testing::LoopbackServer server(tamsel::testing::LoopbackServer::KeepAlive::Close);
    auto in_pieces = [text](std::size_t offset, httplib::DataSink& sink) {
        std::size_t piece = std::min<std::size_t>(4096, text->size() - offset);
        if (offset / 4096 % 16 == 15)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return sink.write(text->data() + offset, piece);
    };
    server.server().Get("/sized", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(
            text->size(), "application/json",
            [in_pieces](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                return in_pieces(offset, sink);
            });
    });
    server.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& response) {
        auto sent = std::make_shared<std::size_t>(0);
        response.set_chunked_content_provider(
            "application/json", [in_pieces, text, sent](std::size_t, httplib::DataSink& sink) {
                if (*sent == text->size()) {
                    sink.done();
                    return true;
                }
                std::size_t piece = std::min<std::size_t>(4096, text->size() - *sent);
                bool ok = in_pieces(*sent, sink);
                *sent += piece;
                return ok;
            });
    });
    server.start();
    const auto whole = read_version_manifest(*text);
    ASSERT_TRUE(whole);

    DocumentRun run;
    for (const char* path : {"/sized", "/chunked"}) {
        SCOPED_TRACE(path);
        const std::string url = server.base_url() + path;
        auto arriving = std::make_shared<ArrivingBody>();
        ASSERT_TRUE(prefetch(url, arriving));
        EXPECT_FALSE(prefetch(url, std::make_shared<ArrivingBody>())) << "already going";
        auto early = read_version_manifest(*arriving);
        auto body = fetch_document(url);
        ASSERT_TRUE(body);
        EXPECT_EQ(**body, *text);
        if (std::string_view(path) == "/sized") {
            ASSERT_TRUE(early);
            EXPECT_TRUE(arriving->holds(*body));
            expect_same(*early, *whole);
        } else {
            EXPECT_FALSE(early);
            EXPECT_FALSE(arriving->holds(*body));
        }
    }
}

}  // namespace
}  // namespace tamsel::net::manifest
