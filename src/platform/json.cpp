#include "platform/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace tamsel::json {
namespace detail {

struct Shadowed;

// Where one value ends and, for containers, the same for its elements or members.
struct Positions {
    std::size_t end = 0;  // byte offset of the value's last byte
    std::vector<Positions> children;
    struct Duplicate {
        std::size_t member_index;
        std::size_t key_end;
    };
    std::vector<Duplicate> duplicates;
    // The first value of each member whose key was repeated; the object holds the last one.
    std::vector<Shadowed> shadowed;
};

struct Shadowed {
    std::size_t member_index;
    Value value;
    Positions positions;
};

struct DocumentData {
    Value value;
    Positions positions;
    std::vector<std::size_t> line_starts{0};

    Position position(std::size_t offset) const {
        auto after = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
        std::size_t line = static_cast<std::size_t>(after - line_starts.begin());
        return {line, offset - line_starts[line - 1] + 1};
    }
};

}  // namespace detail

namespace {

using detail::Positions;
using ObjectVector = std::vector<std::pair<const std::string, Value>>;

// Hands the parser one byte at a time and remembers how many it has handed out, so that
// the SAX events below know where the value they report ends.
class CountingIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* base, const char* current, std::size_t* consumed)
        : base_(base), current_(current), consumed_(consumed) {}
    reference operator*() const {
        *consumed_ = static_cast<std::size_t>(current_ - base_) + 1;
        return *current_;
    }
    CountingIterator& operator++() {
        ++current_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++current_;
        return old;
    }
    bool operator==(const CountingIterator& other) const { return current_ == other.current_; }

  private:
    const char* base_;
    const char* current_;
    std::size_t* consumed_;
};

std::string strip_exception_id(std::string_view what) {
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (what.starts_with("[json.exception.")) {
        auto close = what.find("] ");
        if (close != std::string_view::npos)
            what.remove_prefix(close + 2);
    }
    return std::string(what);
}

// Builds the value like nlohmann's DOM parser (a repeated key keeps its first position and
// takes the last value), refuses deep nesting, and optionally records positions.
class Builder {
  public:
    Builder(std::string_view text, const std::size_t* consumed, detail::DocumentData& out,
            bool track_positions)
        : text_(text), consumed_(consumed), out_(out), track_(track_positions) {}

    std::optional<Error> error;

    bool null() { return scalar(Value(nullptr)); }
    bool boolean(bool v) { return scalar(Value(v)); }
    bool number_integer(Value::number_integer_t v) { return scalar(Value(v), true); }
    bool number_unsigned(Value::number_unsigned_t v) { return scalar(Value(v), true); }
    bool number_float(Value::number_float_t v, const std::string&) {
        return scalar(Value(v), true);
    }
    bool string(std::string& v) { return scalar(Value(std::move(v))); }
    bool binary(Value::binary_t&) { return false; }  // not produced by JSON text

    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        Frame& top = stack_.back();
        auto& members = top.value->get_ref<Value::object_t&>();
        auto found = members.find(k);
        if (found != members.end()) {
            std::size_t index = static_cast<std::size_t>(found - members.begin());
            if (track_) {
                auto& shadowed = top.positions->shadowed;
                bool first_repeat =
                    std::none_of(shadowed.begin(), shadowed.end(),
                                 [&](const auto& s) { return s.member_index == index; });
                if (first_repeat)
                    shadowed.push_back({index, std::move(found->second),
                                        std::move(top.positions->children[index])});
                top.positions->duplicates.push_back({index, last_offset()});
                top.positions->children[index] = Positions{};
                slot_positions_ = &top.positions->children[index];
            }
            found->second = nullptr;
            slot_ = &found->second;
        } else {
            auto& vector = static_cast<ObjectVector&>(members);
            vector.emplace_back(std::move(k), nullptr);
            slot_ = &vector.back().second;
            if (track_) {
                top.positions->children.emplace_back();
                slot_positions_ = &top.positions->children.back();
            }
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string message = strip_exception_id(ex.what());
        // Syntax errors name their position; number overflow does not.
        if (message.find(" at line ") == std::string::npos) {
            auto at = out_.position(last_offset());
            message += fmt::format(" at line {} column {}", at.line, at.column);
        }
        error = Error{std::move(message)};
        return false;
    }

  private:
    struct Frame {
        Value* value;
        Positions* positions;
    };

    std::size_t last_offset() const { return *consumed_ == 0 ? 0 : *consumed_ - 1; }

    // The parser reads one byte past a number before reporting it.
    std::size_t number_end() const {
        std::size_t end = *consumed_;
        if (end > 0 &&
            std::string_view("0123456789+-.eE").find(text_[end - 1]) == std::string_view::npos)
            --end;
        return end == 0 ? 0 : end - 1;
    }

    std::pair<Value*, Positions*> place(Value&& v) {
        if (stack_.empty()) {
            out_.value = std::move(v);
            return {&out_.value, &out_.positions};
        }
        Frame& top = stack_.back();
        if (top.value->is_array()) {
            top.value->push_back(std::move(v));
            Positions* p = nullptr;
            if (track_) {
                top.positions->children.emplace_back();
                p = &top.positions->children.back();
            }
            return {&top.value->back(), p};
        }
        *slot_ = std::move(v);
        return {slot_, slot_positions_};
    }

    bool scalar(Value&& v, bool number = false) {
        auto [value, positions] = place(std::move(v));
        (void)value;
        if (track_)
            positions->end = number ? number_end() : last_offset();
        return true;
    }

    bool open(Value&& container) {
        if (stack_.size() >= static_cast<std::size_t>(kMaxDepth - 1)) {
            auto at = out_.position(last_offset());
            error = Error{
                fmt::format("recursion limit exceeded at line {} column {}", at.line, at.column)};
            return false;
        }
        auto [value, positions] = place(std::move(container));
        stack_.push_back({value, positions});
        return true;
    }

    bool close() {
        if (track_)
            stack_.back().positions->end = last_offset();
        stack_.pop_back();
        return true;
    }

    std::string_view text_;
    const std::size_t* consumed_;
    detail::DocumentData& out_;
    bool track_;
    std::vector<Frame> stack_;
    Value* slot_ = nullptr;
    Positions* slot_positions_ = nullptr;
};

Result<void> parse_into(std::string_view text, detail::DocumentData& data, bool track_positions) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n')
            data.line_starts.push_back(i + 1);
    std::size_t consumed = 0;
    Builder builder(text, &consumed, data, track_positions);
    CountingIterator first(text.data(), text.data(), &consumed);
    CountingIterator last(text.data(), text.data() + text.size(), &consumed);
    try {
        bool ok = Value::sax_parse(first, last, &builder, Value::input_format_t::json, true);
        if (!ok || builder.error) {
            if (builder.error)
                return std::unexpected(*builder.error);
            return std::unexpected(Error{"parse error"});
        }
    } catch (const std::exception& ex) {
        return std::unexpected(Error{strip_exception_id(ex.what())});
    }
    return {};
}

// nlohmann writes exponents as "1e+21" and "1.5e-07"; the shortest text that reads back as
// the same number is "1e21" and "1.5e-7". Works on the dumped text: an "e" after a digit
// outside a string is an exponent.
std::string shorten_exponents(const std::string& text) {
    auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
    auto digit = [&](std::size_t k) { return at(k) >= '0' && at(k) <= '9'; };
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        out += c;
        if (in_string) {
            if (c == '\\')
                out += at(++i);
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if ((c == 'e' || c == 'E') && i > 0 && digit(i - 1)) {
            if (at(i + 1) == '+')
                ++i;
            else if (at(i + 1) == '-')
                out += text[++i];
            while (at(i + 1) == '0' && digit(i + 2))
                ++i;
        }
    }
    return out;
}

Result<std::string> dump(const Value& value, int indent) {
    try {
        return shorten_exponents(value.dump(indent));
    } catch (const std::exception& ex) {
        return std::unexpected(Error{strip_exception_id(ex.what())});
    }
}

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
            return "string " + value.dump(-1, ' ', false, Value::error_handler_t::replace);
        case Value::value_t::array:
            return "array";
        case Value::value_t::object:
            return "object";
        default:
            return "binary";
    }
}

}  // namespace

Result<Value> parse(std::string_view text) {
    detail::DocumentData data;
    if (auto status = parse_into(text, data, false); !status)
        return std::unexpected(status.error());
    return std::move(data.value);
}

Result<std::string> pretty(const Value& value) {
    return dump(value, 2);
}
Result<std::string> compact(const Value& value) {
    return dump(value, -1);
}

// ---- Documents and nodes ----

Document::Document() : data_(std::make_unique<detail::DocumentData>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

Node Document::root() const {
    return Node(data_.get(), &data_->value, &data_->positions);
}

Result<Document> parse_document(std::string_view text) {
    Document document;
    if (auto status = parse_into(text, *document.data_, true); !status)
        return std::unexpected(status.error());
    return document;
}

Position Node::end() const {
    return document_->position(positions_->end);
}

std::size_t Node::size() const {
    return value_->is_array() || value_->is_object() ? value_->size() : 0;
}

Node Node::child(std::size_t index) const {
    const Value* child = value_->is_array()
                             ? &(*value_)[index]
                             : &value_->get_ref<const Value::object_t&>().begin()[index].second;
    return Node(document_, child, &positions_->children[index]);
}

const std::string& Node::key(std::size_t index) const {
    return value_->get_ref<const Value::object_t&>().begin()[index].first;
}

Node Node::first_occurrence(std::size_t index) const {
    for (const auto& s : positions_->shadowed)
        if (s.member_index == index)
            return Node(document_, &s.value, &s.positions);
    return child(index);
}

std::vector<Node::Duplicate> Node::duplicates() const {
    std::vector<Duplicate> result;
    for (const auto& d : positions_->duplicates)
        result.push_back({d.member_index, document_->position(d.key_end)});
    return result;
}

Error Node::error(std::string_view what) const {
    Position at = end();
    return Error{fmt::format("{} at line {} column {}", what, at.line, at.column)};
}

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
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > 0xFFFFFFFFu)
            return std::unexpected(node.invalid_value(expected));
        out = static_cast<std::uint32_t>(n);
        return {};
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n < 0 || n > 0xFFFFFFFF)
            return std::unexpected(node.invalid_value(expected));
        out = static_cast<std::uint32_t>(n);
        return {};
    }
    return std::unexpected(node.invalid_type(expected));
}

Result<void> decode(const Node& node, Value& out) {
    out = node.value();
    return {};
}

Result<void> decode_record(const Node& node, std::string_view record_name,
                           std::initializer_list<Field> fields) {
    const Value& v = node.value();
    // Errors come in document order: a wrong element before a wrong length, a wrong member
    // before a later repeated key, and missing fields at the end of the object.
    if (v.is_array()) {
        std::size_t count = std::min(node.size(), fields.size());
        for (std::size_t i = 0; i < count; ++i) {
            const Field& f = fields.begin()[i];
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
        Node member = node.first_occurrence(m);
        if (auto status = duplicates_before(member.end()); !status)
            return status;
        std::size_t i = field_index(node.key(m));
        if (i == fields.size())
            continue;
        seen[i] = true;
        const Field& f = fields.begin()[i];
        if (auto status = f.decode(member, f.target); !status)
            return status;
    }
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
