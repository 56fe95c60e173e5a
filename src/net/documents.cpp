/*
 * Turns a fetched body into a JSON value, or a parse failure into an error naming the redacted
 * URL.
 */
#include "net/documents.h"

namespace tamsel::net {

Result<json::Value> parse_body(const std::string& url, std::string_view body) {
    auto value = json::parse(body);
    if (!value)
        return std::unexpected(
            http_error("decode", redact_credentials(url), value.error().message));
    return std::move(*value);
}

}  // namespace tamsel::net
