/*
 * Checks that one schema table gives the same record through the general decoder and through the
 * direct reader. Entry, Group and Spares are sample records, each with a schema() and a decode()
 * that argument-dependent lookup finds by the record's type. The decoder tests compare each
 * outcome, a record or an error message, with a literal one. The reader test then runs read_record
 * on whole and on arriving text and holds what it accepts against decode_text.
 */
#include "platform/json_schema.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "platform/json_record_reader.h"
#include "support/json_events.h"

namespace tamsel::json {
namespace {

// A string field and a text field that keeps its string without the leading "t".
struct Entry {
    std::string name;
    std::string stamp;

    friend bool operator==(const Entry&, const Entry&) = default;
};

// Returns false before touching `out`, which decode_field reports as "invalid value" and the
// direct reader as a refused read. "t1" stores "1", and "t" alone stores an empty string.
bool read_stamp(std::string& text, Entry& out) {
    if (!text.starts_with('t'))
        return false;
    out.stamp = text.substr(1);
    return true;
}

// The declared order is also the order in an array: ["a","t1"] gives name "a" and stamp "1".
constexpr auto schema(Type<Entry>) {
    return record("Entry", member("name", &Entry::name),
                  text("stamp", &read_stamp, "a stamp", "a stamp starting with t"));
}

Result<void> decode(const Node& node, Entry& out) {
    return decode_fields(node, out);
}

void PrintTo(const Entry& entry, std::ostream* out) {
    *out << "{" << entry.name << ", " << entry.stamp << "}";
}

// Every kind the direct reader takes: a record, records and a string.
struct Group {
    Entry head;
    std::vector<Entry> entries;
    std::string label;

    friend bool operator==(const Group&, const Group&) = default;
};

// The member types choose the kind in reader_field: head becomes a record, entries records, and
// label, a std::string, a text. The table for Group points to that of Entry for the first two.
constexpr auto schema(Type<Group>) {
    return record("Group", member("head", &Group::head), member("entries", &Group::entries),
                  member("label", &Group::label));
}

Result<void> decode(const Node& node, Group& out) {
    return decode_fields(node, out);
}

void PrintTo(const Group& group, std::ostream* out) {
    *out << ::testing::PrintToString(group.head) << ::testing::PrintToString(group.entries)
         << group.label;
}

// For the general decoder only: reader_field stops compilation for an optional field and for an
// integer member, so read_record cannot be used with this type.
struct Spares {
    Entry entry;
    std::optional<Entry> spare;
    std::uint32_t count = 0;

    friend bool operator==(const Spares&, const Spares&) = default;
};

constexpr auto schema(Type<Spares>) {
    return record("Spares", member("entry", &Spares::entry),
                  optional_member("spare", &Spares::spare), member("count", &Spares::count));
}

Result<void> decode(const Node& node, Spares& out) {
    return decode_fields(node, out);
}

void PrintTo(const Spares& spares, std::ostream* out) {
    *out << ::testing::PrintToString(spares.entry) << ::testing::PrintToString(spares.spare)
         << spares.count;
}

// Holding both outcomes in one type lets a single EXPECT_EQ cover success and failure, as variants
// holding different alternatives compare unequal.
template <class T>
using Outcome = std::variant<T, std::string>;  // the record or the error message

template <class T>
Outcome<T> decoded(std::string_view text) {
    auto result = decode_text<T>(text);
    if (!result)
        return result.error().message;
    return *result;
}

TEST(JsonSchema, DecodesTheFieldsOfTheTable) {
    struct Case {
        std::string text;
        Outcome<Entry> expected;
    };
    // Columns count from 1 and name the last byte of what is at fault. In the fourth case the 5
    // stands at column 21; a missing field is placed at the closing brace, column 12, and a
    // repeated one at the closing quote of the second key, column 18.
    const std::vector<Case> cases = {
        {R"({"name":"a","stamp":"t1"})", Entry{"a", "1"}},
        {R"({"stamp":"t1","x":[],"name":"a"})", Entry{"a", "1"}},
        {R"(["a","t1"])", Entry{"a", "1"}},
        {R"({"name":"a","stamp":5})",
         "invalid type: number 5, expected a stamp at line 1 column 21"},
        {R"({"name":"a","stamp":"x"})",
         R"(invalid value: string "x", expected a stamp starting with t at line 1 column 23)"},
        {R"({"name":"a"})", "missing field `stamp` at line 1 column 12"},
        {R"({"name":"a","name":"b","stamp":"t"})", "duplicate field `name` at line 1 column 18"},
        {R"(["a"])", "invalid length 1, expected struct Entry with 2 elements at line 1 column 5"},
        {"null", "invalid type: null, expected struct Entry at line 1 column 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decoded<Entry>(c.text), c.expected);
    }
}

// An optional field that an object leaves out or holds null is no field of it: not missing,
// and not repeated either. Present, it is a field like any other, its first value read first.
TEST(JsonSchema, OptionalFieldsCountOnlyWhenPresent) {
    const std::string entry = R"({"name":"a","stamp":"t1"})";
    const std::string spare = R"({"name":"b","stamp":"t2"})";
    const Spares without{{"a", "1"}, std::nullopt, 3};
    const Spares with{{"a", "1"}, Entry{"b", "2"}, 3};
    struct Case {
        std::string text;
        Outcome<Spares> expected;
    };
    // Whether the field is present is decided by the last value of a repeated key, but decoding
    // starts from the first. So an object followed by null counts as absent, while null followed
    // by an object is present and fails on that first null, which ends at column 23. In an array
    // null is not skipped, since present() looks for it in objects only.
    const std::vector<Case> cases = {
        {R"({"count":3,"entry":)" + entry + "}", without},
        {R"({"count":3,"spare":null,"entry":)" + entry + "}", without},
        {R"({"count":3,"spare":)" + spare + R"(,"entry":)" + entry + "}", with},
        {R"({"count":3,"spare":)" + spare + R"(,"spare":null,"entry":)" + entry + "}", without},
        {R"({"count":3,"spare":null,"spare":)" + spare + R"(,"entry":)" + entry + "}",
         "invalid type: null, expected struct Entry at line 1 column 23"},
        {R"({"count":3,"spare":{"name":"b"},"entry":)" + entry + "}",
         "missing field `stamp` at line 1 column 31"},
        {"[" + entry + "," + spare + ",3]", with},
        {"[" + entry + ",null,3]", "invalid type: null, expected struct Entry at line 1 column 31"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decoded<Spares>(c.text), c.expected);
    }
}

// The direct reader gives what the general decoder gives from the same table, or leaves the
// text to it; read whole or as it arrives.
TEST(JsonRecordReader, ReadsWhatTheGeneralDecoderReads) {
    const std::string full =
        R"({"head":{"name":"h","stamp":"t0"},"entries":[{"name":"a","stamp":"t1"},)"
        R"({"stamp":"t2","name":"b"}],"label":"l"})";
    const Group expected{{"h", "0"}, {{"a", "1"}, {"b", "2"}}, "l"};
    // Replaces the first occurrence only. `from` must occur in `full`: otherwise find() gives npos
    // and replace() throws.
    auto with = [&](std::string_view from, std::string_view to) {
        std::string text = full;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        std::string name;
        std::string text;
        // False means only that read_record declines. The general decoder may still accept the
        // text, as it does a record written as an array.
        bool read_directly;
    };
    // The repeated and missing fields are caught by the bits in Frame::seen. Group has three
    // fields, so its closing brace needs the value 7; without label it is 3 and the read is
    // refused.
    const std::vector<Case> cases = {
        {"every field", full, true},
        {"no entries", with(R"([{"name":"a","stamp":"t1"},{"stamp":"t2","name":"b"}])", "[]"),
         true},
        {"unknown members of every kind",
         with(R"("label")", R"("x":[1,{"y":[null,true,-2.5e3]}],"z":{},"x":"again","label")"),
         true},
        {"a member named like a field but longer",
         with(R"("label":"l")", R"("label":"l","label2":"m")"), true},
        {"a field twice", with(R"("label":"l")", R"("label":"l","label":"m")"), false},
        {"a field of an element twice", with(R"("name":"a")", R"("name":"a","name":"a")"), false},
        {"a field missing", with(R"(,"label":"l")", ""), false},
        {"a field of an element missing", with(R"("name":"a",)", ""), false},
        {"a text field refused", with(R"("t1")", R"("x1")"), false},
        {"a string of another type", with(R"("l")", "5"), false},
        {"a record null", with(R"({"name":"h","stamp":"t0"})", "null"), false},
        {"a record as an array", with(R"({"name":"h","stamp":"t0"})", R"(["h","t0"])"), false},
        {"an element as an array", with(R"({"name":"a","stamp":"t1"})", R"(["a","t1"])"), false},
        {"records as an object", with(R"("entries":[)", R"("entries":{"k":)"), false},
        {"the root as an array", R"([{"name":"h","stamp":"t0"},[],"l"])", false},
        {"trailing text", full + " x", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new record for each read, because a refused read may already have filled some members
        // and added elements.
        Group whole;
        bool read = read_record(c.text, whole);
        EXPECT_EQ(read, c.read_directly);
        tamsel::testing::ArrivingJsonText source{c.text, 1};
        Group arriving;
        // The first piece is empty, so the reader has to fetch even the first byte from the
        // source. Both ways of reading must give the same verdict.
        EXPECT_EQ(read_record(source, std::string_view(c.text).substr(0, 0), arriving), read);
        // The records are compared only after an accepted read; a refused one promises nothing
        // about its contents.
        if (read) {
            EXPECT_EQ(decoded<Group>(c.text), Outcome<Group>(whole));
            EXPECT_EQ(arriving, whole);
        }
    }
    Group group;
    // The loop compares the readers only with each other. This ties them to literal contents, so
    // that a mistake they share would show.
    ASSERT_TRUE(read_record(full, group));
    EXPECT_EQ(group, expected);
}

}  // namespace
}  // namespace tamsel::json
