#pragma once
// The transport of a run over libcurl: one multi handle driven by one worker thread. The
// multi handle keeps the connection cache, so connections are reused across all requests of
// the run, and HTTP/2 transfers to one host share a connection.
//
// Under the settings' limits: a connection not established within connect_seconds and a
// transfer that receives no byte for stall_seconds fail with kind "timeout"; a transport
// failure or a status of 408, 429, 500, 502, 503 or 504 is sent again up to `retries` more
// times, after 1 s, 2 s, 4 s... or the Retry-After the response gives (at most 60 s), each
// retry logged as a warning. A redirect from https goes to https only. Transfers that wait
// for a retry stay with the worker, so that cancelling reaches them too.
#include <memory>

#include "net/settings.h"
#include "net/transport.h"

namespace tamsel::net {

class CurlTransport final : public Transport {
  public:
    explicit CurlTransport(const Settings& settings);
    // Cancels what is still going and stops the worker.
    ~CurlTransport() override;
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    TransferId start(TransferRequest request, OnFinished on_finished) override;
    void cancel(TransferId id) override;
    // Ends every transfer still going, and every one started from now on, with a "cancelled"
    // failure: the run is being stopped. From any thread.
    void cancel_all();

  private:
    struct Worker;
    std::unique_ptr<Worker> worker_;
};

}  // namespace tamsel::net
