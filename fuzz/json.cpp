// JSON reading and both writers: whatever parses must write, read back to the same value,
// and agree with the position-keeping reader; every node's position must be in the text.
// The reader of its own and nlohmann's parser alone must give the same result, and the reader
// of its own the same events whether the text is there whole or arrives in pieces. Read
// keeping numbers, a text reads as parse() reads it, by both readers alike, and is written
// back with every number as it was read.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/json.h"
#include "tests/support/json_events.h"

namespace json = tamsel::json;
using tamsel::fuzz::fail;

namespace {

void walk(const json::Node& node, std::size_t text_size, int depth) {
    json::Position end = node.end();
    if (end.line == 0 || end.column == 0 || end.column > text_size)
        fail("position outside the text");
    if (depth > json::kMaxDepth)
        fail("nesting deeper than the limit");
    for (const auto& duplicate : node.duplicates())
        if (duplicate.member_index >= node.size())
            fail("duplicate names no member");
    for (std::size_t i = 0; i < node.size(); ++i) {
        if (node.value().is_object()) {
            (void)node.key(i);
            walk(node.first_occurrence(i), text_size, depth + 1);
        }
        walk(node.child(i), text_size, depth + 1);
    }
}

void same_reading(const json::Node& a, const json::Node& b) {
    if (a.value() != b.value() || a.end() != b.end())
        fail("the two readers give different values or positions");
    auto a_repeats = a.duplicates();
    auto b_repeats = b.duplicates();
    if (a_repeats.size() != b_repeats.size())
        fail("the two readers find different repeated keys");
    for (std::size_t i = 0; i < a_repeats.size(); ++i)
        if (a_repeats[i].member_index != b_repeats[i].member_index ||
            a_repeats[i].key_end != b_repeats[i].key_end)
            fail("the two readers find different repeated keys");
    for (std::size_t i = 0; i < a.size(); ++i) {
        same_reading(a.child(i), b.child(i));
        if (a.value().is_object())
            same_reading(a.first_occurrence(i), b.first_occurrence(i));
    }
}

bool has_repeated_keys(const json::Node& node) {
    if (!node.duplicates().empty())
        return true;
    for (std::size_t i = 0; i < node.size(); ++i)
        if (has_repeated_keys(node.child(i)))
            return true;
    return false;
}

// The numbers of JSON text in document order, as they are spelt.
std::vector<std::string_view> number_texts(std::string_view text) {
    auto number_byte = [](char c) {
        return std::string_view("0123456789+-.eE").find(c) != std::string_view::npos;
    };
    std::vector<std::string_view> numbers;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t start = i;
            while (i + 1 < text.size() && number_byte(text[i + 1]))
                ++i;
            numbers.push_back(text.substr(start, i + 1 - start));
        }
    }
    return numbers;
}

// Reading with numbers kept agrees with parse() (`value`) and with itself by either reader;
// writing keeps every number's text and writes ordinary values as compact() does.
void check_keeping_numbers(std::string_view text, const json::Result<json::Value>& value,
                           const json::Result<json::Document>& document) {
    auto kept = json::parse_keeping_numbers(text);
    auto kept_by_lexer =
        json::detail::parse_keeping_numbers(text, json::detail::ReadMode::lexer_only);
    if (kept.has_value() != value.has_value() || kept_by_lexer.has_value() != value.has_value())
        fail("reading with numbers kept accepts other texts than parse");
    if (!value) {
        if (kept.error().message != value.error().message ||
            kept_by_lexer.error().message != value.error().message)
            fail("reading with numbers kept gives other messages than parse");
        return;
    }
    if (*kept != *kept_by_lexer)
        fail("the two readers keep different numbers");
    auto plain = json::compact(*value);
    auto ordinary = json::compact_keeping_numbers(*value);
    if (plain.has_value() != ordinary.has_value() || (plain && *plain != *ordinary) ||
        (!plain && plain.error().message != ordinary.error().message))
        fail("an ordinary value is written otherwise than compact() writes it");
    auto written = json::compact_keeping_numbers(*kept);
    if (written.has_value() != plain.has_value())
        fail("a value read with numbers kept cannot be written where compact() can");
    if (!written)
        return;
    auto again = json::parse(*written);
    if (!again || *again != *value)
        fail("the written text does not read back to the value parse() reads");
    auto kept_again = json::parse_keeping_numbers(*written);
    if (!kept_again)
        fail("a written text does not read again with numbers kept");
    auto rewritten = json::compact_keeping_numbers(*kept_again);
    if (!rewritten || *rewritten != *written)
        fail("writing back a written text changes it");
    if (!has_repeated_keys(document->root()) && number_texts(*written) != number_texts(text))
        fail("a number is not written as it was read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = tamsel::fuzz::as_text(data, size);
    // Pieces of 1 to 16 bytes, the size taken from the text's length.
    if (tamsel::testing::read_json_events(text, std::nullopt) !=
        tamsel::testing::read_json_events(text, 1 + size % 16))
        fail("reading the text as it arrives gives other events than reading it whole");
    auto value = json::parse(text);
    auto document = json::parse_document(text);
    auto by_lexer = json::detail::parse_document(text, json::detail::ReadMode::lexer_only);
    if (value.has_value() != document.has_value() || by_lexer.has_value() != document.has_value())
        fail("parse, parse_document and the lexer alone disagree");
    check_keeping_numbers(text, value, document);
    if (!value) {
        if (value.error().message != document.error().message ||
            by_lexer.error().message != document.error().message)
            fail("parse, parse_document and the lexer alone give different messages");
        if (value.error().message.find(" at line ") == std::string::npos)
            fail("a reading error without a position: " + value.error().message);
        return 0;
    }
    if (document->root().value() != *value)
        fail("parse and parse_document read different values");
    walk(document->root(), size, 0);
    same_reading(document->root(), by_lexer->root());

    auto compact = json::compact(*value);
    auto pretty = json::pretty(*value);
    if (compact.has_value() != pretty.has_value())
        fail("one writer failed where the other did not");
    if (!compact)
        fail("a value read from text cannot be written: " + compact.error().message);
    for (const std::string* written : {&*compact, &*pretty}) {
        auto again = json::parse(*written);
        if (!again)
            fail("written text does not read back: " + again.error().message);
        auto rewritten = json::compact(*again);
        if (!rewritten || *rewritten != *compact)
            fail("written text does not read back to the same value");
    }
    return 0;
}
