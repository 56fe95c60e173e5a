#pragma once
// The failures of transfers as the installer reports them, and the redaction of the secrets
// that URLs may carry. Every URL a failure or a log line shows passes through
// redact_credentials.
#include <cstdint>
#include <string>
#include <string_view>

#include "errors.h"

namespace tamsel::net {

// `text` with the password of every URL in it (the part after "user:" in
// "scheme://user:password@") shown as "***".
std::string redact_credentials(std::string_view text);

// Request headers as libcurl logs them, with the value of an Authorization header replaced by
// "***" (its scheme kept).
std::string redact_authorization(std::string_view headers);

// An HTTP client error of `kind` for `url`, both URL and cause redacted.
InstallerError transfer_error(std::string_view kind, std::string_view url, std::string_view cause);

InstallerError cancelled_error(std::string_view url);
// What an offline run needs and the cache does not hold.
InstallerError offline_error(std::string_view url);
InstallerError builder_error(std::string_view url);
// A response of status 400 or more; `reason` is its status line's text (HTTP/2 has none).
InstallerError status_error(std::string_view url, long status, std::string_view reason);
// A body longer than `limit` bytes (decoded bytes, for a compressed one).
InstallerError body_cap_error(std::string_view url, std::uint64_t limit);
// A body running past the Content-Length its response announced.
InstallerError overrun_error(std::string_view url, std::uint64_t content_length);

// The cause of status_error, for the log line of a retry.
std::string status_cause(long status, std::string_view reason);

}  // namespace tamsel::net
