#include "net/curl_transfer.h"

#include <fmt/format.h>

#include <charconv>
#include <new>
#include <string_view>

#include "net/transfer_errors.h"
#include "platform/log.h"
#include "platform/text.h"
#include "version.h"

namespace tamsel::net::curl {
namespace {

constexpr std::string_view kCurlTarget = "curl";
// An error page is not kept: the status is the outcome. More than this of it is not read.
constexpr std::uint64_t kMaxErrorPageBytes = 64 * 1024;

// Checks the length of a body as it starts; returns the length the sink is told.
std::optional<std::uint64_t> announced_length(Transfer& t) {
    Attempt& a = t.attempt;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0)
        a.content_length = static_cast<std::uint64_t>(length);
    if (a.encoded)
        return std::nullopt;  // the length of the compressed bytes
    return a.content_length;
}

// The slowest body accepted, averaged over the stall limit.
constexpr std::uint64_t kMinimumBytesPerSecond = 1024;

// Returning anything but `bytes` ends the transfer with CURLE_WRITE_ERROR.
std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    Attempt& a = t.attempt;
    std::size_t bytes = size * count;
    t.last_activity = Clock::now();
    a.window_bytes += bytes;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &a.status);
    if (a.status >= 400) {
        a.error_page_bytes += bytes;
        return a.error_page_bytes > kMaxErrorPageBytes ? 0 : bytes;
    }
    const std::optional<std::uint64_t>& limit = t.request.body_limit;
    if (!a.body_started) {
        a.body_started = true;
        std::optional<std::uint64_t> announced = announced_length(t);
        if (limit && announced && *announced > *limit) {
            a.refused = body_cap_error(t.request.url, *limit);
            return 0;
        }
        if (Status begun = t.request.sink->begin(announced); !begun) {
            a.refused = begun.error();
            return 0;
        }
    }
    if (limit && a.bytes + bytes > *limit) {
        a.refused = body_cap_error(t.request.url, *limit);
        return 0;
    }
    if (!a.encoded && a.content_length && a.bytes + bytes > *a.content_length) {
        a.refused = overrun_error(t.request.url, *a.content_length);
        return 0;
    }
    if (Status written = t.request.sink->write({data, bytes}); !written) {
        a.refused = written.error();
        return 0;
    }
    a.bytes += bytes;
    return bytes;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t'))
        text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    return text;
}

std::size_t take_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    Attempt& a = t.attempt;
    std::string_view line(data, size * count);
    t.last_activity = Clock::now();
    if (line == "\r\n" || line == "\n") {
        // After an interim response or a redirect another head comes, to a request sent now.
        bool another = (a.head_status >= 100 && a.head_status < 200) ||
                       (a.head_status >= 301 && a.head_status <= 308 && a.head_status != 304 &&
                        a.head_status != 305 && a.head_status != 306);
        if (another) {
            a.sent_at = t.last_activity;
        } else {
            a.head_complete = true;
            a.window_start = t.last_activity;
            a.window_bytes = 0;
        }
    } else if (line.starts_with("HTTP/")) {
        a.head_complete = false;
        a.head_status = 0;
        if (auto code = line.find(' '); code != std::string_view::npos && code + 4 <= line.size())
            std::from_chars(line.data() + code + 1, line.data() + code + 4, a.head_status);
        // A new response (after a redirect): only the last one's body is kept.
        if (a.body_started)
            t.request.sink->restart();
        a.body_started = false;
        a.bytes = 0;
        a.content_length.reset();
        a.encoded = false;
        a.retry_after.reset();
        a.validators = {};
        // "HTTP/1.1 404 Not Found"
        a.reason.clear();
        auto code = line.find(' ');
        auto reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
        if (reason != std::string_view::npos)
            a.reason = trim(line.substr(reason + 1));
    } else if (text::starts_with_ignoring_ascii_case(line, "content-encoding:")) {
        std::string_view value = trim(line.substr(17));
        a.encoded = t.request.compressed && !value.empty() &&
                    !text::starts_with_ignoring_ascii_case(value, "identity");
    } else if (text::starts_with_ignoring_ascii_case(line, "etag:")) {
        a.validators.etag = trim(line.substr(5));
    } else if (text::starts_with_ignoring_ascii_case(line, "last-modified:")) {
        a.validators.last_modified = trim(line.substr(14));
    } else if (text::starts_with_ignoring_ascii_case(line, "retry-after:")) {
        // Only the seconds form; a date is ignored.
        std::string_view value = trim(line.substr(12));
        long seconds = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        if (!value.empty() && error == std::errc() && end == value.data() + value.size() &&
            seconds >= 0)
            a.retry_after = seconds;
    }
    return size * count;
}

// Memory that cannot be had inside libcurl's callbacks ends the transfer, not the process.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    try {
        return take_body(data, size, count, user);
    } catch (const std::bad_alloc&) {
        static_cast<Transfer*>(user)->attempt.refused = InstallerError{"Out of memory"};
        return 0;
    }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    try {
        return take_header(data, size, count, user);
    } catch (const std::bad_alloc&) {
        static_cast<Transfer*>(user)->attempt.refused = InstallerError{"Out of memory"};
        return 0;
    }
}

int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void*) {
    std::string_view text(data, size);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    if (text.empty())
        return 0;
    switch (type) {
        case CURLINFO_TEXT:
            log::debug(kCurlTarget, "{}", redact_credentials(text));
            break;
        case CURLINFO_HEADER_IN:
            log::trace(kCurlTarget, "< {}", redact_credentials(text));
            break;
        case CURLINFO_HEADER_OUT:
            log::trace(kCurlTarget, "> {}", redact_credentials(redact_authorization(text)));
            break;
        default:
            break;
    }
    return 0;
}

std::string_view failure_kind(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return "connect";
        case CURLE_OPERATION_TIMEDOUT:
            return "timeout";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_USE_SSL_FAILED:
            return "tls";
        case CURLE_TOO_MANY_REDIRECTS:
            return "redirect";
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_WRITE_ERROR:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return "body";
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return "builder";
        default:
            return "request";
    }
}

// Transport failures that may well go away on another try.
bool transient(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

// An error page cut short at its cap still ends as its status.
bool status_failure(const Attempt& a) {
    return a.status >= 400 && (a.result == CURLE_OK || a.error_page_bytes > kMaxErrorPageBytes);
}

}  // namespace

bool set_up(Transfer& t, CertificateStore& certificates) {
    t.easy = curl_easy_init();
    if (!t.easy)
        return false;
    CURL* e = t.easy;
    static const std::string user_agent = fmt::format("tamsel-installer/{}", VERSION);
    const std::string& url = t.request.url;
    bool https = text::starts_with_ignoring_ascii_case(url, "https://");
    // Before anything else touches the certificate options: it reads their built-in values.
    certificates.use_for(e, https);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, t.limits.connect_seconds);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // What came over TLS never continues in the clear.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    // gzip only: a server that would choose brotli or zstd is not asked for them.
    if (t.request.compressed)
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (!t.request.conditional.empty()) {
        // Only what a server sent as a header goes back as one: no line break can get in.
        auto add = [&](std::string_view name, const std::string& value) {
            if (value.empty() || value.find_first_of("\r\n") != std::string::npos)
                return;
            t.headers = curl_slist_append(t.headers, fmt::format("{}: {}", name, value).c_str());
        };
        add("If-None-Match", t.request.conditional.etag);
        add("If-Modified-Since", t.request.conditional.last_modified);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    }
    // Files can be large: bigger pieces mean fewer reads, writes and digest updates.
    if (t.request.large)
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    // Lets parallel HTTP/2 transfers share one connection; on plain HTTP it would queue them.
    if (https)
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    if (log::enabled(log::Level::Debug, kCurlTarget)) {
        curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, on_debug);
        curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    }
    return true;
}

bool waiting_for_connection(Transfer& t) {
    curl_off_t sent_after = 0;
    curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &sent_after);
    return sent_after == 0 && !t.attempt.sent_at;
}

std::string_view origin_of(std::string_view url) {
    std::size_t authority = url.find("://");
    if (authority == std::string_view::npos)
        return url;
    return url.substr(0, url.find_first_of("/?#", authority + 3));
}

std::string too_slow(Transfer& t, Clock::time_point now) {
    Attempt& a = t.attempt;
    const auto stall = std::chrono::seconds(t.limits.stall_seconds);
    // Until its request is sent a transfer waits for a connection: its own, or one that others
    // wait for too, so that a host that never completes a handshake fails them all at once.
    if (waiting_for_connection(t)) {
        if (now - t.started_at >= std::chrono::seconds(t.limits.connect_seconds))
            return fmt::format("no connection established within {} s", t.limits.connect_seconds);
        t.last_activity = now;
        return {};
    }
    if (!a.sent_at)
        a.sent_at = now;
    if (now - t.last_activity >= stall)
        return fmt::format("no data received for {} s", t.limits.stall_seconds);
    if (!a.head_complete && now - *a.sent_at >= stall)
        return fmt::format("the response head was not complete within {} s",
                           t.limits.stall_seconds);
    if (a.head_complete && now - a.window_start >= stall) {
        auto seconds = static_cast<std::uint64_t>(t.limits.stall_seconds);
        if (a.window_bytes < kMinimumBytesPerSecond * seconds)
            return fmt::format("the body came slower than 1 KiB/s over {} s",
                               t.limits.stall_seconds);
        a.window_start = now;
        a.window_bytes = 0;
    }
    return {};
}

bool retryable(const Transfer& t) {
    const Attempt& a = t.attempt;
    if (a.refused)
        return false;
    if (!status_failure(a))
        return a.result != CURLE_OK && transient(a.result);
    switch (a.status) {
        case 408:
        case 429:
        case 500:
        case 502:
        case 503:
        case 504:
            return true;
        default:
            return false;
    }
}

void reset_attempt(Transfer& t) {
    if (t.attempt.body_started)
        t.request.sink->restart();
    t.attempt = Attempt{};
    t.error_buffer[0] = '\0';
}

std::string failure_cause(const Transfer& t) {
    const Attempt& a = t.attempt;
    if (a.refused)
        return a.refused->message;
    if (!a.stalled.empty())
        return a.stalled;
    if (status_failure(a))
        return status_cause(a.status, a.reason);
    if (a.result != CURLE_OK) {
        std::string cause = curl_easy_strerror(a.result);
        if (t.error_buffer[0] != '\0')
            cause += fmt::format(": {}", t.error_buffer);
        return cause;
    }
    return {};
}

Status outcome(const Transfer& t) {
    const Attempt& a = t.attempt;
    const std::string& url = t.request.url;
    if (a.refused)
        return std::unexpected(*a.refused);
    if (status_failure(a))
        return std::unexpected(status_error(url, a.status, a.reason));
    // A redirect to a scheme not allowed here (https to http) is refused by the redirect.
    if (a.result == CURLE_UNSUPPORTED_PROTOCOL && a.status >= 300 && a.status < 400)
        return std::unexpected(transfer_error("redirect", url, failure_cause(t)));
    if (a.result != CURLE_OK)
        return std::unexpected(transfer_error(failure_kind(a.result), url, failure_cause(t)));
    return {};
}

TransferResponse response_of(const Transfer& t) {
    const Attempt& a = t.attempt;
    TransferResponse response;
    response.validators = a.validators;
    response.not_modified =
        a.result == CURLE_OK && a.status == 304 && !t.request.conditional.empty();
    if (a.refused)
        return response;
    if (!a.stalled.empty()) {
        response.unreachable = "timeout";
    } else if (status_failure(a)) {
        if (a.status >= 500)
            response.unreachable = fmt::format("status {}", a.status);
    } else {
        switch (a.result) {
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_CONNECT:
                response.unreachable = "connect";
                break;
            case CURLE_OPERATION_TIMEDOUT:
                response.unreachable = "timeout";
                break;
            case CURLE_RECV_ERROR:
            case CURLE_SEND_ERROR:
            case CURLE_GOT_NOTHING:
            case CURLE_PARTIAL_FILE:
            case CURLE_HTTP2:
            case CURLE_HTTP2_STREAM:
                response.unreachable = "reset";
                break;
            default:
                if (failure_kind(a.result) == "tls")
                    response.unreachable = "tls";
                break;
        }
    }
    return response;
}

}  // namespace tamsel::net::curl
