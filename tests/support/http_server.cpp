/*
 * Runs httplib servers on loopback for the tests. `start` binds a port, moves the accept loop to a
 * thread and returns once it runs; the destructor stops the loop and joins that thread. The
 * document server adds a catch-all GET handler over a table that tests change while requests
 * arrive, so its mutex guards both the table and the recorded targets.
 */
#include "support/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>

namespace tamsel::testing {

LoopbackServer::LoopbackServer(KeepAlive keep_alive) {
    // Keep-alive connections hold worker threads; the packaged default pool is too small.
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // The library's default keeps an idle connection, and so the stop, for 5 s.
    server_.set_keep_alive_timeout(1);
    if (keep_alive == KeepAlive::Close)
        server_.set_keep_alive_max_count(1);
    server_.set_socket_options([this](socket_t fd) {
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Accepted sockets inherit this: headers and body go out without waiting for an ACK.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        // Kept so that `start` can call `listen` again on the same socket with a longer queue.
        listen_fd_ = fd;
    });
}

LoopbackServer::~LoopbackServer() {
    server_.stop();
    if (thread_.joinable())
        thread_.join();
}

void LoopbackServer::start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("cannot bind a loopback port");
    // The packaged library listens with a backlog of 5, which stalls parallel connects.
    if (listen_fd_ >= 0)
        ::listen(listen_fd_, 128);
    thread_ = std::thread([this] {
        server_.listen_after_bind();
        listen_returned_ = true;
    });
    // Callers can connect as soon as this returns. The flag covers a listen call that ended at
    // once; without it this loop would never finish.
    while (!server_.is_running()) {
        if (listen_returned_) {
            thread_.join();
            throw std::runtime_error("the loopback server stopped before it ran");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string LoopbackServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

DocumentServer::DocumentServer(Handler fallback) : fallback_(std::move(fallback)) {
    server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mutex_);
            // The target includes the query, the path does not: "/v2?x=1" is recorded in full but
            // looks up "/v2".
            targets_.push_back(req.target);
            if (auto found = documents_.find(req.path); found != documents_.end()) {
                res.set_content(found->second, "application/json");
                return;
            }
        }
        // Called without the lock, so a fallback that blocks does not hold up other requests or
        // the test's own calls.
        if (fallback_) {
            fallback_(req, res);
        } else {
            res.status = 404;
        }
    });
    // Comes last, as the handler has to be registered before listening starts.
    server_.start();
}

void DocumentServer::serve(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    documents_[path] = std::move(body);
}

void DocumentServer::clear() {
    std::lock_guard lock(mutex_);
    documents_.clear();
    targets_.clear();
}

std::vector<std::string> DocumentServer::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

DocumentServer& DocumentServerTest::start_document_server(DocumentServer::Handler fallback) {
    // Must run before the suite's first test, whose `SetUp` uses the server. The reference stays
    // valid until the server is stopped or replaced.
    server_ = std::make_unique<DocumentServer>(std::move(fallback));
    return *server_;
}

}  // namespace tamsel::testing
