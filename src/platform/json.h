#pragma once
// JSON on nlohmann::ordered_json: order-preserving objects, a nesting limit on reading,
// record decoding by member name with line and column in every error, and the two text forms.
#include <nlohmann/json.hpp>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors.h"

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

// A reader's or writer's result as the installer's: its failure becomes json_error(message).
template <class T>
tamsel::Result<T> installer_result(Result<T> result) {
    if (!result)
        return std::unexpected(json_error(result.error().message));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

// Parses any JSON text; duplicate keys keep their first position and their last value.
Result<Value> parse(std::string_view text);

// Two-space indentation, member order kept, no final line feed.
Result<std::string> pretty(const Value& value);
// No whitespace at all, member order kept.
Result<std::string> compact(const Value& value);

// ---------------------------------------------------------------------------------------
// Documents read to be written back (the user's files): every number the installer does not
// change is written as the text it was read as, so that no integer becomes a floating number
// and no digit is lost ("18446744073709551616", "1E5" and "-0" stay as they are).
//
// parse_keeping_numbers() reads like parse() (the same nesting limit, duplicate keys, byte
// order mark and messages) but holds each number as its text, in a binary value (which JSON
// text never gives); compact_keeping_numbers() writes those as their text and every other
// value as compact() does. Strings, arrays and objects of such a value are edited as usual;
// compact() and pretty() do not know the numbers it holds.
Result<Value> parse_keeping_numbers(std::string_view text);
Result<std::string> compact_keeping_numbers(const Value& value);
// The text of a number that parse_keeping_numbers() read; nullopt for any other value.
std::optional<std::string_view> kept_number_text(const Value& value);

// ---------------------------------------------------------------------------------------
// Record decoding.
//
// parse_document() keeps, beside the value, where every value ends in the text and which
// keys occurred twice. A Node is one value of such a document; decoders read records from
// Nodes and report failures as "<what> at line L column C", the position being the last
// byte of the value concerned (of the key, for a duplicate). Example:
//
//   json::Result<void> decode(const json::Node& node, VersionDownload& out) {
//       return json::decode_record(node, "VersionDownload",
//                                  {json::field("sha1", out.sha1), json::field("size", out.size),
//                                   json::field("url", out.url)});
//   }
//
// A record is read from an object by member name (unknown members ignored, each field
// required, a field given twice refused) or from an array of the member values in declared
// order. Of several faults the one met first when reading the text from the start is
// reported; a missing field is met at the end of its object. json_schema.h states a
// record's fields once, for decode_record and for a direct reader alike.

struct Position {
    std::size_t line = 0;    // 1-based
    std::size_t column = 0;  // 1-based, in bytes

    friend auto operator<=>(const Position&, const Position&) = default;
};

class Document;
namespace detail {
struct DocumentData;

// How a text is read: by a reader of its own first, nlohmann's parser only where that one
// gives up (any fault, whose message nlohmann's parser gives), or by nlohmann's parser
// alone. Both give the same result, which the tests compare.
enum class ReadMode { fast_first, lexer_only };
Result<Document> parse_document(std::string_view text, ReadMode mode);
Result<Value> parse_keeping_numbers(std::string_view text, ReadMode mode);
}  // namespace detail

class Node {
  public:
    const Value& value() const { return *value_; }
    // Where the value ends (its last byte).
    Position end() const;

    // Elements of an array or members of an object; 0 for scalars.
    std::size_t size() const;
    // The i-th element of an array or the value of the i-th member of an object.
    Node child(std::size_t index) const;
    // The key of the i-th member of an object.
    const std::string& key(std::size_t index) const;
    // The value the i-th member of an object had where its key first occurred: child(index)
    // unless the key was repeated (the object keeps the last value).
    Node first_occurrence(std::size_t index) const;

    // A key that occurred more than once in this object: the member it names and where the
    // repeated key ended. In document order.
    struct Duplicate {
        std::size_t member_index;
        Position key_end;
    };
    std::vector<Duplicate> duplicates() const;

    // "<what> at line L column C" at the end of this value.
    Error error(std::string_view what) const;
    // "invalid type: number 5, expected a string at line L column C".
    Error invalid_type(std::string_view expected) const;
    // "invalid value: number -1, expected ... at line L column C".
    Error invalid_value(std::string_view expected) const;

  private:
    friend class Document;
    Node(const detail::DocumentData* document, const Value* value, std::size_t slot)
        : document_(document), value_(value), slot_(slot) {}

    const detail::DocumentData* document_;
    const Value* value_;
    std::size_t slot_;  // where the value's position is kept in the document
};

// A parsed document with the positions of its values. Nodes stay valid while the document
// lives (also across moves of the Document object).
class Document {
  public:
    Document();
    ~Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;

    Node root() const;

  private:
    friend Result<Document> detail::parse_document(std::string_view text, detail::ReadMode mode);
    std::unique_ptr<detail::DocumentData> data_;
};

// Like parse(), keeping positions for decoding errors.
Result<Document> parse_document(std::string_view text);

// Decoders of the member types.
Result<void> decode(const Node& node, std::string& out);
Result<void> decode(const Node& node, bool& out);
Result<void> decode(const Node& node, std::uint32_t& out);
Result<void> decode(const Node& node, Value& out);

template <class T>
Result<void> decode(const Node& node, std::vector<T>& out) {
    if (!node.value().is_array())
        return std::unexpected(node.invalid_type("an array"));
    out.clear();
    out.reserve(node.size());
    for (std::size_t i = 0; i < node.size(); ++i) {
        T element{};
        if (auto status = decode(node.child(i), element); !status)
            return status;
        out.push_back(std::move(element));
    }
    return {};
}

// One field of a record: its JSON name and how to decode into its target.
struct Field {
    std::string_view name;
    void* target;
    Result<void> (*decode)(const Node& node, void* target);
};

template <class T>
Field field(std::string_view name, T& target) {
    return {name, &target, [](const Node& node, void* t) -> Result<void> {
                return decode(node, *static_cast<T*>(t));
            }};
}

// A field with its own decoder: field<decode_date_time>("releaseTime", out.release_time).
template <auto Decoder, class T>
Field field(std::string_view name, T& target) {
    return {name, &target, [](const Node& node, void* t) -> Result<void> {
                return Decoder(node, *static_cast<T*>(t));
            }};
}

// Reads a record named `record_name` ("struct <name>" in messages) with these fields.
Result<void> decode_record(const Node& node, std::string_view record_name,
                           std::span<const Field> fields);
inline Result<void> decode_record(const Node& node, std::string_view record_name,
                                  std::initializer_list<Field> fields) {
    return decode_record(node, record_name, std::span<const Field>(fields.begin(), fields.size()));
}

// Parses `text` and decodes it into a T.
template <class T>
Result<T> decode_text(std::string_view text) {
    auto document = parse_document(text);
    if (!document)
        return std::unexpected(document.error());
    T out{};
    if (auto status = decode(document->root(), out); !status)
        return std::unexpected(status.error());
    return out;
}

}  // namespace tamsel::json
