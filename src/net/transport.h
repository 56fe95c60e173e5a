#pragma once
// The seam between the session and the network: a transport runs GET requests and writes
// their bodies into sinks (sinks.h). The real one is libcurl's (curl_transport.h); unit tests
// put a fake one behind the session.
//
// Contract:
// - start() returns at once. `on_finished` runs exactly once with the outcome: on the
//   transport's own thread, or on the calling thread when the transfer cannot start. It must
//   be quick and must not start or wait for transfers.
// - The outcome is a failure for a transport failure, a status of 400 or more (whose body
//   does not reach the sink), a body past the request's limit or past its announced length,
//   and a failed sink. A failure's text names the URL (transfer_errors.h).
// - A request with validators (a copy the caller holds) is sent conditionally; a 304 answer
//   then succeeds with no body and `response->not_modified`.
// - cancel() ends a transfer still going with a "cancelled" failure; one that finished is
//   left alone. The sink is not touched after `on_finished` has begun.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "errors.h"
#include "net/sinks.h"

namespace tamsel::net {

// What identifies a copy of a body: sent as If-None-Match and If-Modified-Since.
struct Validators {
    std::string etag;
    std::string last_modified;

    bool empty() const { return etag.empty() && last_modified.empty(); }
};

// What the last response of a transfer said, filled before on_finished runs.
struct TransferResponse {
    bool not_modified = false;  // a 304 answer to a conditional request
    Validators validators;      // of the body received
    // Why the service could not be reached, when that is why the transfer failed: "connect",
    // "timeout", "tls", "reset" or "status 5xx". Empty when it succeeded, or when the service
    // answered (a 4xx status) or the body was at fault.
    std::string unreachable;
};

struct TransferRequest {
    std::string url;
    BodySink* sink = nullptr;  // lives until on_finished has run
    // The longest body accepted, counted in the bytes the sink receives.
    std::optional<std::uint64_t> body_limit;
    // Asks for a gzip-compressed body, decoded on the way. Documents only: the size and
    // SHA-1 the metadata gives for a file are those of the file as stored.
    bool compressed = false;
    // A large body: read in bigger pieces.
    bool large = false;
    // Of the copy the caller holds; empty: an unconditional request.
    Validators conditional{};
    // When set, lives until on_finished has run.
    TransferResponse* response = nullptr;
};

using TransferId = std::uint64_t;
using OnFinished = std::function<void(Status outcome)>;

class Transport {
  public:
    virtual ~Transport() = default;
    virtual TransferId start(TransferRequest request, OnFinished on_finished) = 0;
    virtual void cancel(TransferId id) = 0;
};

}  // namespace tamsel::net
