#pragma once
// A document is described once, by the module that knows it: its URL and how its body is
// decoded (DocumentSpec). The session's prefetch() and fetch() take the same description, so
// a prefetch and its fetch cannot diverge.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "net/sinks.h"
#include "net/transfer_errors.h"
#include "platform/json.h"

namespace tamsel::net {

// The most a document read into memory may hold (decoded bytes, for a compressed one).
inline constexpr std::uint64_t MAX_DOCUMENT_BYTES = 64ull << 20;

using Body = std::shared_ptr<const std::string>;

// A faster reader for bodies of the expected shape, whole or while they arrive; nullopt
// leaves the body to the document's decoder, which names what is wrong.
template <class T>
struct FastReader {
    std::optional<T> (*whole)(std::string_view text);
    std::optional<T> (*arriving)(ArrivingBody& body);
};

template <class T>
struct DocumentSpec {
    std::string url;
    Result<T> (*decode)(const std::string& url, std::string_view body);
    const FastReader<T>* fast = nullptr;
};

// Parses a body fetched from `url` as a general JSON value; a failure is an HTTP client
// error of kind "decode".
Result<json::Value> parse_body(const std::string& url, std::string_view body);

// Decodes a body fetched from `url` into a record (or a list of records) with json::decode;
// a body that does not decode fails with an HTTP client error of kind "decode" whose cause is
// the reader's message with line and column.
template <class T>
Result<T> decode_body(const std::string& url, std::string_view body) {
    auto document = json::parse_document(body);
    if (!document)
        return std::unexpected(
            http_error("decode", redact_credentials(url), document.error().message));
    T out{};
    if (auto decoded = decode(document->root(), out); !decoded)
        return std::unexpected(
            http_error("decode", redact_credentials(url), decoded.error().message));
    return out;
}

// A document decoded into a record (or a list of records).
template <class T>
DocumentSpec<T> record_document(std::string url) {
    return {std::move(url), &decode_body<T>};
}

// A document read as a general JSON value.
inline DocumentSpec<json::Value> value_document(std::string url) {
    return {std::move(url), &parse_body};
}

}  // namespace tamsel::net
