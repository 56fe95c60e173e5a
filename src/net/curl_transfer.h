#pragma once
// One transfer as libcurl runs it: its easy handle, the state of its current attempt, the
// callbacks that feed its sink, and what its outcome is. Used by the transport's worker
// (curl_transport.cpp) only.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "errors.h"
#include "net/certificates.h"
#include "net/settings.h"
#include "net/transport.h"

namespace tamsel::net::curl {

using Clock = std::chrono::steady_clock;

// Where a transfer is: submitted but not yet with libcurl, running, waiting for its retry,
// or handed back (its owner may free it at once).
enum class Phase { queued, running, waiting_for_retry, finished };

// What one attempt received. Reset before a retry.
struct Attempt {
    CURLcode result = CURLE_OK;
    long status = 0;
    std::string reason;  // of the last response's status line; HTTP/2 has none
    bool body_started = false;
    std::uint64_t bytes = 0;  // as the sink receives them (decoded)
    std::optional<std::uint64_t> content_length;
    bool encoded = false;  // the response came compressed: Content-Length counts other bytes
    std::optional<long> retry_after;  // seconds
    std::uint64_t error_page_bytes = 0;
    // Why the transfer was ended from a callback; such an end is not retried.
    std::optional<InstallerError> refused;
    bool stalled = false;
};

struct Transfer {
    TransferId id = 0;
    TransferRequest request;
    OnFinished on_finished;
    Limits limits;
    CURL* easy = nullptr;
    Phase phase = Phase::queued;
    int retries_made = 0;
    Clock::time_point retry_at{};
    Clock::time_point last_activity{};
    Attempt attempt;
    char error_buffer[CURL_ERROR_SIZE] = {};

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (easy)
            curl_easy_cleanup(easy);
    }
};

// Creates the easy handle with every option of the request; false when libcurl cannot.
bool set_up(Transfer& transfer, CertificateStore& certificates);

// Whether the attempt that just ended is worth another try.
bool retryable(const Transfer& transfer);
// Forgets what the last attempt received, so that the next one starts clean.
void reset_attempt(Transfer& transfer);
// The cause part of a failed attempt's error; empty when it succeeded.
std::string failure_cause(const Transfer& transfer);
// The transfer's outcome once no attempt follows.
Status outcome(const Transfer& transfer);

}  // namespace tamsel::net::curl
