/*
 * Checks the version manifest's direct reader in both its forms, on a whole text and on a body
 * still arriving. The first two tests hand the same JSON text to the direct reader and to
 * json::decode_text; the first compares the two results with each other, the second compares both
 * with records written out by hand. The last test takes the whole-text reading of the fixture as
 * its reference, then reads the same bytes again while a second thread writes them. The fixture on
 * disk feeds the first and last tests, so both need it to hold a manifest the direct reader
 * accepts.
 */
#include "net/manifest/manifest_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/documents.h"
#include "support/files.h"

namespace tamsel::net::manifest {
namespace {

using tamsel::testing::replace_all;

// Opened as binary so that the bytes reach the readers without newline translation. A file that
// cannot be opened yields an empty string here, and the callers' own assertions then fail.
std::string fixture_manifest() {
    std::ifstream in(std::filesystem::path(TAMSEL_SOURCE_DIR) / "testdata" / "mc-versions" /
                         "version_manifest.json",
                     std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Compares field by field, so a failure names the field that differs instead of only saying that
// two large records are unequal. The release time is compared both as a parsed time and as its
// source text.
void expect_same(const VersionManifest& a, const VersionManifest& b) {
    const LatestVersions &x = a.latest, &y = b.latest;
    EXPECT_EQ(std::vector<std::string>({x.old_alpha, x.classic_server, x.alpha_server, x.old_beta,
                                        x.snapshot, x.release, x.pending}),
              std::vector<std::string>({y.old_alpha, y.classic_server, y.alpha_server, y.old_beta,
                                        y.snapshot, y.release, y.pending}));
    // Must stop here on a mismatch, since the loop indexes both lists by the size of the first.
    // The assertion leaves only this helper; the calling test goes on.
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
    // Copied with the fixture's exact spacing. The assertion below guards the "field twice" case:
    // without this text there would be nothing to replace, and the case would hold the unchanged
    // manifest.
    const std::string first = R"("id": "26.3-snapshot-9",)";
    ASSERT_NE(real.find(first), std::string::npos);
    const std::string latest = R"("latest": {)";
    ASSERT_NE(real.find(latest), std::string::npos);
    // Written without spaces, because the cases below edit it by exact match. Each member name
    // appears once, so replacing one changes a single place.
    const std::string one_version =
        R"({"latest":{"old_alpha":"a","classic_server":"b","alpha_server":"c","old_beta":"d",)"
        R"("snapshot":"e","release":"f","pending":"g"},"versions":[{"id":"1.8.9","type":)"
        R"("release","url":"u","releaseTime":"2015-12-03T09:24:39+00:00","details":"d"}]})";
    struct Case {
        std::string name;
        std::string text;
        // True when the direct reader must produce the records itself, false when it must return
        // nullopt and leave the text to the general decoder.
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
        // The general decoder's result is examined only when the direct reader gave one. For a
        // refused text it may succeed or fail, and neither outcome is checked.
        if (direct) {
            ASSERT_TRUE(general) << general.error().message;
            EXPECT_TRUE(*direct == *general);
        }
    }
}

// Every field of the manifest's records holds a value of its own, so that a field one reader
// leaves empty or puts in another's place shows, in whatever order the members come.
TEST(ReadVersionManifest, BothReadersFillEveryField) {
    using namespace std::chrono;
    // The release time is held in UTC, with whole seconds and fraction apart: 09:24:39.5+01:00
    // becomes 08:24:39 plus 500ms. The text field keeps the original spelling, offset included. A
    // field added to these records needs a distinct value here and in each text below.
    const VersionManifest expected{
        .latest = {.old_alpha = "alpha-1",
                   .classic_server = "classic-2",
                   .alpha_server = "alpha-server-3",
                   .old_beta = "beta-4",
                   .snapshot = "snapshot-5",
                   .release = "release-6",
                   .pending = "pending-7"},
        .versions = {{.id = "id-1",
                      .type = "type-1",
                      .url = "url-1",
                      .release_time = {sys_days{2015y / 12 / 3} + 8h + 24min + 39s, 500ms},
                      .details = "details-1",
                      .release_time_text = "2015-12-03T09:24:39.5+01:00"},
                     {.id = "id-2",
                      .type = "type-2",
                      .url = "url-2",
                      .release_time = {sys_days{2009y / 5 / 13} + 20h + 11min, 0ns},
                      .details = "details-2",
                      .release_time_text = "2009-05-13T20:11:00Z"}}};
    struct Case {
        std::string name;
        std::string text;
    };
    // The three texts describe the same records. In the last, "time" carries a date other than
    // releaseTime, so a reader taking one for the other would fail.
    const std::vector<Case> cases = {
        {"declared order",
         R"({"latest":{"old_alpha":"alpha-1","classic_server":"classic-2",)"
         R"("alpha_server":"alpha-server-3","old_beta":"beta-4","snapshot":"snapshot-5",)"
         R"("release":"release-6","pending":"pending-7"},"versions":[)"
         R"({"id":"id-1","type":"type-1","url":"url-1",)"
         R"("releaseTime":"2015-12-03T09:24:39.5+01:00","details":"details-1"},)"
         R"({"id":"id-2","type":"type-2","url":"url-2","releaseTime":"2009-05-13T20:11:00Z",)"
         R"("details":"details-2"}]})"},
        {"reverse order",
         R"({"versions":[{"details":"details-1","releaseTime":"2015-12-03T09:24:39.5+01:00",)"
         R"("url":"url-1","type":"type-1","id":"id-1"},{"details":"details-2",)"
         R"("releaseTime":"2009-05-13T20:11:00Z","url":"url-2","type":"type-2","id":"id-2"}],)"
         R"("latest":{"pending":"pending-7","release":"release-6","snapshot":"snapshot-5",)"
         R"("old_beta":"beta-4","alpha_server":"alpha-server-3","classic_server":"classic-2",)"
         R"("old_alpha":"alpha-1"}})"},
        {"among other members, indented", R"({
  "latest": {
    "release": "release-6", "old_alpha": "alpha-1", "unobfuscated": "u",
    "classic_server": "classic-2", "alpha_server": "alpha-server-3", "old_beta": "beta-4",
    "snapshot": "snapshot-5", "pending": "pending-7"
  },
  "versions": [
    {"id": "id-1", "type": "type-1", "url": "url-1", "time": "2000-01-01T00:00:00Z",
     "releaseTime": "2015-12-03T09:24:39.5+01:00", "sha1": "s", "details": "details-1"},
    {"type": "type-2", "url": "url-2", "releaseTime": "2009-05-13T20:11:00Z",
     "details": "details-2", "id": "id-2", "complianceLevel": 1}
  ],
  "$schema": "x"
})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto direct = read_version_manifest(c.text);
        ASSERT_TRUE(direct);
        // Compared with the written-out records, not just with the other reader, so a mistake both
        // readers share shows as well.
        EXPECT_TRUE(*direct == expected);
        auto general = json::decode_text<VersionManifest>(c.text);
        ASSERT_TRUE(general) << general.error().message;
        EXPECT_TRUE(*general == expected);
    }
}

}  // namespace
}  // namespace tamsel::net::manifest

namespace tamsel::net::manifest {
namespace {

// The manifest read while it arrives, written in pieces from another thread, is the manifest
// read whole, with or without an announced length. A body that starts over part way (a retry)
// or stops early is given up on: the caller reads the final text whole.
TEST(ReadVersionManifest, ReadsTheBodyWhileItArrives) {
    const std::string text = fixture_manifest();
    const auto whole = read_version_manifest(text);
    ASSERT_TRUE(whole);
    constexpr std::size_t kPiece = 4096;
    // More than 65536 bytes puts the halfway point at 32768 or later, so at least eight pieces are
    // written before a case restarts or stops.
    ASSERT_GT(text.size(), 16 * kPiece);
    enum class Halfway { goes_on, restarts, stops };
    struct Case {
        std::string name;
        // Whether begin is told the full length of the text; in the stopped case that length is
        // announced but never reached.
        bool announced;
        Halfway halfway;
    };
    const Case cases[] = {
        {"announced length", true, Halfway::goes_on},
        {"no announced length", false, Halfway::goes_on},
        {"started over halfway", true, Halfway::restarts},
        {"started over halfway, no announced length", false, Halfway::restarts},
        {"stopped halfway", true, Halfway::stops},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArrivingBody body(MAX_DOCUMENT_BYTES);
        const std::optional<std::uint64_t> announced =
            c.announced ? std::optional<std::uint64_t>(text.size()) : std::nullopt;
        // The lambda holds references to this iteration's locals, so it must be joined before they
        // go. Its checks are EXPECT because a failed ASSERT would return from the lambda and skip
        // end().
        std::thread transport([&] {
            EXPECT_TRUE(body.begin(announced));
            for (std::size_t at = 0; at < text.size(); at += kPiece) {
                // Pieces start at multiples of 4096, so writing breaks off at the first start at
                // or past half the size. The last piece of a full run may be shorter, as substr
                // stops at the end of the text.
                if (at >= text.size() / 2 && c.halfway != Halfway::goes_on)
                    break;
                EXPECT_TRUE(body.write(std::string_view(text).substr(at, kPiece)));
            }
            if (c.halfway == Halfway::restarts) {
                // The retry, whole, after what the reader followed was dropped.
                body.restart();
                EXPECT_TRUE(body.begin(announced));
                EXPECT_TRUE(body.write(text));
            }
            // Reached on each path, so the stopped case ends its body with only about half the
            // text written.
            body.end();
        });
        // Runs on the test's own thread beside the writer. Nothing fixes how the two interleave,
        // so the results expected below must hold for any timing.
        auto early = read_version_manifest(body);
        // The reader may give up while the writer is still busy, so the body is inspected only
        // after the join. It also has to come before any ASSERT: returning with an unjoined
        // std::thread would terminate the program.
        transport.join();
        switch (c.halfway) {
            case Halfway::goes_on:
                ASSERT_TRUE(early);
                expect_same(*early, *whole);
                EXPECT_TRUE(body.streamed_whole());
                // Reading the records early must not use up the body: the complete text can still
                // be taken afterwards.
                EXPECT_EQ(*body.take(), text);
                break;
            case Halfway::restarts:
                EXPECT_FALSE(early);
                EXPECT_FALSE(body.streamed_whole());
                // The text taken is the retry alone, without the pieces written before the
                // restart.
                EXPECT_EQ(*body.take(), text);
                break;
            // Only the reader's refusal is checked here, as no complete text ever arrived to
            // compare with.
            case Halfway::stops:
                EXPECT_FALSE(early);
                break;
        }
    }
}

}  // namespace
}  // namespace tamsel::net::manifest
