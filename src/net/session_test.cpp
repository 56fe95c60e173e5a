/*
 * Checks a session against a scripted transport: which requests go out, what a fetch returns for
 * each kind of answer, and what stays on disk for the next session. A test first tells the fake
 * what to answer for a URL, then runs one or more sessions over it, and last reads back the
 * requests the fake recorded. The fake is declared before the sessions because they hold a
 * reference to it and use it when they end. Tests about the cache run several short sessions over
 * one directory, so whatever passes from one to the next came from disk.
 */
#include "net/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "support/captured_log.h"
#include "support/fake_transport.h"
#include "support/files.h"

namespace tamsel::net {
namespace {

using tamsel::testing::fake_settings;
using tamsel::testing::FakeTransport;

// The cast is there because std::count gives a signed number, while the expectations compare with
// unsigned ones such as 1u.
std::size_t count_of(const std::vector<std::string>& urls, const std::string& url) {
    return static_cast<std::size_t>(std::count(urls.begin(), urls.end(), url));
}

// A record the tests decode into: {"a": <text>}.
struct Letter {
    std::string a;
};
// The field is required: a body without "a" is a decode failure, which the test of the error text
// below relies on.
json::Result<void> decode(const json::Node& node, Letter& out) {
    return json::decode_record(node, "Letter", {json::field("a", out.a)});
}

// Entries are keyed by URL alone, so specs that decode to different types share one transfer and
// each decodes the same kept body for itself.
TEST(Session, EveryUrlIsFetchedOncePrefetchedOrNotAndDecodedByEachSpec) {
    FakeTransport transport;
    transport.serve("https://t/a", R"({"a":"x"})");
    {
        // The inner block ends this session before the next one starts, while the transport and
        // its record of requests live on across both.
        Session session(fake_settings(), transport);
        session.prefetch(value_document("https://t/a"));
        session.prefetch(record_document<Letter>("https://t/a"));
        // Nothing is served here, so the transfer fails. A prefetch returns nothing; the failure
        // waits in the entry as its outcome until a fetch asks for it.
        session.prefetch(value_document("https://t/missing"));
        auto value = session.fetch(value_document("https://t/a"));
        auto letter = session.fetch(record_document<Letter>("https://t/a"));
        ASSERT_TRUE(value) << value.error().message;
        ASSERT_TRUE(letter) << letter.error().message;
        EXPECT_EQ(value->at("a"), "x");
        EXPECT_EQ(letter->a, "x");
        // The prefetch's failure is the fetch's, without a second request.
        auto missing = session.fetch(value_document("https://t/missing"));
        ASSERT_FALSE(missing);
        EXPECT_NE(missing.error().message.find("kind status, url https://t/missing"),
                  std::string::npos)
            << missing.error().message;
        auto urls = transport.urls();
        EXPECT_EQ(count_of(urls, "https://t/a"), 1u);
        EXPECT_EQ(count_of(urls, "https://t/missing"), 1u);
    }
    // A new session knows nothing of the last one's documents.
    Session next(fake_settings(), transport);
    ASSERT_TRUE(next.fetch(value_document("https://t/a")));
    // One request from each of the two sessions: kept bodies belong to a session's own entries and
    // go with it.
    EXPECT_EQ(count_of(transport.urls(), "https://t/a"), 2u);
}

TEST(Session, DocumentsAskForCompressionWithTheDocumentCap) {
    FakeTransport transport;
    transport.serve("https://t/a", "{}");
    Session session(fake_settings(), transport);
    ASSERT_TRUE(session.fetch(value_document("https://t/a")));
    auto requests = transport.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Both values are set where the session starts a transfer, not by the spec, so they hold for a
    // document of whatever type.
    EXPECT_TRUE(requests[0].compressed);
    EXPECT_EQ(requests[0].body_limit, MAX_DOCUMENT_BYTES);
}

TEST(Session, DecodeFailuresNameTheUrlAndThePosition) {
    FakeTransport transport;
    transport.serve("https://user:secret@t/a", "{\n  \"b\": 1\n}");
    Session session(fake_settings(), transport);
    auto letter = session.fetch(record_document<Letter>("https://user:secret@t/a"));
    ASSERT_FALSE(letter);
    EXPECT_EQ(letter.error().message,
              "HTTP error: kind decode, url https://user:***@t/a: missing field `a` at line 3 "
              "column 1");
    // The same body is valid JSON, so it decodes as a plain value. A failed decode does not spoil
    // the entry: the body stays there for other specs.
    auto value = session.fetch(value_document("https://user:secret@t/a"));
    ASSERT_TRUE(value);
}

TEST(Session, EndingTheSessionCancelsThePrefetchesStillGoing) {
    FakeTransport transport;
    // A held transfer gets no answer until it is released, so the session is certain to end while
    // it is still going.
    transport.hold("https://t/held");
    {
        Session session(fake_settings(), transport);
        session.prefetch(value_document("https://t/held"));
        EXPECT_EQ(transport.going(), 1u);
    }
    // Handed back as cancelled before the session was gone; nothing waits for the answer.
    EXPECT_EQ(transport.going(), 0u);
    // The transfer's callback holds a plain pointer to the session, so it must have run before the
    // destructor returned. An answer let go now must find nobody to call.
    transport.release("https://t/held");
}

// A reader of the whole text that counts its calls, and one that reads while it arrives.
struct CountingReader {
    // Static because the readers are static functions with no object to keep state in. The counts
    // therefore outlive a test case, and each case has to reset them.
    static inline int whole_calls = 0;
    static inline int arriving_calls = 0;
    // When false, both readers refuse the text by returning nothing, which sends the fetch on to
    // the decoder.
    static inline bool accept = true;

    static std::optional<std::string> read(std::string_view text) {
        ++whole_calls;
        return accept ? std::optional<std::string>(text) : std::nullopt;
    }
    static std::optional<std::string> read_arriving(ArrivingBody& body) {
        ++arriving_calls;
        // Everything there is, then as far as it goes.
        std::string_view text = body.wait_for(1);
        // The first round asks again for what is already there; later ones ask for one byte more,
        // which waits for the next piece or the end. With 20000 bytes read, the request for 20001
        // comes back shorter and ends the loop. Nothing is lost by leaving then, as the short view
        // holds no more than the text already has. An empty body skips the loop.
        for (std::size_t size = text.size(); !text.empty(); size = text.size() + 1) {
            std::string_view more = body.wait_for(size);
            if (more.size() < size)
                break;
            text = more;
        }
        std::string read(text);
        return accept ? std::optional<std::string>(read) : std::nullopt;
    }
    // The prefix shows in the result which path produced it: bare text came from a fast reader,
    // prefixed text from the decoder.
    static Result<std::string> decode(const std::string&, std::string_view text) {
        return "decoded:" + std::string(text);
    }
};
// The second pointer is what makes the session read the body while it arrives; with it null, only
// the whole-text reader would be used.
constexpr FastReader<std::string> kCounting{&CountingReader::read, &CountingReader::read_arriving};

TEST(Session, AFastReaderFollowsTheBodyWhileItArrivesAndItsVerdictStands) {
    struct Case {
        bool accept;
        std::string expected;
    };
    const std::string body(20000, 'x');  // five pieces of the fake's 4 KiB
    for (const Case& c : std::vector<Case>{{true, body}, {false, "decoded:" + body}}) {
        FakeTransport transport;
        transport.serve("https://t/big", body);
        Session session(fake_settings(), transport);
        CountingReader::whole_calls = CountingReader::arriving_calls = 0;
        CountingReader::accept = c.accept;
        DocumentSpec<std::string> spec{"https://t/big", &CountingReader::decode, &kCounting};
        // The prefetch has to use the same spec: whether an entry gets an arriving body is settled
        // when it is made. It does not claim that body, which is left for the first fetch.
        session.prefetch(spec);
        auto first = session.fetch(spec);
        ASSERT_TRUE(first) << first.error().message;
        EXPECT_EQ(*first, c.expected);
        // Read while it arrived, and not read again whole: a refused body goes straight to
        // the decoder.
        EXPECT_EQ(CountingReader::arriving_calls, 1);
        EXPECT_EQ(CountingReader::whole_calls, 0);
        // A second fetch of the same document reads the kept body whole.
        auto second = session.fetch(spec);
        ASSERT_TRUE(second);
        EXPECT_EQ(*second, c.expected);
        EXPECT_EQ(CountingReader::arriving_calls, 1);
        // The arriving body can be claimed once, so the second fetch goes to the whole-text
        // reader. In the refusing case that reader is called too, says no, and the decoder gives
        // the same result again.
        EXPECT_EQ(CountingReader::whole_calls, 1);
        EXPECT_EQ(transport.urls().size(), 1u);
    }
}

TEST(Session, FetchesFromSeveralThreadsShareTheOneTransfer) {
    FakeTransport transport;
    transport.serve("https://t/a", R"({"a":"x"})");
    transport.hold("https://t/a");
    Session session(fake_settings(), transport);
    std::vector<std::thread> threads;
    std::vector<Result<json::Value>> results(4);
    // Each thread writes only its own slot, and the vector is never resized, so the references
    // stay valid until the joins below.
    for (auto& result : results)
        threads.emplace_back([&] { result = session.fetch(value_document("https://t/a")); });
    // Gives the threads time to gather on the held transfer. The result does not hang on it: a
    // thread that comes late finds the entry, or its finished outcome, and still starts no second
    // transfer.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    transport.release("https://t/a");
    for (auto& thread : threads)
        thread.join();
    for (const auto& result : results) {
        ASSERT_TRUE(result);
        EXPECT_EQ(result->at("a"), "x");
    }
    EXPECT_EQ(transport.urls().size(), 1u);
}

// The settings of a session that keeps its documents and files in `directory`.
Settings cached_settings(const std::filesystem::path& directory, bool offline = false) {
    Settings settings = fake_settings();
    settings.cache_directory = directory;
    settings.offline = offline;
    return settings;
}

const std::string kDoc = "https://t/doc";

// One session fetching kDoc as a value; its text, or the failure's.
std::string fetch_doc(FakeTransport& transport, const Settings& settings) {
    // A new session for each call starts with no entries, and it ends before the function returns.
    // Two calls can share a document only through the cache directory.
    Session session(settings, transport);
    auto value = session.fetch(value_document(kDoc));
    return value ? value->dump() : "failed: " + value.error().message;
}

// The first run has no copy, so it asks without conditions and stores the body with its
// validators. The second sends those validators back, and the answer without a body is filled in
// from the copy.
TEST(SessionCache, AskesConditionallyAndANotModifiedAnswerGivesTheCachedBody) {
    struct Case {
        const char* label;
        Validators served;
        // Equal to what was served: a validator the service did not give stays empty and is not
        // made up.
        Validators expected_conditional;
    };
    const Case cases[] = {
        {"etag", {"\"v1\"", ""}, {"\"v1\"", ""}},
        {"last modified",
         {"", "Sat, 02 Jan 2027 10:00:00 GMT"},
         {"", "Sat, 02 Jan 2027 10:00:00 GMT"}},
        {"both",
         {"\"v1\"", "Sat, 02 Jan 2027 10:00:00 GMT"},
         {"\"v1\"", "Sat, 02 Jan 2027 10:00:00 GMT"}},
    };
    for (const Case& c : cases) {
        tamsel::testing::TempDir cache;
        FakeTransport transport;
        transport.serve(kDoc, R"({"a":"x"})", c.served);
        EXPECT_EQ(fetch_doc(transport, cached_settings(cache.path())), R"({"a":"x"})") << c.label;
        // The service would now send something else, but says the copy is current.
        EXPECT_EQ(fetch_doc(transport, cached_settings(cache.path())), R"({"a":"x"})") << c.label;
        auto requests = transport.requests();
        ASSERT_EQ(requests.size(), 2u) << c.label;
        EXPECT_TRUE(requests[0].conditional.empty()) << c.label;
        EXPECT_EQ(requests[1].conditional.etag, c.expected_conditional.etag) << c.label;
        EXPECT_EQ(requests[1].conditional.last_modified, c.expected_conditional.last_modified)
            << c.label;
    }
}

TEST(SessionCache, ANewBodyReplacesTheCopyAndAFailedFetchKeepsIt) {
    tamsel::testing::TempDir cache;
    FakeTransport transport;
    transport.serve(kDoc, R"({"a":"x"})", {"\"v1\"", ""});
    // Run only to fill the cache; its result is of no interest here.
    fetch_doc(transport, cached_settings(cache.path()));
    transport.serve(kDoc, R"({"a":"y"})", {"\"v2\"", ""});
    EXPECT_EQ(fetch_doc(transport, cached_settings(cache.path())), R"({"a":"y"})");
    // A 404 is the service's answer: not covered by the copy, and the copy stays.
    transport.answer_status(kDoc, 404);
    EXPECT_NE(fetch_doc(transport, cached_settings(cache.path())).find("kind status"),
              std::string::npos);
    // The body changes but the tag stays "v2", so the service answers "not modified" and the
    // result is y, not z. That can only come from a copy which outlived the 404.
    transport.serve(kDoc, R"({"a":"z"})", {"\"v2\"", ""});
    EXPECT_EQ(fetch_doc(transport, cached_settings(cache.path())), R"({"a":"y"})");
    EXPECT_EQ(transport.requests().back().conditional.etag, "\"v2\"");
}

TEST(SessionCache, ABodyThatDoesNotDecodeIsNotKept) {
    tamsel::testing::TempDir cache;
    FakeTransport transport;
    transport.serve(kDoc, R"({"a":"x"})", {"\"v1\"", ""});
    fetch_doc(transport, cached_settings(cache.path()));
    // The transfer itself succeeds and is marked for storing, but the cache is updated only after
    // a successful decode, so this body and its "v2" are dropped together.
    transport.serve(kDoc, "not json", {"\"v2\"", ""});
    EXPECT_TRUE(fetch_doc(transport, cached_settings(cache.path())).starts_with("failed: "));
    // Making the service unreachable brings the copy itself into view, since its body is then used
    // in place of an answer.
    transport.fail(kDoc, http_error("connect", kDoc, "refused"), "connect");
    EXPECT_EQ(fetch_doc(transport, cached_settings(cache.path())), R"({"a":"x"})");
    // The body and its tag must change together. Were "v2" kept beside the older body, the service
    // could confirm a text the cache does not hold.
    EXPECT_EQ(transport.requests().back().conditional.etag, "\"v1\"");
}

TEST(SessionCache, AnUnreachableServiceFallsBackToTheCopyWithOneWarning) {
    struct Case {
        // Also the reason expected in the warning, so for a case that falls back it must match the
        // transport's wording exactly.
        const char* label;
        void (*fail)(FakeTransport&);
        bool falls_back;
    };
    const Case cases[] = {
        {"connect",
         [](FakeTransport& t) { t.fail(kDoc, http_error("connect", kDoc, "refused"), "connect"); },
         true},
        {"timeout",
         [](FakeTransport& t) { t.fail(kDoc, http_error("timeout", kDoc, "slow"), "timeout"); },
         true},
        {"status 503", [](FakeTransport& t) { t.answer_status(kDoc, 503); }, true},
        {"status 403", [](FakeTransport& t) { t.answer_status(kDoc, 403); }, false},
        {"a body past its cap",
         [](FakeTransport& t) { t.fail(kDoc, http_error("body", kDoc, "too long")); }, false},
    };
    for (const Case& c : cases) {
        tamsel::testing::TempDir cache;
        FakeTransport transport;
        transport.serve(kDoc, R"({"a":"x"})");
        fetch_doc(transport, cached_settings(cache.path()));
        c.fail(transport);
        // Capturing starts after the run that fills the cache, so the text holds only what the
        // failing run logged.
        tamsel::testing::CapturedLog log("tamsel_installer=warn");
        std::string got = fetch_doc(transport, cached_settings(cache.path()));
        std::string warnings = log.text();
        if (c.falls_back) {
            EXPECT_EQ(got, R"({"a":"x"})") << c.label;
            // The match stops just before the age of the copy, which depends on the clock.
            EXPECT_NE(warnings.find("Metadata unreachable (" + std::string(c.label) + ": " + kDoc +
                                    "); using the copy cached "),
                      std::string::npos)
                << c.label << ": " << warnings;
        } else {
            EXPECT_TRUE(got.starts_with("failed: ")) << c.label << ": " << got;
            EXPECT_EQ(warnings, "") << c.label;
        }
        // Without a copy the failure is as without a cache.
        tamsel::testing::TempDir empty;
        // With an empty directory there is nothing to fall back to, so even an unreachable service
        // ends in a failure.
        EXPECT_TRUE(fetch_doc(transport, cached_settings(empty.path())).starts_with("failed: "))
            << c.label;
    }
}

TEST(SessionCache, OfflineStartsNoTransfer) {
    tamsel::testing::TempDir cache;
    FakeTransport transport;
    transport.serve(kDoc, R"({"a":"x"})");
    fetch_doc(transport, cached_settings(cache.path()));
    EXPECT_EQ(fetch_doc(transport, cached_settings(cache.path(), true)), R"({"a":"x"})");
    Session session(cached_settings(cache.path(), true), transport);
    auto missing = session.fetch(value_document("https://t/other"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Not in the cache: https://t/other (offline)");
    // The one request is the online run that filled the cache; neither offline session reached the
    // transport.
    EXPECT_EQ(transport.requests().size(), 1u);
}

TEST(SessionCache, FilesWithADigestAreSharedBetweenInstallations) {
    tamsel::testing::TempDir dir;
    const std::string jar = "library bytes", loose = "no digest";
    FakeTransport transport;
    transport.serve("https://t/lib.jar", jar);
    transport.serve("https://t/loose.jar", loose);
    // The first file has a size and a SHA-1 digest, the second has neither. That difference
    // decides whether a file can be shared through the cache.
    auto requests_for = [&](const std::filesystem::path& installation) {
        return std::vector<FileRequest>{
            {"https://t/lib.jar", installation / "lib.jar", jar.size(), crypto::sha1_hex(jar)},
            {"https://t/loose.jar", installation / "loose.jar", std::nullopt, std::nullopt}};
    };
    auto install = [&](const std::filesystem::path& installation, bool offline) {
        std::filesystem::create_directories(installation);
        // The cache directory lies beside the installations, and each call opens its own session
        // on it, so one installation can profit from what another downloaded.
        Session session(cached_settings(dir.path() / "cache", offline), transport);
        auto files = requests_for(installation);
        return session.download_all(files,
                                    [](std::size_t, const StoredFile&) -> Status { return {}; });
    };
    ASSERT_TRUE(install(dir.path() / "one", false));
    ASSERT_TRUE(install(dir.path() / "two", false));
    EXPECT_EQ(count_of(transport.urls(), "https://t/lib.jar"), 1u);
    EXPECT_EQ(count_of(transport.urls(), "https://t/loose.jar"), 2u) << "not shared";
    EXPECT_EQ(tamsel::testing::read_text(dir.path() / "two" / "lib.jar"), jar);

    // Offline: the shared file, and the other one only where it already is.
    ASSERT_TRUE(install(dir.path() / "two", true));
    // The third directory is new and the file without a digest was never shared, so offline there
    // is nowhere to take it from.
    Status fresh = install(dir.path() / "three", true);
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().message, "Not in the cache: https://t/loose.jar (offline)");
    // One request for the shared file and two for the other; the offline runs added none.
    EXPECT_EQ(transport.requests().size(), 3u);
}

}  // namespace
}  // namespace tamsel::net
