#include "net/documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace tamsel::net {
namespace {

using tamsel::testing::DocumentServer;
using tamsel::testing::DocumentServerTest;

// "/held" answers only when the test releases it (or after half a minute).
struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    bool answered = false;
};
Hold hold;

class DocumentRunTest : public DocumentServerTest {
  protected:
    static void SetUpTestSuite() {
        start_document_server([](const httplib::Request& request, httplib::Response& response) {
            if (request.path != "/held") {
                response.status = 404;
                return;
            }
            std::unique_lock lock(hold.mutex);
            hold.changed.wait_for(lock, std::chrono::seconds(30), [] { return hold.released; });
            hold.answered = true;
            response.set_content("held", "text/plain");
        });
    }
    static void TearDownTestSuite() { stop_document_server(); }

    static std::size_t requests_of(const std::string& path) {
        auto all = targets();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), path));
    }
};

TEST_F(DocumentRunTest, EveryUrlIsFetchedOncePerRunPrefetchedOrNot) {
    serve("/a", R"({"a":1})");
    {
        DocumentRun run;
        prefetch(url("/a"));
        prefetch(url("/a"));
        prefetch(url("/missing"));
        auto first = fetch_document(url("/a"));
        auto again = fetch_document(url("/a"));
        ASSERT_TRUE(first && again);
        EXPECT_EQ(**first, R"({"a":1})");
        EXPECT_EQ(first->get(), again->get()) << "one body, shared";
        // A prefetch's failure is kept too, and reported to whoever asks.
        for (int i = 0; i < 2; ++i) {
            auto missing = fetch_document(url("/missing"));
            ASSERT_FALSE(missing);
            EXPECT_EQ(missing.error().message,
                      "HTTP error: kind status, url " + url("/missing") + ": status 404 Not Found");
        }
        // Not prefetched: the first fetch makes the one request.
        serve("/b", "[]");
        ASSERT_TRUE(fetch_document(url("/b")));
        ASSERT_TRUE(fetch_document(url("/b")));
    }
    EXPECT_EQ(requests_of("/a"), 1u);
    EXPECT_EQ(requests_of("/missing"), 1u);
    EXPECT_EQ(requests_of("/b"), 1u);
    // Nothing is kept between runs.
    DocumentRun next;
    ASSERT_TRUE(fetch_document(url("/a")));
    EXPECT_EQ(requests_of("/a"), 2u);
}

TEST_F(DocumentRunTest, EndingTheRunCancelsThePrefetchesStillGoing) {
    {
        std::lock_guard lock(hold.mutex);
        hold.released = hold.answered = false;
    }
    {
        DocumentRun run;
        prefetch(url("/held"));
        // The request must be on its way before the run ends.
        for (int i = 0; i < 500 && requests_of("/held") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(requests_of("/held"), 1u);
    }
    {
        std::lock_guard lock(hold.mutex);
        EXPECT_FALSE(hold.answered) << "the run waited for the answer instead of cancelling";
        hold.released = true;
    }
    hold.changed.notify_all();
}

// A thread whose group was cancelled gets its prefetch refused at once, on its own thread;
// the run stays usable and ends without waiting.
TEST_F(DocumentRunTest, APrefetchInACancelledGroupFailsAsCancelled) {
    serve("/c", "{}");
    std::string message;
    std::thread member([&] {
        TransferGroup group;
        group.join_this_thread();
        group.cancel();
        DocumentRun run;
        prefetch(url("/c"));
        auto body = fetch_document(url("/c"));
        message = body ? "fetched" : body.error().message;
    });
    member.join();
    EXPECT_EQ(message,
              "HTTP error: kind cancelled, url " + url("/c") + ": the transfer was cancelled");
    EXPECT_EQ(requests_of("/c"), 0u);
}

}  // namespace
}  // namespace tamsel::net
