// Reading: JSON text into a value, with or without the positions of a document.
#include "platform/json.h"
#include "platform/json_internal.h"
#include "platform/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <span>

namespace tamsel::json {

using detail::strip_exception_id;

namespace {

using detail::Slot;
using ObjectVector = std::vector<std::pair<const std::string, Value>>;
using Member = std::pair<std::string, Value>;

// Line and column of a byte offset, counted in the text itself (for errors met while
// reading, when the text is at hand).
Position position_in(std::string_view text, std::size_t offset) {
    std::string_view before = text.substr(0, offset);
    std::size_t last_newline = before.rfind('\n');
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    return {line, offset - line_start + 1};
}

// Whether the byte at `offset` lies inside a string, for text that is valid JSON up to it.
bool inside_string(std::string_view text, std::size_t offset) {
    bool in_string = false;
    for (std::size_t i = 0; i < offset; ++i) {
        if (!in_string)
            in_string = text[i] == '"';
        else if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            in_string = false;
    }
    return in_string;
}

// What the reader has read of the text; shared by the input and the builder, which learns
// from it where the value it is told about ends.
struct Cursor {
    const char* begin;
    const char* current;
    const char* end;
    bool nul_outside_string = false;
};

// nlohmann's lexer takes a NUL byte outside a string for the end of the input and stops
// there, accepting a document that goes on after it. The input hands it such a NUL as
// U+0001 instead, which the lexer refuses like any stray byte; the message is put right
// afterwards. A NUL inside a string reaches the lexer as it is, which refuses it itself.
constexpr char kNulStandIn = '\x01';

class TextInput {
  public:
    using char_type = char;

    explicit TextInput(Cursor* cursor) : cursor_(cursor) {}

    std::char_traits<char>::int_type get_character() {
        if (cursor_->current == cursor_->end) [[unlikely]]
            return std::char_traits<char>::eof();
        char c = *cursor_->current++;
        if (c == '\0') [[unlikely]]
            return std::char_traits<char>::to_int_type(stand_in_for_nul());
        return std::char_traits<char>::to_int_type(c);
    }

  private:
    // Reading stops at the first NUL either way, so this runs at most once.
    char stand_in_for_nul() {
        std::string_view text(cursor_->begin,
                              static_cast<std::size_t>(cursor_->end - cursor_->begin));
        std::size_t offset = static_cast<std::size_t>(cursor_->current - cursor_->begin) - 1;
        if (inside_string(text, offset))
            return '\0';
        cursor_->nul_outside_string = true;
        return kNulStandIn;
    }

    Cursor* cursor_;
};

// What Value::sax_parse builds for its own inputs (nlohmann 3.11), here with ours.
using Parser = nlohmann::detail::parser<Value, TextInput>;

// Finds a key among the members of the innermost open object: a scan while the object is
// small, a hash table of member indices once it grows, so that reading stays linear in the
// number of members.
class KeyIndex {
  public:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    std::size_t find(std::span<const Member> members, std::string_view key) const {
        if (table_.empty()) {
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i].first == key)
                    return i;
            return kNone;
        }
        for (std::size_t at = hash(key) & mask();; at = (at + 1) & mask()) {
            std::size_t entry = table_[at];
            if (entry == 0)
                return kNone;
            if (members[entry - 1].first == key)
                return entry - 1;
        }
    }

    // Call after appending a member with a key not yet present.
    void added(std::span<const Member> members) {
        if (members.size() <= kScanLimit)
            return;
        if (members.size() * 2 > table_.size()) {
            table_.assign(std::max<std::size_t>(64, table_.size() * 2), 0);
            for (std::size_t i = 0; i < members.size(); ++i)
                insert(members[i].first, i);
        } else {
            insert(members.back().first, members.size() - 1);
        }
    }

  private:
    static constexpr std::size_t kScanLimit = 16;

    static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
    std::size_t mask() const { return table_.size() - 1; }
    void insert(std::string_view key, std::size_t index) {
        std::size_t at = hash(key) & mask();
        while (table_[at] != 0)
            at = (at + 1) & mask();
        table_[at] = index + 1;
    }

    std::vector<std::size_t> table_;  // member index + 1; 0 is free
};

bool is_number_byte(char c) {
    return std::string_view("0123456789+-.eE").find(c) != std::string_view::npos;
}

// How the builder reads: with the positions of a document, with numbers as their text.
struct Reading {
    bool track_positions = false;
    bool keep_numbers = false;
};

// Builds the value like nlohmann's DOM parser (a repeated key keeps its first position and
// takes the last value), refuses deep nesting, and optionally records positions or keeps
// numbers as their text. Elements and members gather on stacks until their container closes
// and then move into it at their exact number, which spares the containers' growth and its
// slack.
class Builder {
  public:
    Builder(std::string_view text, const Cursor& cursor, detail::DocumentData& out, Reading reading)
        : text_(text),
          cursor_(cursor),
          out_(out),
          track_(reading.track_positions),
          keep_numbers_(reading.keep_numbers) {
        frames_.reserve(kMaxDepth);
    }

    std::optional<Error> error;

    bool null() { return scalar(Value(nullptr)); }
    bool boolean(bool v) { return scalar(Value(v)); }
    bool number_integer(Value::number_integer_t v) { return number(Value(v)); }
    bool number_unsigned(Value::number_unsigned_t v) { return number(Value(v)); }
    bool number_float(Value::number_float_t v, const std::string&) { return number(Value(v)); }
    // A copy takes just the bytes needed; the lexer keeps its buffer for the next string.
    bool string(std::string& v) { return scalar(Value(v)); }
    bool binary(Value::binary_t&) { return false; }  // not produced by JSON text

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close_object(); }
    bool end_array() { return close_array(); }

    bool key(std::string& k) {
        Frame& top = frames_.back();
        std::span<const Member> members(members_.data() + top.first, members_.size() - top.first);
        std::size_t index = top.keys.find(members, k);
        if (index == KeyIndex::kNone) {
            members_.emplace_back(k, nullptr);
            top.keys.added(
                std::span<const Member>(members_.data() + top.first, members_.size() - top.first));
            top.target = members_.size() - 1;
            if (track_)
                slot_stack_.emplace_back();
            return true;
        }
        top.target = top.first + index;
        if (track_) {
            Slot& first_slot = slot_stack_[top.first_slot + index];
            auto& shadowed = top.shadowed_members;
            if (shadowed.size() <= index)
                shadowed.resize(members.size());
            if (!shadowed[index]) {
                shadowed[index] = true;
                top.repeats.shadowed.push_back(
                    {index, std::move(members_[top.target].second), out_.slots.size()});
                out_.slots.push_back(first_slot);
            }
            top.repeats.duplicates.push_back({index, last_offset()});
        }
        members_[top.target].second = nullptr;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string message = strip_exception_id(ex.what());
        // Syntax errors name their position; number overflow does not.
        if (message.find(" at line ") == std::string::npos) {
            auto at = position_in(text_, last_offset());
            message += fmt::format(" at line {} column {}", at.line, at.column);
        }
        error = Error{std::move(message)};
        return false;
    }

  private:
    struct Frame {
        bool object = false;
        std::size_t first = 0;       // first element in elements_ or first member in members_
        std::size_t first_slot = 0;  // first child slot in slot_stack_
        KeyIndex keys;
        detail::Repeats repeats;
        std::size_t target = 0;              // the member whose key came last, in members_
        std::vector<bool> shadowed_members;  // whose first value is kept in repeats
    };

    std::size_t last_offset() const {
        auto consumed = static_cast<std::size_t>(cursor_.current - cursor_.begin);
        return consumed == 0 ? 0 : consumed - 1;
    }

    // The lexer reads one byte past a number before reporting it.
    std::size_t number_end() const {
        auto end = static_cast<std::size_t>(cursor_.current - cursor_.begin);
        if (end > 0 && !is_number_byte(text_[end - 1]))
            --end;
        return end == 0 ? 0 : end - 1;
    }

    bool number(Value&& v) {
        std::size_t end = number_end();
        if (!keep_numbers_)
            return scalar(std::move(v), end);
        // The number's text ends at `end`, and no byte that may stand before a number in
        // JSON text (whitespace, "[", ",", ":", a byte order mark) belongs to one.
        std::size_t start = end;
        while (start > 0 && is_number_byte(text_[start - 1]))
            --start;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text_.data());
        return scalar(Value::binary(Value::binary_t::container_type(bytes + start, bytes + end + 1),
                                    detail::kNumberTextSubtype),
                      end);
    }

    // Puts a finished value where it belongs: the root, the next element of the innermost
    // array, or the member whose key came last.
    void place(Value&& v, Slot slot) {
        if (frames_.empty()) {
            out_.value = std::move(v);
            if (track_) {
                out_.root_slot = out_.slots.size();
                out_.slots.push_back(slot);
            }
            return;
        }
        Frame& top = frames_.back();
        if (!top.object) {
            elements_.push_back(std::move(v));
            if (track_)
                slot_stack_.push_back(slot);
            return;
        }
        members_[top.target].second = std::move(v);
        if (track_)
            slot_stack_[top.first_slot + (top.target - top.first)] = slot;
    }

    bool scalar(Value&& v) { return scalar(std::move(v), last_offset()); }
    bool scalar(Value&& v, std::size_t end) {
        place(std::move(v), Slot{end, 0});
        return true;
    }

    bool open(bool object) {
        if (frames_.size() >= static_cast<std::size_t>(kMaxDepth - 1)) {
            auto at = position_in(text_, last_offset());
            error = Error{
                fmt::format("recursion limit exceeded at line {} column {}", at.line, at.column)};
            return false;
        }
        Frame& frame = frames_.emplace_back();
        frame.object = object;
        frame.first = object ? members_.size() : elements_.size();
        frame.first_slot = slot_stack_.size();
        return true;
    }

    // Moves the children's slots into the document; returns the container's own slot.
    Slot close_slots(std::size_t first_slot) {
        Slot slot{last_offset(), out_.slots.size()};
        if (track_) {
            out_.slots.insert(out_.slots.end(),
                              slot_stack_.begin() + static_cast<std::ptrdiff_t>(first_slot),
                              slot_stack_.end());
            slot_stack_.resize(first_slot);
        }
        return slot;
    }

    bool close_array() {
        Frame& top = frames_.back();
        Value array(Value::value_t::array);
        auto& elements = array.get_ref<Value::array_t&>();
        elements.reserve(elements_.size() - top.first);
        for (auto it = elements_.begin() + static_cast<std::ptrdiff_t>(top.first);
             it != elements_.end(); ++it)
            elements.push_back(std::move(*it));
        elements_.resize(top.first);
        Slot slot = close_slots(top.first_slot);
        frames_.pop_back();
        place(std::move(array), slot);
        return true;
    }

    bool close_object() {
        Frame& top = frames_.back();
        Value object(Value::value_t::object);
        auto& members = static_cast<ObjectVector&>(object.get_ref<Value::object_t&>());
        members.reserve(members_.size() - top.first);
        for (auto it = members_.begin() + static_cast<std::ptrdiff_t>(top.first);
             it != members_.end(); ++it)
            members.emplace_back(std::move(it->first), std::move(it->second));
        members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(top.first), members_.end());
        Slot slot = close_slots(top.first_slot);
        if (track_ && !top.repeats.duplicates.empty()) {
            top.repeats.children = slot.children;
            std::sort(top.repeats.shadowed.begin(), top.repeats.shadowed.end(),
                      [](const auto& a, const auto& b) { return a.member_index < b.member_index; });
            out_.repeats.push_back(std::move(top.repeats));
        }
        frames_.pop_back();
        place(std::move(object), slot);
        return true;
    }

    std::string_view text_;
    const Cursor& cursor_;
    detail::DocumentData& out_;
    bool track_;
    bool keep_numbers_;
    std::vector<Frame> frames_;
    std::vector<Value> elements_;
    std::vector<Member> members_;
    std::vector<Slot> slot_stack_;
};

// The lexer saw the stand-in for a NUL: name the NUL in "last read" as the lexer would.
std::string name_the_nul(std::string message) {
    constexpr std::string_view stand_in = "<U+0001>";
    auto at = message.rfind(stand_in);
    if (at != std::string::npos)
        message.replace(at, stand_in.size(), "<U+0000>");
    return message;
}

// nlohmann's parser, which names the fault of a text that is not JSON.
Result<void> read_with_lexer(std::string_view text, detail::DocumentData& data, Reading reading) {
    std::optional<Error> failure;
    Cursor cursor{text.data(), text.data(), text.data() + text.size()};
    Builder builder(text, cursor, data, reading);
    try {
        Parser parser(TextInput(&cursor), nullptr, true, false);
        bool ok = parser.sax_parse(&builder, true);
        if (!ok || builder.error)
            failure = builder.error ? *builder.error : Error{"parse error"};
    } catch (const std::exception& ex) {
        failure = Error{strip_exception_id(ex.what())};
    }
    if (failure) {
        if (cursor.nul_outside_string)
            failure->message = name_the_nul(std::move(failure->message));
        return std::unexpected(std::move(*failure));
    }
    return {};
}

Result<void> parse_into(std::string_view text, detail::DocumentData& data, Reading reading,
                        detail::ReadMode mode = detail::ReadMode::fast_first) {
    bool read = false;
    if (mode == detail::ReadMode::fast_first) {
        try {
            Cursor cursor{text.data(), text.data(), text.data() + text.size()};
            Builder builder(text, cursor, data, reading);
            read = EventReader<Builder>(text, builder, &cursor.current).read();
        } catch (const std::exception& ex) {
            return std::unexpected(Error{strip_exception_id(ex.what())});
        }
        // Read again from the start, so that the lexer's own message names the fault.
        if (!read)
            data = detail::DocumentData{};
    }
    if (!read) {
        if (auto status = read_with_lexer(text, data, reading); !status)
            return status;
    }
    if (reading.track_positions) {
        for (const char *p = text.data(), *end = p + text.size();
             (p = static_cast<const char*>(
                  std::memchr(p, '\n', static_cast<std::size_t>(end - p))));)
            data.line_starts.push_back(static_cast<std::size_t>(++p - text.data()));
    }
    return {};
}

}  // namespace

std::string detail::strip_exception_id(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        auto close = what.find("] ");
        if (close != std::string_view::npos)
            what.remove_prefix(close + 2);
    }
    return std::string(what);
}

Result<Value> parse(std::string_view text) {
    detail::DocumentData data;
    if (auto status = parse_into(text, data, Reading{}); !status)
        return std::unexpected(status.error());
    return std::move(data.value);
}

Result<Value> detail::parse_keeping_numbers(std::string_view text, ReadMode mode) {
    detail::DocumentData data;
    if (auto status = parse_into(text, data, Reading{.keep_numbers = true}, mode); !status)
        return std::unexpected(status.error());
    return std::move(data.value);
}

Result<Value> parse_keeping_numbers(std::string_view text) {
    return detail::parse_keeping_numbers(text, detail::ReadMode::fast_first);
}

Result<Document> detail::parse_document(std::string_view text, ReadMode mode) {
    Document document;
    if (auto status = parse_into(text, *document.data_, Reading{.track_positions = true}, mode);
        !status)
        return std::unexpected(status.error());
    return document;
}

Result<Document> parse_document(std::string_view text) {
    return detail::parse_document(text, detail::ReadMode::fast_first);
}

}  // namespace tamsel::json
