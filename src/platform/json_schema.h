#pragma once
// A record's fields stated once, in one table that both the general decoder (decode_fields,
// from a Node) and the direct reader (json_record_reader.h, from the events of the text)
// follow, so that neither can know of a field the other does not.
//
// A record declares its table with a function found by argument-dependent lookup:
//
//   constexpr auto schema(json::Type<VersionDownload>) {
//       using R = VersionDownload;
//       return json::record("VersionDownload", json::member("sha1", &R::sha1),
//                           json::member("size", &R::size), json::member("url", &R::url));
//   }
//   json::Result<void> decode(const json::Node& node, VersionDownload& out) {
//       return json::decode_fields(node, out);
//   }
//
// Fields are read in declared order from an array, by name from an object (decode_record).

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/json.h"

namespace tamsel::json {

// Names a record type to its schema() function.
template <class Record>
struct Type {};

// A member of the record, decoded by decode(node, member).
template <class Record, class T>
struct MemberField {
    using record_type = Record;
    std::string_view name;
    T Record::*member;
};

template <class Record, class T>
constexpr MemberField<Record, T> member(std::string_view name, T Record::*target) {
    return {name, target};
}

// A string that `read` takes into the record, or refuses. A value of another type is
// "invalid type: ..., expected <expected_type>"; a refused string "invalid value: ...,
// expected <expected_value>".
template <class Record>
struct TextField {
    using record_type = Record;
    std::string_view name;
    bool (*read)(std::string& text, Record& out);
    std::string_view expected_type;
    std::string_view expected_value;
};

template <class Record>
constexpr TextField<Record> text(std::string_view name, bool (*read)(std::string&, Record&),
                                 std::string_view expected_type, std::string_view expected_value) {
    return {name, read, expected_type, expected_value};
}

// A member that an object may leave out or hold null: then it is not a field of that object
// (not even for duplicates) and the member is reset. Anything else is decoded as a field.
template <class Record, class T>
struct OptionalField {
    using record_type = Record;
    std::string_view name;
    std::optional<T> Record::*member;
};

template <class Record, class T>
constexpr OptionalField<Record, T> optional_member(std::string_view name,
                                                   std::optional<T> Record::*target) {
    return {name, target};
}

// A record's name ("struct <name>" in messages) and its fields in declared order.
template <class Record, class... Fields>
struct Schema {
    std::string_view name;
    std::tuple<Fields...> fields;
};

template <class First, class... Fields>
constexpr auto record(std::string_view name, First first, Fields... fields) {
    using Record = typename First::record_type;
    static_assert((std::is_same_v<typename Fields::record_type, Record> && ...),
                  "every field belongs to the same record");
    return Schema<Record, First, Fields...>{name, {first, fields...}};
}

// A record with a schema() function.
template <class Record>
concept Described = requires {
    schema(Type<Record>{});
};

namespace detail {

template <class T>
struct IsOptionalField : std::false_type {};
template <class Record, class T>
struct IsOptionalField<OptionalField<Record, T>> : std::true_type {};

template <class T>
struct IsTextField : std::false_type {};
template <class Record>
struct IsTextField<TextField<Record>> : std::true_type {};

template <class Record>
inline constexpr auto schema_of = schema(Type<Record>{});

template <class Record, std::size_t I>
inline constexpr auto field_of = std::get<I>(schema_of<Record>.fields);

template <class Record>
inline constexpr std::size_t field_count = std::tuple_size_v<decltype(schema_of<Record>.fields)>;

template <class Record, std::size_t I>
Result<void> decode_field(const Node& node, void* target) {
    constexpr auto f = field_of<Record, I>;
    Record& out = *static_cast<Record*>(target);
    using Kind = std::remove_const_t<decltype(f)>;
    if constexpr (IsTextField<Kind>::value) {
        if (!node.value().is_string())
            return std::unexpected(node.invalid_type(f.expected_type));
        std::string text = node.value().template get_ref<const std::string&>();
        if (!f.read(text, out))
            return std::unexpected(node.invalid_value(f.expected_value));
        return {};
    } else if constexpr (IsOptionalField<Kind>::value) {
        return decode(node, *(out.*f.member));  // emplaced by decode_fields
    } else {
        return decode(node, out.*f.member);
    }
}

// Whether an optional field counts in this node: unless an object lacks it or holds null.
template <class Record, std::size_t I>
bool present(const Node& node, Record& out) {
    constexpr auto f = field_of<Record, I>;
    if constexpr (IsOptionalField<std::remove_const_t<decltype(f)>>::value) {
        const Value& value = node.value();
        if (value.is_object()) {
            auto found = value.find(f.name);
            if (found == value.end() || found->is_null()) {
                (out.*f.member).reset();
                return false;
            }
        }
        (out.*f.member).emplace();
    }
    return true;
}

}  // namespace detail

// The general decoder of a record with a schema.
template <Described Record>
Result<void> decode_fields(const Node& node, Record& out) {
    constexpr std::size_t count = detail::field_count<Record>;
    std::array<Field, count> fields{};
    std::size_t used = 0;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((detail::present<Record, I>(node, out)
              ? void(fields[used++] = Field{detail::field_of<Record, I>.name, &out,
                                            &detail::decode_field<Record, I>})
              : void()),
         ...);
    }
    (std::make_index_sequence<count>{});
    return decode_record(node, detail::schema_of<Record>.name,
                         std::span<const Field>(fields.data(), used));
}

}  // namespace tamsel::json
