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
// - cancel() ends a transfer still going with a "cancelled" failure; one that finished is
//   left alone. The sink is not touched after `on_finished` has begun.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "errors.h"
#include "net/sinks.h"

namespace tamsel::net {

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
