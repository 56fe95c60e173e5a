#pragma once
// Records read straight from the events of their text (EventReader), without a document in
// between, following the same schemas as the general decoder (json_schema.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json_reader.h"
#include "platform/json_schema.h"

namespace tamsel::json {
namespace detail {

struct ReaderTable;

// One field as the direct reader takes it.
struct ReaderField {
    enum class Kind { text, record, records };
    std::string_view name;
    Kind kind;
    // text: takes the string into the record, or refuses it.
    bool (*take)(void* record, std::string& text);
    // record: the member record; records: a new last element of the member vector.
    void* (*nested)(void* record);
    const ReaderTable* table;  // of the member record or of the elements
};

struct ReaderTable {
    std::span<const ReaderField> fields;
    // The index of the field named `key`, or fields.size(): compares with each name as a
    // constant, which the compiler does without a call.
    std::size_t (*find)(std::string_view key);
};

template <class T>
inline constexpr bool kUnreadable = false;

template <class T>
struct VectorElement {
    using type = void;
};
template <class T>
struct VectorElement<std::vector<T>> {
    using type = T;
};

template <class Record>
struct ReaderTableOf;

template <class Record, std::size_t I>
constexpr ReaderField reader_field() {
    constexpr auto f = field_of<Record, I>;
    using Kind = std::remove_const_t<decltype(f)>;
    if constexpr (IsTextField<Kind>::value) {
        return {f.name, ReaderField::Kind::text,
                [](void* record, std::string& text) {
                    return field_of<Record, I>.read(text, *static_cast<Record*>(record));
                },
                nullptr, nullptr};
    } else if constexpr (IsOptionalField<Kind>::value) {
        static_assert(kUnreadable<Kind>, "the direct reader takes no optional fields");
    } else {
        using T = std::remove_reference_t<decltype(std::declval<Record&>().*f.member)>;
        using Element = typename VectorElement<T>::type;
        if constexpr (std::is_same_v<T, std::string>) {
            return {f.name, ReaderField::Kind::text,
                    [](void* record, std::string& text) {
                        static_cast<Record*>(record)->*field_of<Record, I>.member = std::move(text);
                        return true;
                    },
                    nullptr, nullptr};
        } else if constexpr (Described<T>) {
            return {f.name, ReaderField::Kind::record, nullptr,
                    [](void* record) -> void* {
                        return &(static_cast<Record*>(record)->*field_of<Record, I>.member);
                    },
                    &ReaderTableOf<T>::table};
        } else if constexpr (Described<Element>) {
            return {f.name, ReaderField::Kind::records, nullptr,
                    [](void* record) -> void* {
                        return &(static_cast<Record*>(record)->*field_of<Record, I>.member)
                                    .emplace_back();
                    },
                    &ReaderTableOf<Element>::table};
        } else {
            static_assert(kUnreadable<T>,
                          "the direct reader takes strings, text fields, records and vectors of "
                          "records only");
        }
    }
}

template <class Record>
struct ReaderTableOf {
    static constexpr std::size_t count = field_count<Record>;
    static_assert(count <= 64, "the reader keeps the fields seen in 64 bits");
    static constexpr auto fields = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<ReaderField, count>{reader_field<Record, I>()...};
    }
    (std::make_index_sequence<count>{});
    static constexpr ReaderTable table{
        fields, [](std::string_view key) {
            std::size_t found = count;
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                (void)((key == field_of<Record, I>.name && (found = I, true)) || ...);
            }
            (std::make_index_sequence<count>{});
            return found;
        }};
};

// Takes the reader's events into the root record and refuses (so that the general decoder
// reads the text) whatever that decoder would not take as it is: a value of another type, a
// record as an array, a field twice or missing. Members that are no field are read past.
class RecordHandler {
  public:
    RecordHandler(const ReaderTable& root, void* record) : root_table_(&root), root_(record) {
        frames_.reserve(8);
    }

    bool complete = false;

    bool null() { return other_scalar(); }
    bool boolean(bool) { return other_scalar(); }
    bool number_integer(std::int64_t) { return other_scalar(); }
    bool number_unsigned(std::uint64_t) { return other_scalar(); }
    bool number_float(double, const std::string&) { return other_scalar(); }
    bool binary(Value::binary_t&) { return false; }

    bool string(std::string& text) {
        if (skipping_)
            return skipped_scalar();
        if (pending_ == nullptr || pending_->kind != ReaderField::Kind::text)
            return false;
        const ReaderField* field = std::exchange(pending_, nullptr);
        return field->take(frames_.back().record, text);
    }

    bool key(std::string& name) {
        if (skipping_)
            return true;
        Frame& top = frames_.back();
        std::size_t i = top.table->find(name);
        if (i == top.table->fields.size()) {
            skipping_ = true;
            skip_depth_ = 0;
            return true;
        }
        std::uint64_t bit = std::uint64_t{1} << i;
        if (top.seen & bit)
            return false;
        top.seen |= bit;
        pending_ = &top.table->fields[i];
        return true;
    }

    bool start_object(std::size_t) {
        if (!deeper())
            return false;
        if (skipping_)
            return ++skip_depth_, true;
        if (frames_.empty()) {
            if (complete)
                return false;
            frames_.push_back({root_table_, root_, nullptr, 0});
            return true;
        }
        if (pending_ != nullptr && pending_->kind == ReaderField::Kind::record) {
            const ReaderField* field = std::exchange(pending_, nullptr);
            frames_.push_back({field->table, field->nested(frames_.back().record), nullptr, 0});
            return true;
        }
        if (const ReaderField* array = frames_.back().array; array != nullptr) {
            frames_.push_back({array->table, array->nested(frames_.back().record), nullptr, 0});
            return true;
        }
        return false;
    }

    bool start_array(std::size_t) {
        if (!deeper())
            return false;
        if (skipping_)
            return ++skip_depth_, true;
        if (pending_ == nullptr || pending_->kind != ReaderField::Kind::records)
            return false;
        const ReaderField* field = std::exchange(pending_, nullptr);
        frames_.push_back({field->table, frames_.back().record, field, 0});
        return true;
    }

    bool end_object() {
        --depth_;
        if (skipping_)
            return skipped_close();
        const Frame& top = frames_.back();
        std::size_t count = top.table->fields.size();
        if (top.seen != (count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1))
            return false;
        frames_.pop_back();
        complete = frames_.empty();
        return true;
    }

    bool end_array() {
        --depth_;
        if (skipping_)
            return skipped_close();
        frames_.pop_back();
        return true;
    }

  private:
    // A record being read, or an array of records (`array` names its field; `record` is the
    // record holding it and `table` that of the elements).
    struct Frame {
        const ReaderTable* table;
        void* record;
        const ReaderField* array;
        std::uint64_t seen;
    };

    // The value of a member that is not a field, whatever it holds, is read past.
    bool skipped_scalar() {
        if (skip_depth_ == 0)
            skipping_ = false;
        return true;
    }
    bool skipped_close() {
        if (--skip_depth_ == 0)
            skipping_ = false;
        return true;
    }
    bool other_scalar() { return skipping_ && skipped_scalar(); }

    // The general reader refuses nesting as deep as its limit, skipped values included.
    bool deeper() {
        if (depth_ >= static_cast<std::size_t>(kMaxDepth - 1))
            return false;
        ++depth_;
        return true;
    }

    const ReaderTable* root_table_;
    void* root_;
    std::vector<Frame> frames_;
    const ReaderField* pending_ = nullptr;  // the field whose value comes next
    std::size_t depth_ = 0;
    bool skipping_ = false;
    std::size_t skip_depth_ = 0;
};

}  // namespace detail

// Reads `out` (as constructed, its vectors perhaps reserved) straight from `text`: true when
// the text is one object that the general decoder would read alike; false for anything else
// (a fault, a field repeated, missing or of another type, a record given as an array), whose
// text the general decoder must then read and judge. Its fields may be strings, text fields,
// records and vectors of records of the same kinds; a record with any other field does not
// compile here.
template <Described Record>
bool read_record(std::string_view text, Record& out) {
    detail::RecordHandler handler(detail::ReaderTableOf<Record>::table, &out);
    return EventReader<detail::RecordHandler>(text, handler).read() && handler.complete;
}

// The same from a text that arrives from `source` (see EventReader); `first` is what has
// arrived so far.
template <Described Record, class Source>
bool read_record(Source& source, std::string_view first, Record& out) {
    detail::RecordHandler handler(detail::ReaderTableOf<Record>::table, &out);
    return EventReader<detail::RecordHandler, Source>(source, first, handler).read() &&
           handler.complete;
}

}  // namespace tamsel::json
