/*
 * Builds the errors that transfers report and masks secrets in the text they carry. Most builders
 * go through transfer_error(), which redacts both the URL and the cause; offline_error() makes a
 * different kind of message and redacts the URL itself. Header text has its own function, which
 * callers apply separately.
 */
#include "net/transfer_errors.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace tamsel::net {

std::string redact_credentials(std::string_view text) {
    std::string out;
    std::size_t done = 0;
    for (std::size_t scheme_end = text.find("://"); scheme_end != std::string_view::npos;
         scheme_end = text.find("://", scheme_end + 3)) {
        std::size_t authority = scheme_end + 3;
        std::size_t authority_end = text.find_first_of("/?#\\ \t\r\n'\"<>", authority);
        if (authority_end == std::string_view::npos)
            authority_end = text.size();
        // The last "@" before the authority ends is taken, so a password that itself contains "@"
        // is masked whole.
        std::size_t at = text.rfind('@', authority_end);
        if (at == std::string_view::npos || at < authority)
            continue;
        std::size_t colon = text.find(':', authority);
        if (colon == std::string_view::npos || colon > at)
            continue;  // a user name alone is no secret
        out.append(text.substr(done, colon + 1 - done));
        out += "***";
        // The "@" itself is copied with the next piece.
        done = at;
    }
    out.append(text.substr(done));
    return out;
}

// Works line by line and keeps the scheme when one precedes the value: "authorization: Bearer abc"
// becomes "Authorization: Bearer ***". A value without a blank is masked entirely.
std::string redact_authorization(std::string_view headers) {
    std::string out;
    while (!headers.empty()) {
        std::size_t end = headers.find('\n');
        std::string_view line = headers.substr(0, end);
        if (text::starts_with_ignoring_ascii_case(line, "authorization:")) {
            // 14 is the length of "authorization:".
            std::string_view value = line.substr(14);
            std::size_t scheme = value.find_first_not_of(' ');
            std::size_t blank = scheme == value.npos ? value.npos : value.find(' ', scheme);
            out += "Authorization: ";
            if (blank != value.npos)
                out += std::string(value.substr(scheme, blank - scheme)) + " ";
            out += "***";
            // The carriage return was part of the masked value, so it is put back to keep the line
            // ending.
            if (line.ends_with('\r'))
                out += '\r';
        } else {
            out += line;
        }
        if (end == std::string_view::npos)
            break;
        out += '\n';
        headers.remove_prefix(end + 1);
    }
    return out;
}

// The cause is redacted too, since it may quote a URL.
InstallerError transfer_error(std::string_view kind, std::string_view url, std::string_view cause) {
    return http_error(kind, redact_credentials(url), redact_credentials(cause));
}

InstallerError cancelled_error(std::string_view url) {
    return transfer_error("cancelled", url, "the transfer was cancelled");
}

InstallerError offline_error(std::string_view url) {
    return {fmt::format("Not in the cache: {} (offline)", redact_credentials(url))};
}

InstallerError builder_error(std::string_view url) {
    return transfer_error("builder", url, "cannot create a transfer");
}

// Gives "status 404 Not Found", or just "status 404" when there is no reason, as with HTTP/2.
std::string status_cause(long status, std::string_view reason) {
    std::string cause = fmt::format("status {}", status);
    if (!reason.empty())
        cause += fmt::format(" {}", reason);
    return cause;
}

InstallerError status_error(std::string_view url, long status, std::string_view reason) {
    return transfer_error("status", url, status_cause(status, reason));
}

InstallerError body_cap_error(std::string_view url, std::uint64_t limit) {
    return transfer_error("body", url, fmt::format("response body exceeds {} bytes", limit));
}

InstallerError overrun_error(std::string_view url, std::uint64_t content_length) {
    return transfer_error(
        "body", url,
        fmt::format("response body runs past its Content-Length of {} bytes", content_length));
}

}  // namespace tamsel::net
