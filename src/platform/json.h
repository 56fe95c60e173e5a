#pragma once
// JSON on nlohmann::ordered_json: order-preserving objects, a nesting limit on reading,
// record decoding by member name with line and column in every error, and the two text forms.
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tamsel::json {

using Value = nlohmann::ordered_json;

// Documents nested this deep (arrays or objects) are refused while reading.
inline constexpr int kMaxDepth = 128;

// A reader or writer failure: the message with line and column where there is one.
struct Error {
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// Parses any JSON text; duplicate keys keep their first position and their last value.
Result<Value> parse(std::string_view text);

// Two-space indentation, member order kept, no final line feed.
Result<std::string> pretty(const Value& value);
// No whitespace at all, member order kept.
Result<std::string> compact(const Value& value);

// Equality of JSON values: same type and value; 1 and 1.0 differ; objects compare by key
// set regardless of member order.
bool equal(const Value& a, const Value& b);

}  // namespace tamsel::json
