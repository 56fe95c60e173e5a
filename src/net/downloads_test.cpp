/*
 * Runs file downloads through a Session and a curl transport against one loopback HTTP server, and
 * checks what on_done is given, what ends up on disk and which error comes back. The handlers run
 * apart from the test's thread and share only static gates and atomics with it, which SetUp resets
 * for each test. Two gates hold answers back: /after-first waits for a test to accept another
 * file, /stall for TearDown. Every test has a temporary directory of its own, so listing it shows
 * a temporary file left behind.
 */
#include "net/downloads.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/curl_transport.h"
#include "net/session.h"
#include "platform/crypto.h"
#include "support/files.h"
#include "support/gate.h"
#include "support/gzip.h"
#include "support/http_server.h"

namespace tamsel::net {
namespace {

using tamsel::testing::Gate;
using tamsel::testing::gzip;

using tamsel::testing::LoopbackServer;
using tamsel::testing::TempDir;

// An on_done that refuses nothing, since a default Status is success; for tests that look only at
// the result or the disk.
Status accept_all(std::size_t, const StoredFile&) {
    return {};
}

// One server for the suite; every test has a transport and a session of its own.
class DownloadsTest : public ::testing::Test {
  protected:
    // The handlers capture nothing and reach the gates and counters as static members, because
    // they outlive the fixture object of any one test. All routes are registered before start().
    static void SetUpTestSuite() {
        server_ = new LoopbackServer();
        auto& s = server_->server();
        s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            // Lets a test tell a file reused on disk from one downloaded again.
            ++hello_requests_;
            res.set_content("hello body", "text/plain");
        });
        s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            // This 404 comes with a body, so the tests also show that an error page does not end
            // up at the target.
            res.status = 404;
            res.set_content("<html>not here</html>", "text/html");
        });
        s.Get("/truncated", [](const httplib::Request&, httplib::Response& res) {
            // Announces 100 bytes, sends 5 and gives up by returning false, so the client sees a
            // body cut short rather than a short but complete one.
            res.set_content_provider(100, "text/plain",
                                     [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         sink.write("short", 5);
                                         return false;
                                     });
        });
        s.Get("/large", [](const httplib::Request&, httplib::Response& res) {
            // Longer than both the 100000 bytes a test lets a file grow to and the 1000 bytes
            // another one announces.
            res.set_content(std::string(300000, 'x'), "application/octet-stream");
        });
        s.Get("/after-first", [](const httplib::Request&, httplib::Response& res) {
            // The time limit keeps a test whose gate is never opened from hanging the server.
            first_done_.wait(std::chrono::seconds(30));
            res.set_content("second", "text/plain");
        });
        s.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
            // Read before the wait. A handler that wakes after the next SetUp holds, say, 4 while
            // test_serial_ is already 5, and so leaves the flag of the new test alone.
            int test = test_serial_;
            stall_released_.wait(std::chrono::seconds(30));
            if (test == test_serial_)
                stall_finished_ = true;
            res.set_content("late", "text/plain");
        });
        // A chunked body without end: only a cap stops it.
        s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [](std::size_t, httplib::DataSink& sink) {
                                                 static const std::string block(64 * 1024, ' ');
                                                 // Passing on the result of write() ends this body
                                                 // once the client has hung up.
                                                 return sink.write(block.data(), block.size());
                                             });
        });
        // Compressed as stored (a .gz file served with its encoding), whether asked or not.
        s.Get("/stored-gzip", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Encoding", "gzip");
            res.set_content(gzip(kPlain), "application/octet-stream");
        });
        // Compressed only for a request that asks for it.
        s.Get("/gzip-when-asked", [](const httplib::Request& req, httplib::Response& res) {
            // Looks for the word anywhere in the header, so a list such as "gzip, deflate" counts
            // as asking.
            if (req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
                res.set_header("Content-Encoding", "gzip");
                res.set_content(gzip(kPlain), "application/octet-stream");
            } else {
                res.set_content(std::string(kPlain), "application/octet-stream");
            }
        });
        server_->start();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        // Raised before the flag is cleared below, so that a /stall handler left over from an
        // earlier test, waking from here on, no longer matches. The gates are closed again because
        // TearDown leaves them open.
        ++test_serial_;
        first_done_.close();
        stall_released_.close();
        stall_finished_ = false;
        hello_requests_ = 0;
    }
    // Frees handlers still waiting at a gate, which would otherwise occupy the server for up to 30
    // seconds and delay the tests that follow.
    void TearDown() override {
        first_done_.open();
        stall_released_.open();
    }

    static std::string url(const std::string& path) { return server_->base_url() + path; }

    // One file without size or digest.
    Status download_file(const std::string& file_url, const std::filesystem::path& path) {
        // Without a size the body has no limit, and without a digest a file already at the path is
        // not reused, so each call makes a request.
        std::vector<FileRequest> files{{file_url, path, std::nullopt, std::nullopt}};
        return session_.download_all(files, accept_all);
    }

    static constexpr std::string_view kPlain = "plain text, the same a hundred times over. ";

    // Made and deleted once per suite; url() needs it and works only in between.
    static inline LoopbackServer* server_ = nullptr;
    static inline std::atomic<int> test_serial_{0};
    static inline Gate first_done_;
    static inline Gate stall_released_;
    // Set once a /stall handler of the current test gets past its wait; still false means the test
    // went on without that answer.
    static inline std::atomic<bool> stall_finished_{false};
    static inline std::atomic<int> hello_requests_{0};

    // Declared before session_, which is built on it: members are destroyed in reverse order, so
    // the transport outlives the session.
    CurlTransport transport_{Settings{}};
    Session session_{Settings{}, transport_};
    TempDir dir_;
};

// The expected order 2, 1, 0 is the reverse of the request order. File 2 has the right size and
// digest on disk and is handed over before any transfer; file 1 is answered at once; file 0 is
// answered only after on_done has seen file 1.
TEST_F(DownloadsTest, HandsFilesOverInCompletionOrderReusedFirst) {
    const auto reused = dir_.path() / "c.txt";
    testing::write_text(reused, "hello body");
    std::vector<FileRequest> files{
        {url("/after-first"), dir_.path() / "a.txt", std::nullopt, std::nullopt},
        {url("/hello"), dir_.path() / "b.txt", std::nullopt, std::nullopt},
        {url("/hello"), reused, 10, crypto::sha1_hex("hello body")},
    };
    std::vector<std::size_t> order;
    Status status = session_.download_all(files, [&](std::size_t index, const StoredFile&) {
        order.push_back(index);
        if (index == 1)
            first_done_.open();  // lets /after-first answer
        return Status{};
    });
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(order, (std::vector<std::size_t>{2, 1, 0}));
    EXPECT_EQ(testing::read_text(dir_.path() / "a.txt"), "second");
    EXPECT_EQ(testing::read_text(dir_.path() / "b.txt"), "hello body");
    // The one request is for b.txt; c.txt names the same URL but was taken from disk.
    EXPECT_EQ(hello_requests_, 1);
}

TEST_F(DownloadsTest, TheFirstFailureCancelsTheRest) {
    struct Case {
        const char* label;
        std::string second;  // beside a stalled file
        bool refuse;         // on_done refuses what arrives
        std::string error;
    };
    // The two ways a download can fail: the transfer itself, or on_done turning down a file that
    // arrived whole. Either must end the wait for the stalled file beside it.
    const std::vector<Case> cases = {
        {"a failed transfer", url("/missing"), false,
         "HTTP error: kind status, url " + url("/missing") + ": status 404 Not Found"},
        {"a refused file", url("/hello"), true, "stop"},
    };
    for (const Case& c : cases) {
        std::vector<FileRequest> files{
            {url("/stall"), dir_.path() / "stalled.jar", std::nullopt, std::nullopt},
            {c.second, dir_.path() / "second.jar", std::nullopt, std::nullopt},
        };
        Status status = session_.download_all(files, [&](std::size_t, const StoredFile&) {
            return c.refuse ? fail("stop") : Status{};
        });
        ASSERT_FALSE(status) << c.label;
        EXPECT_EQ(status.error().message, c.error) << c.label;
        // It came back while the stalled transfer was still waiting for its answer.
        EXPECT_FALSE(stall_finished_) << c.label;
        // Neither target exists beforehand, so an empty directory means that no file was committed
        // and no temporary one remains.
        EXPECT_EQ(testing::entry_names(dir_.path()), std::vector<std::string>{}) << c.label;
    }
}

TEST_F(DownloadsTest, ReportsProgressOnTheCallingThread) {
    std::vector<FileRequest> files{
        {url("/large"), dir_.path() / "large.bin", std::nullopt, std::nullopt},
        {url("/hello"), dir_.path() / "hello.txt", std::nullopt, std::nullopt},
    };
    std::uint64_t last_received = 0, last_announced = 0;
    bool other_thread = false;
    auto caller = std::this_thread::get_id();
    Status status = session_.download_all(files, accept_all,
                                          [&](std::uint64_t received, std::uint64_t announced) {
                                              if (std::this_thread::get_id() != caller)
                                                  other_thread = true;
                                              // Equal values are allowed: a response that has only
                                              // announced its length changes the second number and
                                              // not the first.
                                              EXPECT_GE(received, last_received);
                                              last_received = received;
                                              last_announced = announced;
                                          });
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_FALSE(other_thread);
    // The final totals arrive even within 50 ms of the last wake-up, because a finished transfer
    // also wakes the waiting thread, which then reports whatever has changed.
    EXPECT_EQ(last_received, 300000u + 10u);
    EXPECT_EQ(last_announced, 300000u + 10u);
}

TEST_F(DownloadsTest, StreamedDownloadsReplaceTheTargetOnlyWhenComplete) {
    const auto target = dir_.path() / "a.jar";
    const std::string hello_sha1 = crypto::sha1_hex("hello body");
    struct Case {
        const char* label;
        std::string path;
        bool refuse;        // on_done refuses the file (a digest that does not match)
        std::string error;  // start of the failure; empty: success
    };
    // The cases fail at successive stages: before the body, within it, and after it when on_done
    // refuses. Only the last one gets as far as replacing the target.
    const std::vector<Case> cases = {
        {"status", "/missing", false, "HTTP error: kind status"},
        {"cut short", "/truncated", false, "HTTP error: kind body"},
        {"refused", "/hello", true, "refused"},
        {"stored", "/hello", false, ""},
    };
    for (const Case& c : cases) {
        // Written anew for each case, so the text read back tells whether this case replaced it.
        testing::write_text(target, "previous");
        std::vector<FileRequest> files{{url(c.path), target, std::nullopt, std::nullopt}};
        std::optional<StoredFile> seen;
        Status status = session_.download_all(files, [&](std::size_t, const StoredFile& file) {
            seen = file;
            return c.refuse ? fail("refused") : Status{};
        });
        // Temporary files lie beside their target, so this listing would show one that was left.
        EXPECT_EQ(testing::entry_names(target.parent_path()), std::vector<std::string>{"a.jar"})
            << c.label;
        if (c.error.empty()) {
            ASSERT_TRUE(status) << c.label << ": " << status.error().message;
            EXPECT_EQ(testing::read_text(target), "hello body");
        } else {
            ASSERT_FALSE(status) << c.label;
            EXPECT_TRUE(status.error().message.starts_with(c.error)) << status.error().message;
            EXPECT_EQ(testing::read_text(target), "previous") << c.label;
        }
        // Both /hello cases reach on_done, the refused one too, since size and digest are complete
        // before it is asked.
        if (c.path == "/hello") {
            ASSERT_TRUE(seen) << c.label;
            EXPECT_EQ(seen->size, 10u);
            EXPECT_EQ(seen->sha1, hello_sha1);
            EXPECT_FALSE(seen->reused);
        }
    }
}

// SIGXFSZ is ignored because its default action ends the process; with it ignored, the write that
// crosses the limit returns an error instead.
TEST_F(DownloadsTest, AFailedWriteLeavesThePreviousFileAndNoTemporaryFile) {
    const auto target = dir_.path() / "big.jar";
    testing::write_text(target, "previous");
    // Writes past 100000 bytes fail with EFBIG, as a full disk fails with ENOSPC.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // Only the soft limit is lowered. The hard one stays, so the old value can be put back without
    // privileges.
    small.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit applies to the whole process, so it is lifted right after the download and before
    // the checks, which may leave the test early.
    Status status = download_file(url("/large"), target);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(status);
    // 27 is the number of EFBIG.
    EXPECT_TRUE(status.error().message.starts_with("I/O error: kind Other, code 27"))
        << status.error().message;
    EXPECT_NE(status.error().message.find(target.string()), std::string::npos);
    EXPECT_EQ(testing::read_text(target), "previous");
    EXPECT_EQ(testing::entry_names(dir_.path()), std::vector<std::string>{"big.jar"});
}

TEST_F(DownloadsTest, VerifiedFilesInPlaceAreNotDownloadedAgain) {
    const std::string sha1 = crypto::sha1_hex("hello body");
    // Digests are compared in lower case, so one given in upper case must match as well.
    std::string upper_sha1 = sha1;
    for (char& c : upper_sha1)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* label;
        std::string existing;  // empty: no file
        std::optional<std::uint64_t> size;
        std::optional<std::string> sha1;
        bool reused;
    };
    // "hello bodY" also has 10 bytes, so only its digest gives it away. With 11 announced, the 10
    // bytes on disk are rejected by size before any digest is computed, and the new download
    // passes because 10 stays within the limit of 11.
    const std::vector<Case> cases = {
        {"digest and size match", "hello body", 10, sha1, true},
        {"digest matches, upper case, no size", "hello body", std::nullopt, upper_sha1, true},
        {"other bytes", "hello bodY", 10, sha1, false},
        {"size differs", "hello body", 11, sha1, false},
        {"no digest given", "hello body", 10, std::nullopt, false},
        {"no file", "", 10, sha1, false},
    };
    for (const Case& c : cases) {
        auto target = dir_.path() / "x.jar";
        // Clears the file of the case before; removing one that does not exist is no error.
        std::filesystem::remove(target);
        if (!c.existing.empty())
            testing::write_text(target, c.existing);
        // The counter runs on through all cases of the test, so each case looks at the difference.
        int before = hello_requests_;
        std::vector<FileRequest> files{{url("/hello"), target, c.size, c.sha1}};
        std::optional<StoredFile> seen;
        // The size check is on_done's: "size differs" ends in a download of 10 bytes.
        Status status = session_.download_all(files, [&](std::size_t, const StoredFile& file) {
            seen = file;
            return Status{};
        });
        ASSERT_TRUE(status) << c.label << ": " << status.error().message;
        ASSERT_TRUE(seen) << c.label;
        EXPECT_EQ(seen->reused, c.reused) << c.label;
        // Holds for the upper-case request too: the digest reported is the one computed from the
        // file, not the one given.
        EXPECT_EQ(seen->sha1, sha1) << c.label;
        EXPECT_EQ(hello_requests_ - before, c.reused ? 0 : 1) << c.label;
        EXPECT_EQ(testing::read_text(target), "hello body") << c.label;
    }
}

TEST_F(DownloadsTest, CreatesDirectoriesAndReplacesFiles) {
    // Neither "a" nor "b" exists yet; the download has to create both.
    auto target = dir_.path() / "a" / "b" / "file.txt";
    ASSERT_TRUE(download_file(url("/large"), target));
    EXPECT_EQ(testing::read_text(target).size(), 300000u);
    // A shorter body replaces the file completely.
    ASSERT_TRUE(download_file(url("/hello"), target));
    EXPECT_EQ(testing::read_text(target), "hello body");

    // Failures before the body arrived leave the disk alone.
    EXPECT_FALSE(download_file(url("/missing"), target));
    EXPECT_EQ(testing::read_text(target), "hello body");
    // A request that fails by its status must not even create the directory for its target.
    auto fresh = dir_.path() / "never" / "file.txt";
    EXPECT_FALSE(download_file(url("/missing"), fresh));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "never"));

    // A directory in the way is a file-system error.
    std::filesystem::create_directories(dir_.path() / "dir");
    Status status = download_file(url("/hello"), dir_.path() / "dir");
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().message.starts_with("I/O error: kind IsADirectory"))
        << status.error().message;
    // The directory in the way is still there, with no temporary file beside it.
    EXPECT_EQ(testing::entry_names(dir_.path()), (std::vector<std::string>{"a", "dir"}));
}

TEST_F(DownloadsTest, AFileRunningPastItsAnnouncedSizeFails) {
    // Announced too long by its Content-Length, and endless without one.
    for (const std::string path : {"/large", "/endless"}) {
        auto target = dir_.path() / "file.jar";
        // The size of 1000 becomes the limit of the transfer's body. Both paths must give the same
        // message, whether the excess shows in the header or only while bytes arrive.
        std::vector<FileRequest> files{{url(path), target, 1000, std::nullopt}};
        Status status = session_.download_all(files, accept_all);
        ASSERT_FALSE(status) << path;
        EXPECT_EQ(status.error().message,
                  "HTTP error: kind body, url " + url(path) + ": response body exceeds 1000 bytes");
        EXPECT_EQ(testing::entry_names(dir_.path()), std::vector<std::string>{}) << path;
    }
}

// The size and digest metadata give are those of the file as stored: a file is never
// decoded, and a download does not ask for compression.
TEST_F(DownloadsTest, FilesAreStoredAsServed) {
    // Compressed here a second time, apart from the handler; the comparison relies on gzip()
    // giving the same bytes for the same text.
    const std::string compressed = gzip(kPlain);
    struct Case {
        const char* path;
        std::string stored;
    };
    // The first path sends gzip whatever the request says, and those bytes must be stored
    // undecoded. The second sends plain text only if the request does not offer gzip, so asking
    // for compression would change the stored bytes and fail the test.
    const Case cases[] = {
        {"/stored-gzip", compressed},
        {"/gzip-when-asked", std::string(kPlain)},
    };
    for (const Case& c : cases) {
        auto target = dir_.path() / "file.bin";
        std::vector<FileRequest> files{{url(c.path), target, c.stored.size(), std::nullopt}};
        std::optional<StoredFile> seen;
        Status status = session_.download_all(files, [&](std::size_t, const StoredFile& file) {
            seen = file;
            return Status{};
        });
        ASSERT_TRUE(status) << c.path << ": " << status.error().message;
        ASSERT_TRUE(seen) << c.path;
        EXPECT_EQ(seen->size, c.stored.size()) << c.path;
        EXPECT_EQ(seen->sha1, crypto::sha1_hex(c.stored)) << c.path;
        // Compared inside EXPECT_TRUE, which keeps the compressed bytes out of a failure message.
        EXPECT_TRUE(testing::read_text(target) == c.stored) << c.path;
    }
}

TEST_F(DownloadsTest, StartedDownloadsAreWaitedForLater) {
    std::vector<FileRequest> files{
        {url("/hello"), dir_.path() / "a.txt", std::nullopt, std::nullopt},
        {url("/large"), dir_.path() / "b.bin", std::nullopt, std::nullopt},
    };
    auto downloads = session_.start_downloads(files);
    // Sized in advance and filled by index, since either file may finish first. No lock is needed:
    // on_done runs on the thread that called wait().
    std::vector<std::size_t> sizes(2);
    Status status = downloads->wait([&](std::size_t index, const StoredFile& file) {
        sizes[index] = file.size;
        return Status{};
    });
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 300000}));
    // A file is committed before wait() returns, so it can be read at its target here.
    EXPECT_EQ(testing::read_text(dir_.path() / "a.txt"), "hello body");
}

}  // namespace
}  // namespace tamsel::net
