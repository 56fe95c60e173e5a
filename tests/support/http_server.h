#pragma once
// Loopback HTTP servers for the tests: an httplib::Server on a free port, one answering with
// documents set per path, and a fixture whose test suite shares such a server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tamsel::testing {

// An httplib::Server listening on 127.0.0.1 on a free port in a thread of its own.
class LoopbackServer {
  public:
    // A stop waits for idle kept-alive connections of the shared client to time out.
    enum class KeepAlive {
        Reuse,  // connections stay open for a second: requests in a row reuse one
        Close,  // every response closes its connection: the stop does not wait (a server per test)
    };
    explicit LoopbackServer(KeepAlive keep_alive = KeepAlive::Reuse);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& server() { return server_; }
    // Starts listening; register handlers before.
    void start();
    int port() const { return port_; }
    std::string base_url() const;

  private:
    httplib::Server server_;
    int port_ = 0;
    int listen_fd_ = -1;
    std::atomic<bool> listen_returned_{false};
    std::thread thread_;
};

// A started loopback server answering every GET with the document set for its path (as JSON),
// or else with `fallback` (default: 404). It records every request target.
class DocumentServer {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    explicit DocumentServer(Handler fallback = nullptr);
    DocumentServer(const DocumentServer&) = delete;
    DocumentServer& operator=(const DocumentServer&) = delete;

    void serve(const std::string& path, std::string body);
    // Forgets the documents and the recorded targets.
    void clear();
    std::vector<std::string> targets() const;
    std::string base_url() const { return server_.base_url(); }
    std::string url(const std::string& path) const { return base_url() + path; }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> documents_;
    std::vector<std::string> targets_;
    Handler fallback_;
    LoopbackServer server_;  // last: stops before the state its handler reads goes away
};

// A fixture whose test suite shares one DocumentServer, started in the suite's SetUpTestSuite
// by start_document_server; documents and recorded targets are forgotten before every test.
class DocumentServerTest : public ::testing::Test {
  protected:
    static DocumentServer& start_document_server(DocumentServer::Handler fallback = nullptr);
    static void stop_document_server() { server_.reset(); }
    void SetUp() override { server_->clear(); }

    static std::string url(const std::string& path) { return server_->url(path); }
    static void serve(const std::string& path, std::string body) {
        server_->serve(path, std::move(body));
    }
    static std::vector<std::string> targets() { return server_->targets(); }

  private:
    static inline std::unique_ptr<DocumentServer> server_;
};

}  // namespace tamsel::testing
