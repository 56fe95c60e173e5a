#include "net/curl_transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/documents.h"
#include "net/session.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "support/captured_log.h"
#include "support/files.h"
#include "support/gate.h"
#include "support/gzip.h"
#include "support/http_server.h"
#include "version.h"

namespace tamsel::net {
namespace {

using tamsel::testing::CapturedLog;
using tamsel::testing::Gate;
using tamsel::testing::gzip;

using tamsel::testing::LoopbackServer;
using tamsel::testing::ScopedEnv;
using tamsel::testing::TempDir;

bool asks_for_gzip(const httplib::Request& req) {
    return req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos;
}

// Sends the body as it is, or gzip-compressed with its compressed Content-Length. The type is
// one httplib does not compress by itself.
void send_encoded(httplib::Response& res, const std::string& body, bool compressed) {
    if (compressed) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(gzip(body), "application/octet-stream");
    } else {
        res.set_content(body, "application/octet-stream");
    }
}

// Polls until `done` holds; false after 30 s.
bool eventually(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

Settings with_timeouts(long connect_seconds, long stall_seconds) {
    Settings settings;
    settings.limits.connect_seconds = connect_seconds;
    settings.limits.stall_seconds = stall_seconds;
    return settings;
}

Settings with_retries(int retries) {
    Settings settings;
    settings.limits.retries = retries;
    return settings;
}

Result<std::string> as_text(const std::string&, std::string_view body) {
    return std::string(body);
}
DocumentSpec<std::string> text_document(std::string url) {
    return {std::move(url), &as_text};
}

// A fetch through a session of its own: a URL is fetched at most once per session.
Result<std::string> fetch_text(Transport& transport, const std::string& url) {
    Session session(Settings{}, transport);
    return session.fetch(text_document(url));
}

struct Download {
    std::string sha1;
};
json::Result<void> decode(const json::Node& node, Download& out) {
    return json::decode_record(node, "Download", {json::field("sha1", out.sha1)});
}

// What a document read while it arrives gave, and whether it came from the arriving reader.
struct Read {
    std::string text;
    bool while_arriving = false;
};
Result<Read> read_decoded(const std::string&, std::string_view body) {
    return Read{std::string(body), false};
}
std::optional<Read> read_whole(std::string_view) {
    return std::nullopt;
}
std::atomic<std::size_t> arriving_announced{0};
// Follows the body piece by piece until no more comes.
std::optional<Read> read_arriving(ArrivingBody& body) {
    std::size_t have = 0;
    for (;;) {
        std::string_view there = body.wait_for(have + 1);
        if (there.size() == have) {
            arriving_announced = body.announced();
            return Read{std::string(there), true};
        }
        have = there.size();
    }
}
const FastReader<Read> arriving_reader{&read_whole, &read_arriving};
DocumentSpec<Read> arriving_document(std::string url) {
    return {std::move(url), &read_decoded, &arriving_reader};
}

// A peer of raw bytes on 127.0.0.1: every connection it accepts is handed to `serve` on a
// thread of its own, until the peer is destroyed (when the connections are shut).
class RawPeer {
  public:
    using Serve = std::function<void(int fd, const std::atomic<bool>& stopping)>;
    explicit RawPeer(Serve serve) : serve_(std::move(serve)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 16);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                int connection = ::accept(fd_, nullptr, nullptr);
                if (connection < 0 || stopping_)
                    return;
                std::lock_guard lock(mutex_);
                connections_.push_back(connection);
                handlers_.emplace_back([this, connection] { serve_(connection, stopping_); });
            }
        });
    }
    ~RawPeer() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (int connection : connections_)
            ::shutdown(connection, SHUT_RDWR);
        for (std::thread& handler : handlers_)
            handler.join();
        for (int connection : connections_)
            ::close(connection);
        ::close(fd_);
    }
    std::string url(const std::string& scheme, const std::string& path) const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::size_t accepted() {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }

  private:
    Serve serve_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> handlers_;
    std::thread acceptor_;
};

// Sleeps in steps until `stopping`, for at most `limit`.
void idle(const std::atomic<bool>& stopping, std::chrono::milliseconds limit) {
    for (auto waited = std::chrono::milliseconds(0); waited < limit && !stopping;
         waited += std::chrono::milliseconds(50))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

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

// One server for the suite; every test makes the transports it needs, so no connection
// outlives its test.
class CurlTransportTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Spaces inside an array: valid JSON that expands far past the document cap.
        std::string spaces(70u << 20, ' ');
        spaces.front() = '[';
        spaces.back() = ']';
        bomb_ = gzip(spaces);
        documents_["small"] = R"({"a":1})";
        std::string large = "[";
        for (int i = 0; i < 20000; ++i)
            large += (i ? "," : "") + std::string(R"({"name":"library-)") + std::to_string(i) +
                     R"(","sha1":"0123456789abcdef0123456789abcdef01234567"})";
        documents_["large"] = large + "]";
        arriving_text_ = documents_["large"];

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
        s.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                accept_encodings_.push_back(req.has_header("Accept-Encoding")
                                                ? req.get_header_value("Accept-Encoding")
                                                : "<none>");
            }
            res.set_content("{}", "application/json");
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
            ++record_requests_;
            res.set_content("{\n  \"sha1\": 5\n}", "application/json");
        });
        s.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
            int test = test_serial_;
            ++stall_started_;
            stall_released_.wait(std::chrono::seconds(30));
            if (test == test_serial_)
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
        // A chunked body without end (compressed by httplib when asked): only a cap stops it.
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
        // A document of documents_, compressed when asked unless ?identity is given.
        s.Get(R"(/document/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
            const std::string& body = documents_.at(req.matches[1]);
            bool compressed = asks_for_gzip(req) && !req.has_param("identity");
            send_encoded(res, body, compressed);
            std::lock_guard lock(mutex_);
            served_.push_back({compressed, res.body.size()});
        });
        // Cut short the first time, whole from then on.
        s.Get("/cut-once", [](const httplib::Request&, httplib::Response& res) {
            if (cut_requests_++ == 0) {
                res.set_content_provider(kWhole.size(), "application/octet-stream",
                                         [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                             sink.write(kWhole.data(), 5);
                                             return false;
                                         });
            } else {
                res.set_content(std::string(kWhole), "application/octet-stream");
            }
        });
        s.Get("/bomb", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Encoding", "gzip");
            res.set_content(bomb_, "application/octet-stream");
        });
        // An error page without end, compressed by httplib when asked; it tells how it ended.
        s.Get("/unavailable", [](const httplib::Request&, httplib::Response& res) {
            res.status = 503;
            auto since = std::chrono::steady_clock::now();
            auto gave_up = std::make_shared<bool>(false);
            res.set_chunked_content_provider(
                "text/plain",
                [since, gave_up](std::size_t, httplib::DataSink& sink) {
                    static const std::string block(64 * 1024, 'x');
                    if (std::chrono::steady_clock::now() - since > std::chrono::seconds(30)) {
                        *gave_up = true;
                        return false;
                    }
                    return sink.write(block.data(), block.size());
                },
                [gave_up](bool) {
                    {
                        std::lock_guard lock(mutex_);
                        error_page_ends_.push_back(*gave_up ? "the server gave up"
                                                            : "the client went away");
                    }
                    error_page_ended_.notify_all();
                });
        });
        // The arriving text: with its length, gzip-compressed with the compressed length,
        // chunked without a length, or both compressed and chunked.
        s.Get("/arriving", [](const httplib::Request& req, httplib::Response& res) {
            std::string mode = req.get_param_value("mode");
            if (mode == "length" || mode == "gzip") {
                send_encoded(res, arriving_text_, mode == "gzip");
                return;
            }
            auto body = std::make_shared<std::string>(arriving_text_);
            if (mode == "gzip-chunked") {
                res.set_header("Content-Encoding", "gzip");
                *body = gzip(*body);
            }
            res.set_chunked_content_provider(
                "application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
                    std::size_t piece = std::min<std::size_t>(4096, body->size() - offset);
                    if (!sink.write(body->data() + offset, piece))
                        return false;
                    if (offset + piece == body->size())
                        sink.done();
                    return true;
                });
        });
        server_->start();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        ++test_serial_;
        std::lock_guard lock(mutex_);
        user_agents_.clear();
        accepts_.clear();
        accept_encodings_.clear();
        ports_.clear();
        served_.clear();
        error_page_ends_.clear();
        stall_released_.close();
        stall_finished_ = false;
        stall_started_ = 0;
        record_requests_ = 0;
        cut_requests_ = 0;
        flaky_requests_ = 0;
        flaky_failures_ = 0;
        flaky_status_ = 503;
        flaky_retry_after_ = 0;
    }
    void TearDown() override { stall_released_.open(); }

    static std::string url(const std::string& path) { return server_->base_url() + path; }

    struct Served {
        bool compressed;
        std::size_t length;  // of the body as sent
    };

    static inline LoopbackServer* server_ = nullptr;
    static inline std::string bomb_;
    static inline std::map<std::string, std::string> documents_;
    static inline std::string arriving_text_;
    static inline std::mutex mutex_;
    static inline std::vector<std::string> user_agents_;
    static inline std::vector<std::string> accepts_;
    static inline std::vector<std::string> accept_encodings_;
    static inline std::set<int> ports_;
    static inline std::vector<Served> served_;
    static inline std::vector<std::string> error_page_ends_;
    static inline std::condition_variable error_page_ended_;
    static inline std::atomic<int> test_serial_{0};
    static inline Gate stall_released_;
    static inline std::atomic<bool> stall_finished_{false};
    static inline std::atomic<int> stall_started_{0};
    static inline std::atomic<int> record_requests_{0};
    static inline std::atomic<int> cut_requests_{0};
    static constexpr std::string_view kWhole =
        "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789";
    static inline std::atomic<int> flaky_requests_{0};
    static inline std::atomic<int> flaky_failures_{0};
    static inline std::atomic<int> flaky_status_{503};
    static inline std::atomic<int> flaky_retry_after_{0};
};

TEST_F(CurlTransportTest, SendsUserAgentAndAcceptAndReturnsTheBody) {
    CurlTransport transport(Settings{});
    auto body = fetch_text(transport, url("/hello"));
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, "hello body");
    std::lock_guard lock(mutex_);
    ASSERT_EQ(user_agents_.size(), 1u);
    EXPECT_EQ(user_agents_[0], "tamsel-installer/" + std::string(VERSION));
    EXPECT_EQ(accepts_[0], "*/*");
}

TEST_F(CurlTransportTest, RequestsInARowReuseTheConnection) {
    CurlTransport transport(Settings{});
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(fetch_text(transport, url("/hello")));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(user_agents_.size(), 5u);
    EXPECT_LT(ports_.size(), 5u);
}

TEST_F(CurlTransportTest, FollowsTenRedirectsButNotEleven) {
    CurlTransport transport(Settings{});
    auto ten = fetch_text(transport, url("/redirect/10"));
    ASSERT_TRUE(ten) << ten.error().message;
    EXPECT_EQ(*ten, "arrived");
    auto eleven = fetch_text(transport, url("/redirect/11"));
    ASSERT_FALSE(eleven);
    EXPECT_TRUE(eleven.error().message.starts_with("HTTP error: kind redirect, url " +
                                                   url("/redirect/11") + ": "))
        << eleven.error().message;
}

TEST_F(CurlTransportTest, TransportAndStatusFailuresNameKindAndUrl) {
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
    CurlTransport transport(Settings{});
    for (const auto& c : cases) {
        auto body = fetch_text(transport, c.url);
        ASSERT_FALSE(body) << c.url << " gave " << *body;
        EXPECT_TRUE(body.error().message.starts_with(c.prefix)) << body.error().message;
    }
    ::close(fd);
}

TEST_F(CurlTransportTest, JsonDocumentsDecodeOrFailWithPosition) {
    CurlTransport transport(Settings{});
    Session session(Settings{}, transport);
    auto value = session.fetch(value_document(url("/json")));
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(json::compact(*value).value(), R"({"a":[true]})");

    auto broken = session.fetch(value_document(url("/not-json")));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message.starts_with("HTTP error: kind decode, url " +
                                                   url("/not-json") + ": parse error at line "))
        << broken.error().message;

    auto record = session.fetch(record_document<Download>(url("/record")));
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().message,
              "HTTP error: kind decode, url " + url("/record") +
                  ": invalid type: number 5, expected a string at line 2 column 11");

    auto missing = session.fetch(value_document(url("/missing")));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.find("kind status") != std::string::npos);
}

// Cancelling ends the one transfer, also the prefetches of a session that ends; other
// transfers on the same transport go on.
TEST_F(CurlTransportTest, CancellingEndsThatTransferOnly) {
    CurlTransport transport(Settings{});
    MemorySink sink(1000);
    std::promise<Status> cancelled;
    TransferRequest request;
    request.url = url("/stall");
    request.sink = &sink;
    TransferId id =
        transport.start(std::move(request), [&](Status outcome) { cancelled.set_value(outcome); });
    Session other(Settings{}, transport);
    other.prefetch(text_document(url("/stall?other")));
    {
        Session ending(Settings{}, transport);
        ending.prefetch(text_document(url("/stall?ending")));
        ASSERT_TRUE(eventually([] { return stall_started_ == 3; }));
    }
    transport.cancel(id);
    Status outcome = cancelled.get_future().get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message,
              "HTTP error: kind cancelled, url " + url("/stall") + ": the transfer was cancelled");
    // Nothing waited for an answer.
    EXPECT_FALSE(stall_finished_);

    stall_released_.open();
    auto late = other.fetch(text_document(url("/stall?other")));
    ASSERT_TRUE(late) << late.error().message;
    EXPECT_EQ(*late, "late");
    // A transfer that finished is left alone.
    transport.cancel(id);
    EXPECT_EQ(fetch_text(transport, url("/hello")).value_or("failed"), "hello body");
}

TEST_F(CurlTransportTest, UpperCaseHttpProxyServesPlainHttpOnly) {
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
        CurlTransport transport(Settings{});
        auto body = fetch_text(transport, c.url);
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

TEST_F(CurlTransportTest, SilentConnectionsAndStalledTransfersTimeOut) {
    CurlTransport transport(with_timeouts(1, 1));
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
        auto body = fetch_text(transport, c.url);
        ASSERT_FALSE(body) << c.label;
        EXPECT_TRUE(body.error().message.starts_with("HTTP error: kind timeout, url " + c.url +
                                                     ": " + c.cause))
            << c.label << ": " << body.error().message;
    }
    EXPECT_FALSE(stall_finished_);
}

// A host that takes the connection but never answers the TLS handshake: the transfers that
// wait for that one connection fail with it, within one connect limit, instead of each
// trying in turn after the one before timed out.
TEST_F(CurlTransportTest, TransfersWaitingForOneSilentConnectionFailTogether) {
    RawPeer silent(
        [](int, const std::atomic<bool>& stopping) { idle(stopping, std::chrono::seconds(30)); });
    CurlTransport transport(with_timeouts(1, 30));
    std::vector<std::string> urls;
    for (int i = 0; i < 4; ++i)
        urls.push_back(silent.url("https", "/d" + std::to_string(i)));
    {
        Session session(Settings{}, transport);
        for (const std::string& url : urls)
            session.prefetch(text_document(url));
        for (const std::string& url : urls) {
            auto fetched = session.fetch(text_document(url));
            ASSERT_FALSE(fetched);
            EXPECT_NE(fetched.error().message.find("kind timeout, url " + url), std::string::npos)
                << fetched.error().message;
        }
    }
    // One after the other, each would have opened a connection of its own.
    EXPECT_LT(silent.accepted(), urls.size());
}

// A head that trickles in a line at a time, and a status line and nothing after it, fail
// within the stall limit of the request being sent.
TEST_F(CurlTransportTest, AResponseHeadMustBeCompleteWithinTheStallLimit) {
    RawPeer trickle([](int fd, const std::atomic<bool>& stopping) {
        char request[4096];
        [[maybe_unused]] auto ignored = ::recv(fd, request, sizeof request, 0);
        std::string status = "HTTP/1.1 200 OK\r\n";
        ::send(fd, status.data(), status.size(), MSG_NOSIGNAL);
        for (int line = 0; line < 100 && !stopping; ++line) {
            idle(stopping, std::chrono::milliseconds(300));
            std::string header = "X-Line: " + std::to_string(line) + "\r\n";
            if (::send(fd, header.data(), header.size(), MSG_NOSIGNAL) < 0)
                return;
        }
    });
    CurlTransport transport(with_timeouts(30, 1));
    std::string url = trickle.url("http", "/head");
    auto fetched = fetch_text(transport, url);
    ASSERT_FALSE(fetched);
    EXPECT_NE(fetched.error().message.find("kind timeout, url " + url +
                                           ": the response head was not complete within 1 s"),
              std::string::npos)
        << fetched.error().message;
}

// A slow body that keeps moving is cut only when it comes slower than 1 KiB/s over the stall
// limit: a peer trickling a byte now and then would hold the run for ever.
TEST_F(CurlTransportTest, SlowBodiesAreCutOnlyBelowOneKibPerSecond) {
    struct Case {
        std::size_t piece;  // bytes every 400 ms, six times: 2.4 s, far past the stall limit
        bool cut;
    };
    for (const Case& c : std::vector<Case>{{2048, false}, {1, true}}) {
        SCOPED_TRACE(c.piece);
        LoopbackServer slow(LoopbackServer::KeepAlive::Close);
        const std::string body(6 * c.piece, 'x');
        slow.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                body.size(), "text/plain",
                [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(400));
                    return sink.write(body.data() + offset, c.piece);
                });
        });
        slow.start();
        CurlTransport transport(with_timeouts(30, 1));
        auto fetched = fetch_text(transport, slow.base_url() + "/slow");
        if (c.cut) {
            ASSERT_FALSE(fetched);
            EXPECT_NE(
                fetched.error().message.find("kind timeout, url " + slow.base_url() +
                                             "/slow: the body came slower than 1 KiB/s over 1 s"),
                std::string::npos)
                << fetched.error().message;
        } else {
            ASSERT_TRUE(fetched) << fetched.error().message;
            EXPECT_EQ(*fetched, body);
        }
    }
}

TEST_F(CurlTransportTest, CredentialsInUrlsAreNeverShown) {
    const std::string secret = "s3cr3t-word";
    // What libcurl sends for the credentials: Base64 of "user:<secret>".
    const std::string encoded = crypto::base64_unpadded(std::span(
        reinterpret_cast<const unsigned char*>(("user:" + secret).data()), secret.size() + 5));
    auto with_credentials = [&](const std::string& path) {
        std::string base = server_->base_url();
        return "http://user:" + secret + "@" + base.substr(std::string("http://").size()) + path;
    };
    CapturedLog log("trace");
    std::vector<InstallerError> failures;
    {
        // Made under the captured log: a transfer logs what libcurl does when set up so.
        CurlTransport transport(Settings{});
        Session session(Settings{}, transport);
        auto missing = session.fetch(text_document(with_credentials("/missing")));
        auto record = session.fetch(record_document<Download>(with_credentials("/record")));
        auto redirected = session.fetch(text_document(with_credentials("/redirect/11")));
        ASSERT_FALSE(missing);
        ASSERT_FALSE(record);
        ASSERT_FALSE(redirected);
        failures = {missing.error(), record.error(), redirected.error()};
    }
    std::string text = log.text();
    for (const InstallerError& failed : failures) {
        EXPECT_EQ(failed.message.find(secret), std::string::npos) << failed.message;
        EXPECT_NE(failed.message.find("url http://user:***@127.0.0.1:"), std::string::npos)
            << failed.message;
    }
    EXPECT_NE(text.find("Authorization: Basic ***"), std::string::npos) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find(encoded.substr(0, 12)), std::string::npos) << text;
}

TEST_F(CurlTransportTest, DocumentsAreCappedAndAnnouncedSizesEnforced) {
    CurlTransport transport(Settings{});
    Session session(Settings{}, transport);
    auto cap = "response body exceeds " + std::to_string(MAX_DOCUMENT_BYTES) + " bytes";
    // Without the cap the endless body would be read until memory runs out.
    for (const std::string path : {"/endless", "/huge"}) {
        auto body = session.fetch(value_document(url(path)));
        ASSERT_FALSE(body) << path;
        EXPECT_EQ(body.error().message, "HTTP error: kind body, url " + url(path) + ": " + cap);
    }
}

TEST_F(CurlTransportTest, RetriesTransientFailuresWhenAsked) {
    struct Case {
        const char* label;
        int retries;
        int status, failures, retry_after;  // retry_after < 0: no Retry-After
        bool succeeds;
        int requests;
    };
    const std::vector<Case> cases = {
        {"no retries: the first 503 fails", 0, 503, 2, 0, false, 1},
        {"two 503s, two retries", 2, 503, 2, 0, true, 3},
        {"three 503s, two retries", 2, 503, 3, 0, false, 3},
        {"429 after the default wait of 1 s", 1, 429, 1, -1, true, 2},
        {"Retry-After beyond 60 s: the default wait", 1, 502, 1, 3600, true, 2},
        {"404 is final", 3, 404, 1, 0, false, 1},
        {"501 is final", 3, 501, 1, 0, false, 1},
    };
    for (const Case& c : cases) {
        CurlTransport transport(with_retries(c.retries));
        flaky_requests_ = 0;
        flaky_failures_ = c.failures;
        flaky_status_ = c.status;
        flaky_retry_after_ = c.retry_after;
        Session session(Settings{}, transport);
        auto body = session.fetch(record_document<Download>(url("/flaky")));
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
    CurlTransport transport(with_retries(3));
    Session session(Settings{}, transport);
    EXPECT_FALSE(session.fetch(record_document<Download>(url("/record"))));
    EXPECT_EQ(record_requests_, 1);
}

// A body cut short and sent again starts over in its sink: nothing of the first attempt stays,
// and the progress counters do not count it twice.
TEST_F(CurlTransportTest, ARetriedBodyStartsOver) {
    CurlTransport transport(with_retries(1));
    const std::string whole(kWhole);
    TempDir dir;
    struct Case {
        const char* label;
        std::function<Result<std::string>()> run;
    };
    const std::vector<Case> cases = {
        {"document",
         [&] {
             Session session(Settings{}, transport);
             return session.fetch(text_document(url("/cut-once")));
         }},
        {"document read while it arrives",
         [&]() -> Result<std::string> {
             Session session(Settings{}, transport);
             auto read = session.fetch(arriving_document(url("/cut-once")));
             if (!read)
                 return std::unexpected(read.error());
             // What the reader followed was not the whole body: the decoder read that.
             EXPECT_FALSE(read->while_arriving);
             return read->text;
         }},
        {"file",
         [&]() -> Result<std::string> {
             Session session(Settings{}, transport);
             std::vector<FileRequest> files{{url("/cut-once"), dir.path() / "a.bin", {}, {}}};
             std::uint64_t received = 0, announced = 0;
             Status status = session.download_all(
                 files,
                 [&](std::size_t, const StoredFile& file) {
                     EXPECT_EQ(file.size, whole.size());
                     EXPECT_EQ(file.sha1, crypto::sha1_hex(whole));
                     return Status{};
                 },
                 [&](std::uint64_t r, std::uint64_t a) {
                     EXPECT_GE(r, received);
                     received = r;
                     announced = a;
                 });
             if (!status)
                 return std::unexpected(status.error());
             EXPECT_EQ(received, whole.size());
             EXPECT_EQ(announced, whole.size());
             EXPECT_EQ(testing::entry_names(dir.path()), std::vector<std::string>{"a.bin"});
             return testing::read_text(dir.path() / "a.bin");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        cut_requests_ = 0;
        CapturedLog log("tamsel_installer=warn");
        auto body = c.run();
        ASSERT_TRUE(body) << body.error().message;
        EXPECT_EQ(*body, whole);
        EXPECT_EQ(cut_requests_, 2);
    }
}

// A transfer waiting 60 s for its retry is handed back at once when its owner ends: with one
// retry allowed, a second request would show that the owner waited for the retry instead.
TEST_F(CurlTransportTest, CancellingReachesATransferWaitingForItsRetry) {
    CurlTransport transport(with_retries(1));
    TempDir dir;
    // The first answer arrived and the worker had time to put the transfer aside.
    auto until_waiting = [] {
        ASSERT_TRUE(eventually([] { return flaky_requests_ == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    };
    struct Case {
        const char* label;
        std::function<void()> run;
    };
    const std::vector<Case> cases = {
        {"a session ends during its prefetch",
         [&] {
             Session session(Settings{}, transport);
             session.prefetch(text_document(url("/flaky")));
             until_waiting();
         }},
        {"downloads end before their wait",
         [&] {
             Session session(Settings{}, transport);
             std::vector<FileRequest> files{{url("/flaky"), dir.path() / "a.jar", {}, {}}};
             auto downloads = session.start_downloads(files);
             until_waiting();
             downloads.reset();
         }},
    };
    for (const Case& c : cases) {
        flaky_requests_ = 0;
        flaky_failures_ = 5;
        flaky_retry_after_ = 60;
        CapturedLog log("tamsel_installer=warn");
        c.run();
        std::string text = log.text();
        EXPECT_NE(text.find("Retrying " + url("/flaky") + " in 60 s (attempt 2 of 2)"),
                  std::string::npos)
            << c.label << ": " << text;
        EXPECT_EQ(flaky_requests_, 1) << c.label;
        EXPECT_EQ(testing::entry_names(dir.path()), std::vector<std::string>{}) << c.label;
    }
}

TEST_F(CurlTransportTest, DocumentsAskForGzipOnlyAndFilesForNoEncoding) {
    CurlTransport transport(Settings{});
    Session session(Settings{}, transport);
    ASSERT_TRUE(session.fetch(value_document(url("/headers"))));
    TempDir dir;
    std::vector<FileRequest> files{{url("/headers"), dir.path() / "headers.json", {}, {}}};
    Status downloaded =
        session.download_all(files, [](std::size_t, const StoredFile&) -> Status { return {}; });
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    std::lock_guard lock(mutex_);
    EXPECT_EQ(accept_encodings_, (std::vector<std::string>{"gzip", "<none>"}));
}

TEST_F(CurlTransportTest, GzipDocumentsDecodeToTheSameValue) {
    CurlTransport transport(Settings{});
    struct Case {
        const char* name;
        bool compressed;
    };
    const Case cases[] = {{"small", false}, {"small", true}, {"large", false}, {"large", true}};
    for (const Case& c : cases) {
        const std::string label = std::string(c.name) + (c.compressed ? ", gzip" : ", identity");
        const std::string& text = documents_.at(c.name);
        Session session(Settings{}, transport);
        auto value = session.fetch(value_document(url("/document/" + std::string(c.name)) +
                                                  (c.compressed ? "" : "?identity")));
        ASSERT_TRUE(value) << label << ": " << value.error().message;
        EXPECT_EQ(json::compact(*value).value(), json::compact(json::parse(text).value()).value())
            << label;
        std::lock_guard lock(mutex_);
        ASSERT_FALSE(served_.empty()) << label;
        EXPECT_EQ(served_.back().compressed, c.compressed) << label;
    }
    // The large document's decoded body runs far past its compressed Content-Length, the small
    // one's stops short of it.
    std::lock_guard lock(mutex_);
    ASSERT_EQ(served_.size(), 4u);
    EXPECT_LT(served_[3].length, documents_.at("large").size() / 10);
    EXPECT_GT(served_[1].length, documents_.at("small").size());
}

TEST_F(CurlTransportTest, AGzipBodyExpandingPastTheCapFails) {
    ASSERT_LT(bomb_.size(), std::size_t{1} << 20);
    CurlTransport transport(Settings{});
    const std::string expected = "HTTP error: kind body, url " + url("/bomb") +
                                 ": response body exceeds " + std::to_string(MAX_DOCUMENT_BYTES) +
                                 " bytes";
    {
        Session session(Settings{}, transport);
        auto value = session.fetch(value_document(url("/bomb")));
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().message, expected);
    }
    {
        Session session(Settings{}, transport);
        auto read = session.fetch(arriving_document(url("/bomb")));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, expected);
    }
}

// The status is the outcome of an error page; more than 64 KiB of it is not read, so an
// endless one ends at once: the server sees the client go before it gives up after 30 s.
TEST_F(CurlTransportTest, AnEndlessErrorPageEndsAsItsStatus) {
    CurlTransport transport(Settings{});
    const std::string failure =
        "HTTP error: kind status, url " + url("/unavailable") + ": status 503 Service Unavailable";
    struct Case {
        const char* label;
        std::function<Status()> run;
    };
    TempDir dir;
    const std::vector<Case> cases = {
        {"document, gzip",
         [&]() -> Status {
             Session session(Settings{}, transport);
             auto value = session.fetch(value_document(url("/unavailable")));
             if (value)
                 return {};
             return std::unexpected(value.error());
         }},
        {"file",
         [&]() -> Status {
             Session session(Settings{}, transport);
             std::vector<FileRequest> files{{url("/unavailable"), dir.path() / "a.jar", {}, {}}};
             return session.download_all(
                 files, [](std::size_t, const StoredFile&) -> Status { return {}; });
         }},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard lock(mutex_);
            error_page_ends_.clear();
        }
        Status status = c.run();
        ASSERT_FALSE(status) << c.label;
        EXPECT_EQ(status.error().message, failure) << c.label;
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(error_page_ended_.wait_for(lock, std::chrono::seconds(40), [] {
            return !error_page_ends_.empty();
        })) << c.label;
        EXPECT_EQ(error_page_ends_, std::vector<std::string>{"the client went away"}) << c.label;
    }
    EXPECT_EQ(testing::entry_names(dir.path()), std::vector<std::string>{});
}

TEST_F(CurlTransportTest, ADocumentReadWhileItArrivesIsTheWholeText) {
    CurlTransport transport(Settings{});
    struct Case {
        const char* mode;
        std::size_t announced;
    };
    const Case cases[] = {
        {"length", arriving_text_.size()},
        {"gzip", 0},  // the Content-Length counts compressed bytes
        {"chunked", 0},
        {"gzip-chunked", 0},
    };
    for (const Case& c : cases) {
        arriving_announced = 12345;
        Session session(Settings{}, transport);
        auto read = session.fetch(arriving_document(url("/arriving?mode=" + std::string(c.mode))));
        ASSERT_TRUE(read) << c.mode << ": " << read.error().message;
        EXPECT_TRUE(read->while_arriving) << c.mode;
        EXPECT_EQ(read->text.size(), arriving_text_.size()) << c.mode;
        EXPECT_TRUE(read->text == arriving_text_) << c.mode;
        EXPECT_EQ(arriving_announced, c.announced) << c.mode;
    }
}

}  // namespace
}  // namespace tamsel::net
