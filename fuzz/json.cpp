// JSON reading and both writers: whatever parses must write, read back to the same value,
// and agree with the position-keeping reader; every node's position must be in the text.
// The reader of its own and nlohmann's parser alone must give the same result, and the reader
// of its own the same events whether the text is there whole or arrives in pieces.
#include <string>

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
