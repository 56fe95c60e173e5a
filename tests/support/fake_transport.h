#pragma once
// A transport that answers from a table instead of the network, for unit tests of the
// modules above the session: every request is recorded, answers come on a thread of the
// transport's own (as the real one's do) and can be held back until released.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "net/session.h"
#include "net/transport.h"

namespace tamsel::testing {

class FakeTransport final : public net::Transport {
  public:
    FakeTransport();
    ~FakeTransport() override;
    FakeTransport(const FakeTransport&) = delete;
    FakeTransport& operator=(const FakeTransport&) = delete;

    // Answers `url` with status 200 and `body` under `validators`; a request whose conditional
    // validators match them gets "not modified" instead. A URL nobody set is answered with 404.
    void serve(const std::string& url, std::string body, net::Validators validators = {});
    // Answers `url` with a status of 400 or more (the transport's status failure; 5xx counts as
    // the service unreachable).
    void answer_status(const std::string& url, long status);
    // Ends transfers of `url` with `error` instead of an answer; `unreachable` as the transport
    // reports it ("connect", "timeout", ...), or empty.
    void fail(const std::string& url, InstallerError error, std::string unreachable = {});
    // Answers to `url` wait until released (or cancelled).
    void hold(const std::string& url);
    void release(const std::string& url);

    struct Request {
        std::string url;
        bool compressed = false;
        std::optional<std::uint64_t> body_limit;
        net::Validators conditional;
    };
    // In the order started.
    std::vector<Request> requests() const;
    std::vector<std::string> urls() const;
    // How many transfers were started but have not finished yet.
    std::size_t going() const;

    net::TransferId start(net::TransferRequest request, net::OnFinished on_finished) override;
    void cancel(net::TransferId id) override;

  private:
    struct Answer {
        long status = 200;
        std::string body;
        std::optional<InstallerError> failure;
        net::Validators validators;
        std::string unreachable;
    };
    struct Pending {
        net::TransferRequest request;
        net::OnFinished on_finished;
    };
    void run();
    // Writes the answer into the request's sink as the real transport would; the outcome.
    static Status deliver(const net::TransferRequest& request, const Answer& answer);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Answer> answers_;
    std::set<std::string> held_;
    std::map<net::TransferId, Pending> pending_;
    std::vector<Request> requests_;
    net::TransferId next_id_ = 1;
    bool stopping_ = false;
    std::thread thread_;  // last: started once everything it uses exists
};

// A session over `transport` with these endpoints and default limits.
net::Settings fake_settings(std::string manifest = "https://manifest.test",
                            std::string meta = "https://meta.test",
                            std::string maven = "https://maven.test");

}  // namespace tamsel::testing
