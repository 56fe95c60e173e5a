#include "net/net.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/log.h"
#include "support/test_support.h"
#include "version.h"

namespace tamsel::net {
namespace {

using tamsel::testing::LoopbackServer;
using tamsel::testing::ScopedEnv;
using tamsel::testing::TempDir;

// One file without size or digest, stored as download_all stores each of its files.
Status download_file(const std::string& url, const std::filesystem::path& path) {
    FileRequest request{url, path, std::nullopt, std::nullopt};
    return download_all(std::span(&request, 1),
                        [](std::size_t, const StoredFile&) -> Status { return {}; });
}

// A gate that server handlers wait on until the test opens it.
class Gate {
  public:
    void reset() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Returns false when the gate stayed closed for the whole `limit`.
    bool wait(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

struct Download {
    std::string sha1;
};
json::Result<void> decode(const json::Node& node, Download& out) {
    return json::decode_record(node, "Download", {json::field("sha1", out.sha1)});
}

// One server for the whole suite: the shared client keeps its connections open, and a
// server waits for idle keep-alive connections before it stops.
class NetTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new LoopbackServer();
        auto& s = server_->server();
        s.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                user_agents_.push_back(req.get_header_value("User-Agent"));
                accepts_.push_back(req.get_header_value("Accept"));
                ports_.insert(req.remote_port);
            }
            res.set_content("hello body", "text/plain");
        });
        s.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            int left = std::stoi(req.matches[1]);
            if (left == 0)
                res.set_content("arrived", "text/plain");
            else
                res.set_redirect("/redirect/" + std::to_string(left - 1));
        });
        s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("<html>not here</html>", "text/html");
        });
        s.Get("/truncated", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(100, "text/plain",
                                     [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         sink.write("short", 5);
                                         return false;
                                     });
        });
        s.Get("/json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\n  \"a\": 1,\n  \"a\": [true]\n}", "application/json");
        });
        s.Get("/not-json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\n  \"a\": tru\n}", "application/json");
        });
        s.Get("/record", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\n  \"sha1\": 5\n}", "application/json");
        });
        s.Get("/large", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(300000, 'x'), "application/octet-stream");
        });
        s.Get("/after-first", [](const httplib::Request&, httplib::Response& res) {
            first_done_.wait(std::chrono::seconds(30));
            res.set_content("second", "text/plain");
        });
        s.Get("/after-first-missing", [](const httplib::Request&, httplib::Response& res) {
            first_done_.wait(std::chrono::seconds(30));
            res.status = 404;
            res.set_content("<html>not here</html>", "text/html");
        });
        s.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
            ++stall_started_;
            stall_released_.wait(std::chrono::seconds(30));
            stall_finished_ = true;
            res.set_content("late", "text/plain");
        });
        // Headers, then nothing: the body stalls.
        s.Get("/stall-body", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(100, "text/plain",
                                     [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         stall_released_.wait(std::chrono::seconds(30));
                                         sink.write(std::string(100, 'x').data(), 100);
                                         return true;
                                     });
        });
        // A chunked body without end: only a cap stops it.
        s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/json",
                                             [](std::size_t, httplib::DataSink& sink) {
                                                 static const std::string block(64 * 1024, ' ');
                                                 return sink.write(block.data(), block.size());
                                             });
        });
        // Announces 100 MiB, more than any document may hold.
        s.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(std::size_t{100} << 20, "application/json",
                                     [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         static const std::string block(64 * 1024, ' ');
                                         return sink.write(block.data(), block.size());
                                     });
        });
        // Fails with the status in `flaky_status_` until `flaky_failures_` are used up.
        s.Get("/flaky", [](const httplib::Request&, httplib::Response& res) {
            ++flaky_requests_;
            if (flaky_failures_ > 0) {
                --flaky_failures_;
                res.status = flaky_status_;
                if (flaky_retry_after_ >= 0)
                    res.set_header("Retry-After", std::to_string(flaky_retry_after_));
                res.set_content("try again", "text/plain");
                return;
            }
            res.set_content("{\"sha1\": \"x\"}", "application/json");
        });
        server_->start();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        std::lock_guard lock(mutex_);
        user_agents_.clear();
        accepts_.clear();
        ports_.clear();
        first_done_.reset();
        stall_released_.reset();
        stall_finished_ = false;
        stall_started_ = 0;
        flaky_requests_ = 0;
        flaky_failures_ = 0;
        flaky_status_ = 503;
        flaky_retry_after_ = 0;
    }
    void TearDown() override {
        first_done_.open();
        stall_released_.open();
    }

    static std::string url(const std::string& path) { return server_->base_url() + path; }

    static inline LoopbackServer* server_ = nullptr;
    static inline std::mutex mutex_;
    static inline std::vector<std::string> user_agents_;
    static inline std::vector<std::string> accepts_;
    static inline std::set<int> ports_;
    static inline Gate first_done_;
    static inline Gate stall_released_;
    static inline std::atomic<bool> stall_finished_{false};
    static inline std::atomic<int> stall_started_{0};
    static inline std::atomic<int> flaky_requests_{0};
    static inline std::atomic<int> flaky_failures_{0};
    static inline std::atomic<int> flaky_status_{503};
    static inline std::atomic<int> flaky_retry_after_{0};

    int hello_requests() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(user_agents_.size());
    }
};

// A listener whose accept queue is full: the kernel drops further connection attempts, so a
// connect waits until it gives up.
class UnansweredListener {
  public:
    UnansweredListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        for (int& filler : fillers_) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~UnansweredListener() {
        for (int filler : fillers_)
            ::close(filler);
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

  private:
    int fd_ = -1;
    int port_ = 0;
    int fillers_[3] = {-1, -1, -1};
};

// Everything the logger writes while it lives, at every level.
class CapturedLog {
  public:
    CapturedLog() {
        std::vector<std::string> warnings;
        log::configure(log::parse_filter("trace", warnings), false);
        ::testing::internal::CaptureStderr();
    }
    std::string text() {
        if (!taken_) {
            text_ = ::testing::internal::GetCapturedStderr();
            taken_ = true;
        }
        return text_;
    }
    ~CapturedLog() {
        text();
        std::vector<std::string> warnings;
        log::configure(log::parse_filter("tamsel_installer=info", warnings), false);
    }

  private:
    bool taken_ = false;
    std::string text_;
};

TEST_F(NetTest, GetSendsUserAgentAndAcceptAndReturnsBody) {
    auto body = get(url("/hello"));
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, "hello body");
    std::lock_guard lock(mutex_);
    ASSERT_EQ(user_agents_.size(), 1u);
    EXPECT_EQ(user_agents_[0], "tamsel-installer/" + std::string(VERSION));
    EXPECT_EQ(accepts_[0], "*/*");
}

TEST_F(NetTest, SequentialRequestsReuseTheConnection) {
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(get(url("/hello")));
    std::lock_guard lock(mutex_);
    EXPECT_LT(ports_.size(), 5u);
}

TEST_F(NetTest, FollowsTenRedirectsButNotEleven) {
    auto ten = get(url("/redirect/10"));
    ASSERT_TRUE(ten) << ten.error().message;
    EXPECT_EQ(*ten, "arrived");
    auto eleven = get(url("/redirect/11"));
    ASSERT_FALSE(eleven);
    EXPECT_TRUE(eleven.error().message.starts_with("HTTP error: kind redirect, url " +
                                                   url("/redirect/11") + ": "))
        << eleven.error().message;
}

TEST_F(NetTest, TransportAndStatusFailuresNameKindAndUrl) {
    // A bound socket that never listens: connections to it are refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";

    struct Case {
        std::string url;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {url("/missing"),
         "HTTP error: kind status, url " + url("/missing") + ": status 404 Not Found"},
        {url("/truncated"), "HTTP error: kind body, url " + url("/truncated") + ": "},
        {refused, "HTTP error: kind connect, url " + refused + ": "},
        {"file:///etc/passwd", "HTTP error: kind builder, url file:///etc/passwd: "},
    };
    for (const auto& c : cases) {
        auto body = get(c.url);
        ASSERT_FALSE(body) << c.url << " gave " << *body;
        EXPECT_TRUE(body.error().message.starts_with(c.prefix)) << body.error().message;
    }
    ::close(fd);
}

TEST_F(NetTest, JsonFetchDecodesOrFailsWithPosition) {
    auto value = fetch_json_value(url("/json"));
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(json::compact(*value).value(), R"({"a":[true]})");

    auto broken = fetch_json_value(url("/not-json"));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message.starts_with("HTTP error: kind decode, url " +
                                                   url("/not-json") + ": parse error at line "))
        << broken.error().message;

    auto record = fetch_json<Download>(url("/record"));
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().message,
              "HTTP error: kind decode, url " + url("/record") +
                  ": invalid type: number 5, expected a string at line 2 column 11");

    auto missing = fetch_json_value(url("/missing"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.find("kind status") != std::string::npos);
}

TEST_F(NetTest, GetAllHandsBackInCompletionOrder) {
    std::vector<std::string> urls = {url("/after-first"), url("/hello")};
    std::vector<std::size_t> order;
    std::vector<std::string> bodies(2);
    Status status = get_all(urls, [&](std::size_t index, std::string body) -> Status {
        order.push_back(index);
        bodies[index] = std::move(body);
        first_done_.open();  // lets /after-first answer
        return {};
    });
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(order, (std::vector<std::size_t>{1, 0}));
    EXPECT_EQ(bodies[0], "second");
    EXPECT_EQ(bodies[1], "hello body");
}

TEST_F(NetTest, GetAllCancelsTheRestAtTheFirstFailure) {
    {
        std::vector<std::string> urls = {url("/stall"), url("/missing")};
        Status status = get_all(urls, [](std::size_t, std::string) -> Status { return {}; });
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message,
                  "HTTP error: kind status, url " + url("/missing") + ": status 404 Not Found");
        // get_all came back while the stalled transfer was still waiting for its answer.
        EXPECT_FALSE(stall_finished_);
    }
    {
        std::vector<std::string> urls = {url("/stall"), url("/hello")};
        Status status =
            get_all(urls, [](std::size_t, std::string) -> Status { return fail("stop"); });
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message, "stop");
        EXPECT_FALSE(stall_finished_);
    }
}

// Cancelling a group ends its members' transfers that are still waiting and refuses their
// later ones; transfers of other threads go on.
TEST_F(NetTest, CancellingAGroupEndsItsTransfersOnly) {
    TransferGroup group;
    std::promise<void> joined;
    auto member = std::async(std::launch::async, [&] {
        group.join_this_thread();
        joined.set_value();
        auto stalled = get(url("/stall"));
        auto later = get(url("/hello"));
        return std::make_pair(stalled, later);
    });
    joined.get_future().wait();
    // The stalled request is under way before the cancel.
    while (stall_started_ == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    group.cancel();
    auto [stalled, later] = member.get();
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().message,
              "HTTP error: kind cancelled, url " + url("/stall") + ": the transfer was cancelled");
    ASSERT_FALSE(later);
    EXPECT_NE(later.error().message.find("kind cancelled"), std::string::npos);
    EXPECT_FALSE(stall_finished_);
    EXPECT_EQ(get(url("/hello")).value_or("failed"), "hello body");
}

TEST_F(NetTest, GetAllReportsProgressOnTheCallingThread) {
    std::vector<std::string> urls = {url("/large"), url("/hello")};
    std::uint64_t last_received = 0, last_announced = 0;
    bool other_thread = false;
    auto caller = std::this_thread::get_id();
    Status status = get_all(
        urls, [](std::size_t, std::string) -> Status { return {}; },
        [&](std::uint64_t received, std::uint64_t announced) {
            if (std::this_thread::get_id() != caller)
                other_thread = true;
            EXPECT_GE(received, last_received);
            last_received = received;
            last_announced = announced;
        });
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_FALSE(other_thread);
    EXPECT_EQ(last_received, 300000u + 10u);
    EXPECT_EQ(last_announced, 300000u + 10u);
}

TEST_F(NetTest, GetAllInOrderFailsLikeFetchingOneAfterTheOther) {
    // Opens the gate of the /after-first... handlers once `bytes` of other bodies arrived.
    auto open_after = [](std::uint64_t bytes) {
        return [bytes](std::uint64_t received, std::uint64_t) {
            if (received >= bytes)
                first_done_.open();
        };
    };
    const std::size_t hello = 10, missing = 21;  // body sizes
    const std::string missing_error =
        "HTTP error: kind status, url " + url("/missing") + ": status 404 Not Found";
    {
        // Bodies are handed over in index order; the failure waits for the indices before it.
        std::vector<std::string> urls = {url("/after-first"), url("/hello"), url("/missing")};
        std::vector<std::size_t> order;
        Status status = get_all_in_order(
            urls,
            [&](std::size_t index, std::string) -> Status {
                order.push_back(index);
                return {};
            },
            open_after(hello + missing));
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message, missing_error);
        EXPECT_EQ(order, (std::vector<std::size_t>{0, 1}));
    }
    {
        // The failure at index 1 arrives first; the later one at index 0 is returned.
        first_done_.reset();
        std::vector<std::string> urls = {url("/after-first-missing"), url("/missing")};
        Status status = get_all_in_order(
            urls, [](std::size_t, std::string) -> Status { return {}; }, open_after(missing));
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message, "HTTP error: kind status, url " +
                                              url("/after-first-missing") +
                                              ": status 404 Not Found");
    }
    {
        // So does a failure of on_done at a lower index.
        first_done_.reset();
        std::vector<std::string> urls = {url("/after-first"), url("/missing")};
        Status status = get_all_in_order(
            urls,
            [](std::size_t index, std::string) -> Status {
                return fail("rejected " + std::to_string(index));
            },
            open_after(missing));
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message, "rejected 0");
    }
    {
        // Once the outcome is known the rest is cancelled.
        std::vector<std::string> urls = {url("/hello"), url("/missing"), url("/stall")};
        Status status =
            get_all_in_order(urls, [](std::size_t, std::string) -> Status { return {}; });
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message, missing_error);
        EXPECT_FALSE(stall_finished_);
    }
    {
        std::vector<std::string> urls = {url("/hello"), url("/large")};
        std::vector<std::size_t> sizes;
        Status status = get_all_in_order(urls, [&](std::size_t, std::string body) -> Status {
            sizes.push_back(body.size());
            return {};
        });
        ASSERT_TRUE(status) << status.error().message;
        EXPECT_EQ(sizes, (std::vector<std::size_t>{hello, 300000}));
    }
}

TEST_F(NetTest, UpperCaseHttpProxyServesPlainHttpOnly) {
    LoopbackServer proxy(LoopbackServer::KeepAlive::Close);
    std::mutex seen_mutex;
    std::vector<std::string> seen;  // method and target of every request the proxy got
    proxy.server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(seen_mutex);
        seen.push_back(req.method + " " + req.target);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    proxy.server().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
        if (req.target.ends_with("/to-https")) {
            res.set_redirect("https://tamsel-proxy-test.invalid/x");
        } else {
            res.set_content("via proxy", "text/plain");
        }
    });
    proxy.start();
    ScopedEnv all("all_proxy", nullptr), all_upper("ALL_PROXY", nullptr),
        https("https_proxy", nullptr), https_upper("HTTPS_PROXY", nullptr),
        no_lower("no_proxy", nullptr);
    ScopedEnv upper("HTTP_PROXY", proxy.base_url().c_str());

    const std::string http = "http://tamsel-proxy-test.invalid/path";
    struct Case {
        const char* name;
        std::string url;
        std::optional<std::string> http_proxy;
        const char* no_proxy;
        const char* request_method;
        std::vector<std::string> seen;  // empty: the request fails without reaching the proxy
    };
    const std::vector<Case> cases = {
        {"http", http, std::nullopt, nullptr, nullptr, {"GET " + http}},
        {"https", "https://tamsel-proxy-test.invalid/path", std::nullopt, nullptr, nullptr, {}},
        {"redirect to https",
         "http://tamsel-proxy-test.invalid/to-https",
         std::nullopt,
         nullptr,
         nullptr,
         {"GET http://tamsel-proxy-test.invalid/to-https"}},
        {"empty http_proxy", http, "", nullptr, nullptr, {}},
        {"NO_PROXY", http, std::nullopt, "tamsel-proxy-test.invalid", nullptr, {}},
        {"CGI", http, std::nullopt, nullptr, "GET", {}},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(seen_mutex);
            seen.clear();
        }
        ScopedEnv lower("http_proxy", c.http_proxy), no("NO_PROXY", c.no_proxy),
            cgi("REQUEST_METHOD", c.request_method);
        init_process();
        auto body = get(c.url);
        if (c.seen.size() == 1 && c.url == http) {
            ASSERT_TRUE(body) << c.name << ": " << body.error().message;
            EXPECT_EQ(*body, "via proxy") << c.name;
        } else {
            EXPECT_FALSE(body) << c.name;
        }
        std::lock_guard lock(seen_mutex);
        EXPECT_EQ(seen, c.seen) << c.name;
    }
}

TEST_F(NetTest, SilentConnectionsAndStalledTransfersTimeOut) {
    ScopedEnv connect("TAMSEL_CONNECT_TIMEOUT", "1"), stall("TAMSEL_STALL_TIMEOUT", "1"),
        retries("TAMSEL_RETRIES", nullptr);
    UnansweredListener unanswered;
    struct Case {
        std::string label, url, cause;
    };
    const std::vector<Case> cases = {
        {"no connection", unanswered.url(),
         "Timeout was reached: Failed to connect to 127.0.0.1 port"},
        {"no response head", url("/stall"), "no data received for 1 s"},
        {"no body after the head", url("/stall-body"), "no data received for 1 s"},
    };
    for (const Case& c : cases) {
        auto body = get(c.url);
        ASSERT_FALSE(body) << c.label;
        EXPECT_TRUE(body.error().message.starts_with("HTTP error: kind timeout, url " + c.url +
                                                     ": " + c.cause))
            << c.label << ": " << body.error().message;
    }
    EXPECT_FALSE(stall_finished_);
}

TEST_F(NetTest, SlowButMovingBodiesAreNotCut) {
    ScopedEnv stall("TAMSEL_STALL_TIMEOUT", "1");
    LoopbackServer slow(LoopbackServer::KeepAlive::Close);
    slow.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        // One byte every 400 ms for 2.4 s: far longer than the stall limit, never idle for it.
        res.set_content_provider(6, "text/plain",
                                 [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(400));
                                     return sink.write("abcdef" + offset, 1);
                                 });
    });
    slow.start();
    auto body = get(slow.base_url() + "/slow");
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, "abcdef");
}

TEST(RedactCredentials, HidesPasswordsOfUrlsOnly) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"https://user:secret@host/path", "https://user:***@host/path"},
        {"http://user:p%40ss:word@host:8080", "http://user:***@host:8080"},
        {"https://user@host/a@b", "https://user@host/a@b"},
        {"https://host/path?to=a:b@c", "https://host/path?to=a:b@c"},
        {"https://:secret@host", "https://:***@host"},
        {"redirect 'http://a:1@x/' to https://b:2@y/z",
         "redirect 'http://a:***@x/' to https://b:***@y/z"},
        {"no url here: a:b@c", "no url here: a:b@c"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redact_credentials(c.in), c.out) << c.in;
}

TEST_F(NetTest, CredentialsInUrlsAreNeverShown) {
    const std::string secret = "s3cr3t-word";
    // What libcurl sends for the credentials: Base64 of "user:<secret>".
    const std::string encoded = crypto::base64_unpadded(std::span(
        reinterpret_cast<const unsigned char*>(("user:" + secret).data()), secret.size() + 5));
    auto with_credentials = [&](const std::string& path) {
        std::string base = server_->base_url();
        return "http://user:" + secret + "@" + base.substr(std::string("http://").size()) + path;
    };
    CapturedLog log;
    auto missing = get(with_credentials("/missing"));
    auto record = fetch_json<Download>(with_credentials("/record"));
    auto redirected = get(with_credentials("/redirect/11"));
    std::string text = log.text();
    for (const auto* failed : {&missing.error(), &record.error(), &redirected.error()}) {
        EXPECT_EQ(failed->message.find(secret), std::string::npos) << failed->message;
        EXPECT_NE(failed->message.find("url http://user:***@127.0.0.1:"), std::string::npos)
            << failed->message;
    }
    EXPECT_NE(text.find("Authorization: Basic ***"), std::string::npos) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find(encoded.substr(0, 12)), std::string::npos) << text;
}

TEST_F(NetTest, DocumentsAreCappedAndAnnouncedSizesEnforced) {
    TempDir dir;
    auto cap = "response body exceeds " + std::to_string(MAX_DOCUMENT_BYTES) + " bytes";
    // Without the cap the endless body would be read until memory runs out.
    for (const std::string path : {"/endless", "/huge"}) {
        auto body = fetch_json_value(url(path));
        ASSERT_FALSE(body) << path;
        EXPECT_EQ(body.error().message, "HTTP error: kind body, url " + url(path) + ": " + cap);
    }
    // A file runs past the size its metadata announces: the transfer stops, nothing is stored.
    for (const std::string path : {"/endless", "/large"}) {
        auto target = dir.path() / "file.jar";
        std::vector<FileRequest> files{{url(path), target, 1000, std::nullopt}};
        Status status =
            download_all(files, [](std::size_t, const StoredFile&) -> Status { return {}; });
        ASSERT_FALSE(status) << path;
        EXPECT_EQ(status.error().message,
                  "HTTP error: kind body, url " + url(path) + ": response body exceeds 1000 bytes");
        EXPECT_EQ(testing::entry_names(dir.path()), std::vector<std::string>{});
    }
}

TEST_F(NetTest, RetriesTransientFailuresWhenAsked) {
    struct Case {
        const char* label;
        const char* retries;  // TAMSEL_RETRIES
        int status, failures, retry_after;
        bool succeeds;
        int requests;
    };
    const std::vector<Case> cases = {
        {"unset: the first 503 fails", nullptr, 503, 2, 0, false, 1},
        {"two 503s, two retries", "2", 503, 2, 0, true, 3},
        {"three 503s, two retries", "2", 503, 3, 0, false, 3},
        {"429 after the default wait of 1 s", "1", 429, 1, -1, true, 2},
        {"Retry-After beyond 60 s: the default wait", "1", 502, 1, 3600, true, 2},
        {"404 is final", "3", 404, 1, 0, false, 1},
        {"501 is final", "3", 501, 1, 0, false, 1},
    };
    for (const Case& c : cases) {
        ScopedEnv retries("TAMSEL_RETRIES", c.retries);
        flaky_requests_ = 0;
        flaky_failures_ = c.failures;
        flaky_status_ = c.status;
        flaky_retry_after_ = c.retry_after;
        auto body = fetch_json<Download>(url("/flaky"));
        EXPECT_EQ(body.has_value(), c.succeeds)
            << c.label << ": " << (body ? body->sha1 : body.error().message);
        if (!body) {
            EXPECT_NE(body.error().message.find("status " + std::to_string(c.status)),
                      std::string::npos)
                << c.label << ": " << body.error().message;
        }
        EXPECT_EQ(flaky_requests_, c.requests) << c.label;
    }
    // A body that does not decode is not sent again.
    ScopedEnv retries("TAMSEL_RETRIES", "3");
    EXPECT_FALSE(fetch_json<Download>(url("/record")));
}

TEST_F(NetTest, CancellingReachesATransferWaitingForItsRetry) {
    ScopedEnv retries("TAMSEL_RETRIES", "1");
    flaky_failures_ = 5;
    flaky_retry_after_ = 60;
    TransferGroup group;
    auto member = std::async(std::launch::async, [&] {
        group.join_this_thread();
        return get(url("/flaky"));
    });
    while (flaky_requests_ == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    group.cancel();
    // Far less than the 60 s the retry would wait.
    ASSERT_EQ(member.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto result = member.get();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("kind cancelled"), std::string::npos)
        << result.error().message;
    EXPECT_EQ(flaky_requests_, 1);
}

TEST_F(NetTest, StreamedDownloadsReplaceTheTargetOnlyWhenComplete) {
    TempDir dir;
    const auto target = dir.path() / "a.jar";
    const std::string hello_sha1 = crypto::sha1_hex("hello body");
    struct Case {
        const char* label;
        std::string path;
        bool refuse;        // on_done refuses the file (a digest that does not match)
        std::string error;  // start of the failure; empty: success
    };
    const std::vector<Case> cases = {
        {"status", "/missing", false, "HTTP error: kind status"},
        {"cut short", "/truncated", false, "HTTP error: kind body"},
        {"refused", "/hello", true, "refused"},
        {"stored", "/hello", false, ""},
    };
    for (const Case& c : cases) {
        testing::write_text(target, "previous");
        std::vector<FileRequest> files{{url(c.path), target, std::nullopt, std::nullopt}};
        std::optional<StoredFile> seen;
        Status status = download_all(files, [&](std::size_t, const StoredFile& file) -> Status {
            seen = file;
            return c.refuse ? fail("refused") : Status{};
        });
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
        if (c.path == "/hello") {
            ASSERT_TRUE(seen) << c.label;
            EXPECT_EQ(seen->size, 10u);
            EXPECT_EQ(seen->sha1, hello_sha1);
            EXPECT_FALSE(seen->reused);
        }
    }
}

TEST_F(NetTest, AFailedWriteLeavesThePreviousFileAndNoTemporaryFile) {
    TempDir dir;
    const auto target = dir.path() / "big.jar";
    testing::write_text(target, "previous");
    // Writes past 100000 bytes fail with EFBIG, as a full disk fails with ENOSPC.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Status status = download_file(url("/large"), target);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().message.starts_with("I/O error: kind Other, code 27"))
        << status.error().message;
    EXPECT_NE(status.error().message.find(target.string()), std::string::npos);
    EXPECT_EQ(testing::read_text(target), "previous");
    EXPECT_EQ(testing::entry_names(dir.path()), std::vector<std::string>{"big.jar"});
}

TEST_F(NetTest, VerifiedFilesInPlaceAreNotDownloadedAgain) {
    TempDir dir;
    const std::string sha1 = crypto::sha1_hex("hello body");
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
    const std::vector<Case> cases = {
        {"digest and size match", "hello body", 10, sha1, true},
        {"digest matches, upper case, no size", "hello body", std::nullopt, upper_sha1, true},
        {"other bytes", "hello bodY", 10, sha1, false},
        {"size differs", "hello body", 11, sha1, false},
        {"no digest given", "hello body", 10, std::nullopt, false},
        {"no file", "", 10, sha1, false},
    };
    for (const Case& c : cases) {
        auto target = dir.path() / "x.jar";
        std::filesystem::remove(target);
        if (!c.existing.empty())
            testing::write_text(target, c.existing);
        int before = hello_requests();
        std::vector<FileRequest> files{{url("/hello"), target, c.size, c.sha1}};
        std::optional<StoredFile> seen;
        // The size check is on_done's: "size differs" ends in a download of 10 bytes.
        Status status = download_all(files, [&](std::size_t, const StoredFile& file) -> Status {
            seen = file;
            return {};
        });
        ASSERT_TRUE(status) << c.label << ": " << status.error().message;
        ASSERT_TRUE(seen) << c.label;
        EXPECT_EQ(seen->reused, c.reused) << c.label;
        EXPECT_EQ(hello_requests() - before, c.reused ? 0 : 1) << c.label;
        EXPECT_EQ(testing::read_text(target), "hello body") << c.label;
    }
}

TEST(EncodePathSegment, KeepsVersionTextsAndEncodesTheRest) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"1.8.9", "1.8.9"},
        {"0.16.10+build.3", "0.16.10+build.3"},
        {"b1.7.3-client", "b1.7.3-client"},
        {"13w12~", "13w12~"},
        {"a:b@c!$&'()*,;=", "a:b@c!$&'()*,;="},
        {"a b", "a%20b"},
        {"x?y#z", "x%3Fy%23z"},
        {"../up", "..%2Fup"},
        {"100%", "100%25"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"...", "..."},
        {"\xC3\xA9", "%C3%A9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
}

TEST(BaseUrls, BuiltInUnlessOverridden) {
    {
        ScopedEnv a("TAMSEL_MANIFEST_URL", nullptr), b("TAMSEL_META_URL", ""),
            c("TAMSEL_MAVEN_URL", nullptr);
        EXPECT_EQ(manifest_base_url(), MANIFEST_BASE_URL);
        EXPECT_EQ(meta_base_url(), META_BASE_URL);
        EXPECT_EQ(maven_repository_url(), std::string(MAVEN_BASE_URL) + "/releases");
    }
    {
        ScopedEnv a("TAMSEL_MANIFEST_URL", "http://127.0.0.1:1"),
            b("TAMSEL_META_URL", "http://m/meta/"), c("TAMSEL_MAVEN_URL", "http://m/maven");
        EXPECT_EQ(manifest_base_url(), "http://127.0.0.1:1");
        EXPECT_EQ(meta_base_url(), "http://m/meta");
        EXPECT_EQ(maven_repository_url(), "http://m/maven/releases");
    }
}

TEST_F(NetTest, DownloadFileCreatesDirectoriesAndReplacesFiles) {
    TempDir dir;
    auto target = dir.path() / "a" / "b" / "file.txt";
    ASSERT_TRUE(download_file(url("/large"), target));
    EXPECT_EQ(testing::read_text(target).size(), 300000u);
    // A shorter body replaces the file completely.
    ASSERT_TRUE(download_file(url("/hello"), target));
    EXPECT_EQ(testing::read_text(target), "hello body");

    // Failures before the body arrived leave the disk alone.
    EXPECT_FALSE(download_file(url("/missing"), target));
    EXPECT_EQ(testing::read_text(target), "hello body");
    auto fresh = dir.path() / "never" / "file.txt";
    EXPECT_FALSE(download_file(url("/missing"), fresh));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "never"));

    // A directory in the way is a file-system error.
    std::filesystem::create_directories(dir.path() / "dir");
    Status status = download_file(url("/hello"), dir.path() / "dir");
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().message.starts_with("I/O error: kind IsADirectory"))
        << status.error().message;
}

}  // namespace
}  // namespace tamsel::net
