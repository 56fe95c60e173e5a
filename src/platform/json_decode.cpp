// Documents, their nodes and the decoding of records from them.
#include "platform/json.h"
#include "platform/json_internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace tamsel::json {
namespace {

// A value as type and value errors name it: null, boolean true, number 5, string "x", array.
std::string describe(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return value.get<bool>() ? "boolean true" : "boolean false";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
        case Value::value_t::number_float:
            return "number " + value.dump();
        case Value::value_t::string:
            // The default strict handler throws on invalid UTF-8, so the replace handler is passed
            // and bad bytes become U+FFFD. Building an error message must not fail on the very
            // value it reports.
            return "string " + value.dump(-1, ' ', false, Value::error_handler_t::replace);
        case Value::value_t::array:
            return "array";
        case Value::value_t::object:
            return "object";
        default:
            return "binary";
    }
}

// Members are counted in the object's own iteration order. The index must be below the object's
// size, since the iterator is dereferenced without a check.
const Value::object_t::value_type& member_at(const Value& object, std::size_t index) {
    return *std::next(object.get_ref<const Value::object_t&>().begin(),
                      static_cast<std::ptrdiff_t>(index));
}

}  // namespace

// ---- Documents and nodes ----

Document::Document() : data_(std::make_unique<detail::DocumentData>()) {}
// Defaulted in this source, where json_internal.h has made DocumentData complete: destroying the
// owned data needs the full type.
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

// The node points into the heap-allocated DocumentData, so it survives a move of the Document but
// not its destruction. A moved-from Document has no data left to take a root from.
Node Document::root() const {
    return Node(data_.get(), &data_->value, data_->root_slot);
}

Position Node::end() const {
    return document_->position(document_->slots[slot_].end);
}

// Scalars count as 0 here, whereas nlohmann's own size() gives 1 for a string or number.
std::size_t Node::size() const {
    return value_->is_array() || value_->is_object() ? value_->size() : 0;
}

// Slots of one container are consecutive, so with children at 5 the element at index 2 has slot 7.
// The index must be below size(), and for a repeated key this yields the last value.
Node Node::child(std::size_t index) const {
    const Value* child = value_->is_array() ? &(*value_)[index] : &member_at(*value_, index).second;
    return Node(document_, child, document_->slots[slot_].children + index);
}

const std::string& Node::key(std::size_t index) const {
    return member_at(*value_, index).first;
}

// The binary search relies on shadowed being sorted by member_index. A member whose key was not
// repeated has no entry there and comes from child().
Node Node::first_occurrence(std::size_t index) const {
    if (const auto* repeats = document_->repeats_of(document_->slots[slot_])) {
        auto found = std::lower_bound(
            repeats->shadowed.begin(), repeats->shadowed.end(), index,
            [](const auto& s, std::size_t member) { return s.member_index < member; });
        if (found != repeats->shadowed.end() && found->member_index == index)
            return Node(document_, &found->value, found->slot);
    }
    return child(index);
}

std::vector<Node::Duplicate> Node::duplicates() const {
    std::vector<Duplicate> result;
    // The children index identifies an object only if it has members; an empty one could match
    // another object's entry in repeats.
    if (!value_->is_object() || value_->empty())
        return result;
    if (const auto* repeats = document_->repeats_of(document_->slots[slot_]))
        for (const auto& d : repeats->duplicates)
            result.push_back({d.member_index, document_->position(d.key_end)});
    return result;
}

Error Node::error(std::string_view what) const {
    Position at = end();
    return Error{fmt::format("{} at line {} column {}", what, at.line, at.column)};
}

// For the number 5 where a string is wanted, the text begins "invalid type: number 5, expected a
// string", and error() appends the position.
Error Node::invalid_type(std::string_view expected) const {
    return error(fmt::format("invalid type: {}, expected {}", describe(*value_), expected));
}

Error Node::invalid_value(std::string_view expected) const {
    return error(fmt::format("invalid value: {}, expected {}", describe(*value_), expected));
}

// ---- Member decoders ----

Result<void> decode(const Node& node, std::string& out) {
    if (!node.value().is_string())
        return std::unexpected(node.invalid_type("a string"));
    out = node.value().get_ref<const std::string&>();
    return {};
}

Result<void> decode(const Node& node, bool& out) {
    if (!node.value().is_boolean())
        return std::unexpected(node.invalid_type("a boolean"));
    out = node.value().get<bool>();
    return {};
}

Result<void> decode(const Node& node, std::uint32_t& out) {
    constexpr std::string_view expected = "an integer from 0 to 4294967295";
    const Value& v = node.value();
    // is_number_integer() is also true for unsigned values, so this test has to come first to read
    // them as 64-bit unsigned.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > 0xFFFFFFFFu)
            return std::unexpected(node.invalid_value(expected));
        out = static_cast<std::uint32_t>(n);
        return {};
    }
    // Signed values arrive here: -1 is refused as an invalid value, while -0, which the reader
    // delivers as signed 0, is accepted.
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n < 0 || n > 0xFFFFFFFF)
            return std::unexpected(node.invalid_value(expected));
        out = static_cast<std::uint32_t>(n);
        return {};
    }
    // Floating numbers end here too, so 5.0 is an invalid type although it is whole.
    return std::unexpected(node.invalid_type(expected));
}

// Takes a value of whatever type, null included, and copies its whole subtree without slots or
// positions.
Result<void> decode(const Node& node, Value& out) {
    out = node.value();
    return {};
}

// Fields are matched by order in an array and by name in an object. Targets are written as
// decoding goes on, so after an error the earlier ones may already be changed.
Result<void> decode_record(const Node& node, std::string_view record_name,
                           std::span<const Field> fields) {
    const Value& v = node.value();
    // Errors come in document order: a wrong element before a wrong length, a wrong member
    // before a later repeated key, and missing fields at the end of the object.
    if (v.is_array()) {
        // With three fields and two elements, both elements are decoded before the length error;
        // elements beyond the last field are never decoded.
        std::size_t count = std::min(node.size(), fields.size());
        for (std::size_t i = 0; i < count; ++i) {
            const Field& f = fields[i];
            if (auto status = f.decode(node.child(i), f.target); !status)
                return status;
        }
        if (node.size() != fields.size())
            return std::unexpected(
                node.error(fmt::format("invalid length {}, expected struct {} with {} elements",
                                       node.size(), record_name, fields.size())));
        return {};
    }
    if (!v.is_object())
        return std::unexpected(node.invalid_type(fmt::format("struct {}", record_name)));

    // Returns fields.size() for a name that is no field, which callers test for.
    auto field_index = [&](std::string_view key) -> std::size_t {
        std::size_t i = 0;
        for (const Field& f : fields) {
            if (f.name == key)
                return i;
            ++i;
        }
        return fields.size();
    };
    const std::vector<Node::Duplicate> duplicates = node.duplicates();
    // This iterator is shared by all calls of duplicates_before and moves only forward, so the
    // repetitions must be in ascending order of key_end.
    auto next_duplicate = duplicates.begin();
    // A repeated key of a field fails where the repetition stands; others are ignored.
    auto duplicates_before = [&](Position end) -> Result<void> {
        for (; next_duplicate != duplicates.end() && next_duplicate->key_end < end;
             ++next_duplicate) {
            const std::string& key = node.key(next_duplicate->member_index);
            if (field_index(key) < fields.size())
                return std::unexpected(Error{
                    fmt::format("duplicate field `{}` at line {} column {}", key,
                                next_duplicate->key_end.line, next_duplicate->key_end.column)});
        }
        return {};
    };
    std::vector<bool> seen(fields.size(), false);
    for (std::size_t m = 0; m < node.size(); ++m) {
        // The object itself holds the last value of a repeated key, but a record is decoded from
        // the first. For {"a":1,"a":2} the target receives 1, and then the second key is reported
        // as a duplicate field.
        Node member = node.first_occurrence(m);
        if (next_duplicate != duplicates.end())
            if (auto status = duplicates_before(member.end()); !status)
                return status;
        std::size_t i = field_index(node.key(m));
        if (i == fields.size())
            continue;
        // Presence is what counts: a member holding null is seen as well, and its decoder decides
        // whether null is acceptable.
        seen[i] = true;
        const Field& f = fields[i];
        if (auto status = f.decode(member, f.target); !status)
            return status;
    }
    // Catches repetitions standing after the last value visited, which no later member in the loop
    // would have reached.
    if (auto status = duplicates_before(node.end()); !status)
        return status;
    std::size_t i = 0;
    for (const Field& f : fields) {
        if (!seen[i++])
            return std::unexpected(node.error(fmt::format("missing field `{}`", f.name)));
    }
    return {};
}

}  // namespace tamsel::json
