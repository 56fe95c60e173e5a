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
    Validators validators;            // of the last response
    std::uint64_t error_page_bytes = 0;
    // Why the transfer was ended from a callback; such an end is not retried.
    std::optional<InstallerError> refused;
    // Why the worker ended it as too slow (kind "timeout"); empty while it keeps up.
    std::string stalled;

    // For the limits on slow peers: when the request was seen sent, whether the head of the
    // response being received is complete, and the body bytes since the window began.
    std::optional<Clock::time_point> sent_at;
    long head_status = 0;  // of the head being received
    bool head_complete = false;
    Clock::time_point window_start{};
    std::uint64_t window_bytes = 0;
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
    Clock::time_point started_at{};  // this attempt entered libcurl
    Clock::time_point last_activity{};
    Attempt attempt;
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;  // the conditional request's

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (easy)
            curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
};

// Creates the easy handle with every option of the request; false when libcurl cannot.
bool set_up(Transfer& transfer, CertificateStore& certificates);

// Why a running transfer is too slow at `now`, or empty: no connection within the connect
// limit of entering libcurl (however many transfers wait for the same one), no byte for the
// stall limit, the response head not complete within the stall limit of the request being
// sent, or a body slower than 1 KiB/s averaged over the stall limit.
std::string too_slow(Transfer& transfer, Clock::time_point now);

// Whether the transfer still waits for a connection (its request not yet sent).
bool waiting_for_connection(Transfer& transfer);
// "scheme://authority" of a URL: transfers of one origin may share a connection.
std::string_view origin_of(std::string_view url);

// Whether the attempt that just ended is worth another try.
bool retryable(const Transfer& transfer);
// Forgets what the last attempt received, so that the next one starts clean.
void reset_attempt(Transfer& transfer);
// The cause part of a failed attempt's error; empty when it succeeded.
std::string failure_cause(const Transfer& transfer);
// The transfer's outcome once no attempt follows.
Status outcome(const Transfer& transfer);
// What its last response said, for the request's `response`.
TransferResponse response_of(const Transfer& transfer);

}  // namespace tamsel::net::curl
