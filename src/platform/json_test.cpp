/*
 * Tests reading, writing and decoding JSON, both against literal results and by comparing the
 * reader of its own with nlohmann's parser. Download and Listing are sample records that
 * decode_text fills through their decode() overloads. reader_texts() is a corpus shared by three
 * tests: the comparison of the two readers, the reading of arriving text and the reading that
 * keeps number texts, so a text added there is checked in all three. Error messages are mostly
 * compared whole, position included, so a change of wording or of column counting shows up here.
 */
#include "platform/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/json_events.h"

namespace tamsel::json {
namespace {

struct Download {
    std::string sha1;
    // The width of this type sets the accepted range: 4294967295 is taken, while 4294967296 and -1
    // are "invalid value" errors.
    std::uint32_t size = 0;
    std::string url;
};

// The order of the list is the order of the elements when the record comes as an array: ["t", 0,
// "v"] fills sha1, size and url. Each field refers to a member of `out`, which is filled in place.
Result<void> decode(const Node& node, Download& out) {
    return decode_record(node, "Download",
                         {field("sha1", out.sha1), field("size", out.size), field("url", out.url)});
}

struct Listing {
    std::string id;
    bool flag = false;
    std::vector<Download> downloads;
};

// The elements of downloads go through the decode() for Download above, so that overload has to be
// declared for this record to decode.
Result<void> decode(const Node& node, Listing& out) {
    return decode_record(
        node, "Listing",
        {field("id", out.id), field("flag", out.flag), field("downloads", out.downloads)});
}

// nested(2) is "[[]]". The n-th opening bracket stands at column n, which is why the limit error
// for 128 levels names column 128.
std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(JsonParse, DuplicateKeysKeepFirstPositionAndLastValue) {
    // The second "a" replaces the value but not the place, so "a" is still written before "b".
    auto value = parse(R"({"a":1,"b":2,"a":{"c":3}})");
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(compact(*value).value(), R"({"a":{"c":3},"b":2})");
}

TEST(JsonParse, RefusesNestingOf128Levels) {
    // 127 levels are the deepest accepted text, and the 128th opening bracket is the one refused.
    EXPECT_TRUE(parse(nested(127)));
    auto deep = parse(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 128");
    // Far past the limit and never closed: this must come back as an ordinary failure, however
    // long the run of brackets.
    EXPECT_FALSE(parse(std::string(100000, '[')));
    // Objects count towards the same limit as arrays. The loop opens 128 of them around the value
    // 1 and the braces are then closed, so depth is the only fault.
    std::string objects;
    for (int i = 0; i < 128; ++i)
        objects += "{\"k\":";
    objects += '1';
    objects.append(128, '}');
    EXPECT_FALSE(parse(objects));
}

TEST(JsonParse, SyntaxErrorsCarryLineAndColumn) {
    // Besides broken syntax, this has a number too large for a double (1e400) and a string byte
    // that is never valid UTF-8.
    const std::vector<std::string> bad = {
        "", "{", "[1,]", "{\"a\":1} x", "{\n  \"a\": tru\n}", "1e400", "\"\xFF\""};
    for (const auto& text : bad) {
        auto value = parse(text);
        ASSERT_FALSE(value) << text;
        // Only the presence of a position is checked here; the exact wording is left to the other
        // tests.
        EXPECT_NE(value.error().message.find(" at line "), std::string::npos)
            << value.error().message;
        // nlohmann's exception texts begin with this prefix, which must not reach the caller.
        EXPECT_FALSE(value.error().message.starts_with("[json.exception")) << value.error().message;
    }
    EXPECT_TRUE(parse("\xEF\xBB\xBF{}"));  // byte order mark
}

// The lexer takes a NUL byte for the end of the input; the reader must not stop there.
TEST(JsonParse, NulBytesAreRefusedOutsideStrings) {
    using namespace std::string_literals;
    // The texts need the s suffix: converting a plain literal to std::string stops at the first
    // NUL, and the bytes after it would never be tested.
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"[]\0 garbage ]]]"s,
         "parse error at line 1, column 3: syntax error while parsing value - invalid literal; "
         "last read: '[]<U+0000>'; expected end of input"},
        {"{\"profiles\":{}}\0{\"x\":1}"s,
         "parse error at line 1, column 16: syntax error while parsing value - invalid literal; "
         "last read: '\"profiles\":{}}<U+0000>'; expected end of input"},
        {"[1,\n\0]"s,
         "parse error at line 2, column 1: syntax error while parsing value - invalid literal; "
         "last read: '1,<U+000A><U+0000>'"},
        {"\0"s,
         "parse error at line 1, column 1: syntax error while parsing value - invalid literal; "
         "last read: '<U+0000>'"},
        {"12\0"s,
         "parse error at line 1, column 3: syntax error while parsing value - invalid literal; "
         "last read: '12<U+0000>'; expected end of input"},
        {"tru\0e"s,
         "parse error at line 1, column 4: syntax error while parsing value - invalid literal; "
         "last read: 'tru<U+0000>'"},
        // Inside a string a NUL must be escaped; an escaped quote does not end the string.
        {"[\"a\\\"\0\"]"s,
         "parse error at line 1, column 6: syntax error while parsing value - invalid string: "
         "control character U+0000 (NUL) must be escaped to \\u0000; last read: "
         "'\"a\\\"<U+0000>'"},
    };
    for (const auto& c : cases) {
        auto value = parse(c.text);
        ASSERT_FALSE(value) << c.message;
        EXPECT_EQ(value.error().message, c.message);
        // parse_document() is held to the same messages as parse(), so that neither entry point
        // accepts what the other refuses.
        auto document = parse_document(c.text);
        ASSERT_FALSE(document) << c.message;
        EXPECT_EQ(document.error().message, c.message);
    }
    // Written as an escape, a NUL is valid. It becomes a string of one zero byte, which differs
    // from an empty string, and is escaped again when written.
    auto escaped = parse(R"(["\u0000"])");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->at(0).get<std::string>(), "\0"s);
    EXPECT_EQ(compact(*escaped).value(), R"(["\u0000"])");
}

// The reader of its own and nlohmann's parser must agree on everything a decoder can see:
// the value, every position, the repeated keys and, for faulty text, the message.
void expect_same_reading(const std::string& text) {
    SCOPED_TRACE(text.size() > 200 ? text.substr(0, 200) + "..." : text);
    // Only the mode differs between the two calls, so any difference in the results comes from the
    // readers.
    auto fast = detail::parse_document(text, detail::ReadMode::fast_first);
    auto lexer = detail::parse_document(text, detail::ReadMode::lexer_only);
    // The streamed message is evaluated only when the verdicts differ. Then exactly one side holds
    // an error, and the condition picks that side.
    ASSERT_EQ(fast.has_value(), lexer.has_value())
        << (fast ? lexer.error().message : fast.error().message);
    // Both sides failed here, so the messages are compared and there is no tree to walk.
    if (!fast) {
        EXPECT_EQ(fast.error().message, lexer.error().message);
        return;
    }
    // A std::function, because the lambda has to call itself by name. A failed ASSERT inside it
    // leaves only the current call: the caller goes on with the next child.
    std::function<void(const Node&, const Node&)> same = [&](const Node& a, const Node& b) {
        // This comes first because equal values have equal sizes, which lets the loop over the
        // children index `b` with the size of `a`.
        ASSERT_EQ(a.value(), b.value());
        ASSERT_EQ(a.end(), b.end()) << a.value().dump();
        auto a_repeats = a.duplicates();
        auto b_repeats = b.duplicates();
        ASSERT_EQ(a_repeats.size(), b_repeats.size());
        // The repeats must agree in order as well as in content, since they are compared index by
        // index.
        for (std::size_t i = 0; i < a_repeats.size(); ++i) {
            EXPECT_EQ(a_repeats[i].member_index, b_repeats[i].member_index);
            EXPECT_EQ(a_repeats[i].key_end, b_repeats[i].key_end);
        }
        // child(i) holds the last value of a repeated key and first_occurrence(i) the first. A
        // decoder reports faults from the first one, so its positions matter as much as those in
        // the final tree.
        for (std::size_t i = 0; i < a.size(); ++i) {
            same(a.child(i), b.child(i));
            if (a.value().is_object())
                same(a.first_occurrence(i), b.first_occurrence(i));
        }
    };
    same(fast->root(), lexer->root());
}

// Texts for the reader of its own: valid ones of every kind and faults of every kind.
std::vector<std::string> reader_texts() {
    using namespace std::string_literals;
    // Entries containing a NUL carry the s suffix, without which they would be cut at that byte.
    // The integers sit on both sides of the 64-bit limits: 18446744073709551615 still fits an
    // unsigned integer, and the next one is read as a floating number. nested(127) and nested(128)
    // stand on either side of the nesting limit.
    return {
        // Values, whitespace and positions.
        "0",
        "-0",
        "7",
        " \t\r\n[ 1 , 2 ]\n ",
        "{}",
        "[]",
        "[{}, [], {\"a\": []}]",
        "true",
        "false",
        "null",
        "{\n  \"a\": 1,\n  \"b\": [true, false, null],\n  \"c\": \"x\"\n}",
        R"({"a":1,"b":2,"a":{"c":3},"a":[4]})",
        R"({"k":{"x":1,"x":2},"k":0})",
        // Numbers at the edges of their types.
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "-9223372036854775809",
        "1.5",
        "-0.0",
        "1e3",
        "1E+3",
        "2.5e-3",
        "1e-400",
        "1e400",
        "-1e400",
        "123456789012345678901234567890",
        "[1.0,2]",
        // Strings: escapes, surrogate pairs, every UTF-8 length and its boundaries.
        R"(["\"\\\/\b\f\n\r\t"])",
        R"(["\u0041\u00e9\u20AC\ud83d\ude00"])",
        R"(["\u0000"])",
        "[\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\""
        "]",
        "[\"\x7F\"]",
        // Faults, whose message must be the lexer's.
        "",
        " ",
        "[",
        "[1,]",
        "{\"a\"}",
        "{\"a\":}",
        "{\"a\":1,}",
        "{a:1}",
        "[01]",
        "[1.]",
        "[.5]",
        "[-]",
        "[1e]",
        "[+1]",
        "tru",
        "nul",
        "[true false]",
        "{} {}",
        "\"abc",
        R"(["\x"])",
        R"(["\u12"])",
        R"(["\ud800"])",
        R"(["\ud800\u0041"])",
        R"(["\udc00"])",
        "[\"\x01\"]",
        "[\"\xC0\x80\"]",
        "[\"\xC2\"]",
        "[\"\xE0\x80\x80\"]",
        "[\"\xED\xA0\x80\"]",
        "[\"\xF4\x90\x80\x80\"]",
        "[\"\xF5\x80\x80\x80\"]",
        "[\"\xFF\"]",
        "[\"\x80\"]",
        "\xEF\xBB\xBF{}",
        "\xEF\xBB{}",
        "[]\0]"s,
        "[\"a\0\"]"s,
        "\0"s,
        nested(127),
        nested(128),
        std::string(300, '['),
    };
}

TEST(JsonParse, OwnReaderAgreesWithTheLexer) {
    using namespace std::string_literals;
    for (const auto& text : reader_texts())
        expect_same_reading(text);
    // Plain string text is read eight bytes at a time: a byte that ends a run must be found
    // wherever it stands in such a block.
    for (std::string stop : {"\"", "\\n", "\x01", "\xC3\xA9", "\x7F"}) {
        // Seventeen offsets move the stop through two whole blocks and one byte further. The nine
        // letters after it leave more than a full block to read past the stop.
        for (std::size_t at = 0; at < 17; ++at) {
            std::string text = "[\"" + std::string(at, 'a') + stop + std::string(9, 'b') + "\"]";
            // A bare quote as the stop ends the string early and makes the text faulty;
            // expect_same_reading then compares the messages instead of the trees.
            expect_same_reading(text);
            // The same stop inside a key, as keys and string values must be scanned alike.
            expect_same_reading("{\"" + std::string(at, 'k') + stop + "\":" + text + "}");
        }
    }
    // Whitespace is skipped eight bytes at a time too: the first byte that is not JSON
    // whitespace (form feed and vertical tab are not) must be found at every place in a block.
    auto whitespace = [](std::size_t count) {
        std::string run;
        // Cycles through the four JSON whitespace characters, so whitespace(5) is space, tab,
        // carriage return, line feed, space. The line feeds also move the line count, which puts
        // the positions under test.
        for (std::size_t i = 0; i < count; ++i)
            run += " \t\r\n"[i % 4];
        return run;
    };
    // Only "1" gives valid texts. The others must fail with the same message from both readers,
    // among them the no-break space (C2 A0) and a bracket that closes the array too early.
    for (std::string stop : {"1"s, "\x0C"s, "\x0B"s, "\x01"s, "\0"s, "\xC2\xA0"s, "]"s}) {
        for (std::size_t at = 0; at < 17; ++at) {
            std::string value = whitespace(at);
            value += stop;
            value += whitespace(9);
            // Inside an array and after a key's colon: two different places where a value is
            // expected after whitespace.
            expect_same_reading("[" + value + "]");
            expect_same_reading("{\"k\":" + value + "}");
        }
    }
}

#ifdef TAMSEL_SOURCE_DIR
// Built only when TAMSEL_SOURCE_DIR is defined, since the documents are read from the source tree.
TEST(JsonParse, OwnReaderAgreesWithTheLexerOnRealDocuments) {
    namespace stdfs = std::filesystem;
    std::size_t files = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(stdfs::path(TAMSEL_SOURCE_DIR) /
                                                                 "testdata" / "mc-versions")) {
        if (entry.path().extension() != ".json")
            continue;
        // Opened as binary so that no line ending is translated, which would change the bytes and
        // with them the positions.
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        expect_same_reading(text.str());
        ++files;
    }
    // Without this the test would pass silently if the directory held no .json file.
    EXPECT_GT(files, 0u);
}
#endif

// Read as it arrives, in pieces of any size, the text gives the events it gives when read
// whole, at the same positions, and the same verdict.
TEST(JsonParse, OwnReaderReadsTextAsItArrives) {
    std::vector<std::string> texts = reader_texts();
    // The stop starts at offset 13, after two bytes of syntax and eleven letters. In steps of 8
    // the four-byte character at offsets 13 to 16 is cut after its third byte, and in steps of 7
    // after its first, so a character split between pieces is covered.
    for (std::string stop : {"\"", "\\n", "\xC3\xA9", "\xF0\x90\x80\x80"})
        texts.push_back("[\"" + std::string(11, 'a') + stop + std::string(9, 'b') + "\"]");
    texts.push_back("{\"a\": [1.5e3, -2, 18446744073709551615, true, null], \"b\": {}}");
    for (const auto& text : texts) {
        // Without a step the text is read whole, which gives the events that each piecewise run
        // must repeat.
        std::string whole = tamsel::testing::read_json_events(text, std::nullopt);
        // 7, 8 and 9 lie around the eight-byte block of the scanner. 64 is longer than many of the
        // texts, which then arrive in one piece.
        for (std::size_t step : {1u, 2u, 3u, 7u, 8u, 9u, 64u}) {
            SCOPED_TRACE(fmt::format("{} bytes at a time: {}", step, text.substr(0, 80)));
            EXPECT_EQ(tamsel::testing::read_json_events(text, step), whole);
        }
    }
}

TEST(JsonText, PrettyAndCompactForms) {
    // The input is already in compact form, so compact() must give it back byte for byte. It
    // covers empty containers, which stay on one line when indented, the difference between 1 and
    // 1.0, the sign of -0.0 and an escaped control character.
    auto value = parse(
        R"({"b":{},"a":[],"n":[1,1.0,-0.0,1e300,18446744073709551615],"o":{"x":null,"s":"q\"\u0001/é"}})");
    ASSERT_TRUE(value);
    EXPECT_EQ(pretty(*value).value(),
              "{\n"
              "  \"b\": {},\n"
              "  \"a\": [],\n"
              "  \"n\": [\n"
              "    1,\n"
              "    1.0,\n"
              "    -0.0,\n"
              "    1e300,\n"
              "    18446744073709551615\n"
              "  ],\n"
              "  \"o\": {\n"
              "    \"x\": null,\n"
              "    \"s\": \"q\\\"\\u0001/é\"\n"
              "  }\n"
              "}");
    EXPECT_EQ(
        compact(*value).value(),
        R"({"b":{},"a":[],"n":[1,1.0,-0.0,1e300,18446744073709551615],"o":{"x":null,"s":"q\"\u0001/é"}})");
    // The lone byte FF is not UTF-8. Both writers must return an error for it, not text.
    Value broken = {{"s", "\xFF"}};
    EXPECT_FALSE(pretty(broken));
    EXPECT_FALSE(compact(broken));
}

// Numbers come back in the shortest text that reads back as the same value; text that only
// looks like an exponent (in strings, in true/false) stays as it is.
TEST(JsonText, ShortestNumberForms) {
    struct Case {
        std::string in, out;
    };
    // 18446744073709551616 does not fit 64 bits, so it is read as a double and written as
    // 1.8446744073709552e19. The last two cases place exponent-like text in a string and in a key,
    // where it must stay, while the number beside the key changes from 1e-07 to 1e-7.
    for (const Case& c : std::vector<Case>{
             {"[1.5e-7]", "[1.5e-7]"},
             {"[1e21]", "[1e21]"},
             {"[0.00001]", "[1e-5]"},
             {"[-2.5E+10]", "[-25000000000.0]"},
             {"[1.0E-300]", "[1e-300]"},
             {"[18446744073709551616]", "[1.8446744073709552e19]"},
             {"[0.1,100.0,0,-3]", "[0.1,100.0,0,-3]"},
             {R"(["1e+07","x\"e+07",true,false])", R"(["1e+07","x\"e+07",true,false])"},
             {R"({"e+07":1e-07})", R"({"e+07":1e-7})"},
         }) {
        auto value = parse(c.in);
        ASSERT_TRUE(value) << c.in;
        EXPECT_EQ(compact(*value).value(), c.out) << c.in;
    }
}

TEST(JsonDecode, RecordsFromObjectsAndArrays) {
    // Covers object members in another order than declared, unknown members on both levels, and
    // one element given as an object beside one given as an array. 4294967295 is the largest size
    // accepted.
    auto listing = decode_text<Listing>(R"({
  "extra": {"ignored": [1, 2]},
  "id": "x",
  "downloads": [
    {"sha1": "s", "size": 4294967295, "url": "u", "more": null},
    ["t", 0, "v"]
  ],
  "flag": true
})");
    ASSERT_TRUE(listing) << listing.error().message;
    EXPECT_EQ(listing->id, "x");
    EXPECT_TRUE(listing->flag);
    ASSERT_EQ(listing->downloads.size(), 2u);
    EXPECT_EQ(listing->downloads[0].size, 4294967295u);
    EXPECT_EQ(listing->downloads[1].sha1, "t");
    EXPECT_EQ(listing->downloads[1].url, "v");

    // An empty array is a valid list, not a missing value.
    auto list = decode_text<std::vector<Download>>("[]");
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
}

TEST(JsonDecode, ErrorsNameTheFieldAndPosition) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The position is that of the last byte of the value at fault: in `1.5 ,` it is the digit at
    // column 22, not the blank after it. A missing field is placed at the closing brace, where its
    // absence becomes certain, so a repeated key is reported before it. An array's length is
    // likewise judged at its end, after its elements: [5] fails on the type of the 5. Repeated
    // unknown members such as "more" are no fault.
    const std::vector<Case> cases = {
        {R"({"sha1":"x","url":"u"})", "missing field `size` at line 1 column 22"},
        {R"({"sha1":"x","sha1":"y","size":1,"url":"u"})",
         "duplicate field `sha1` at line 1 column 18"},
        {R"({"sha1":5,"size":1,"url":"u"})",
         "invalid type: number 5, expected a string at line 1 column 9"},
        {R"({"sha1":"x","size":4294967296,"url":"u"})",
         "invalid value: number 4294967296, expected an integer from 0 to 4294967295 at line 1 "
         "column 29"},
        {R"({"sha1":"x","size":-1,"url":"u"})",
         "invalid value: number -1, expected an integer from 0 to 4294967295 at line 1 column 21"},
        {R"({"sha1":"x","size":1.5 ,"url":"u"})",
         "invalid type: number 1.5, expected an integer from 0 to 4294967295 at line 1 column 22"},
        {"{\n  \"sha1\": \"x\",\n  \"size\": true\n}",
         "invalid type: boolean true, expected an integer from 0 to 4294967295 at line 3 column "
         "14"},
        {R"({"sha1":null,"size":1,"url":"u"})",
         "invalid type: null, expected a string at line 1 column 12"},
        {R"({"sha1":["a"],"size":1,"url":"u"})",
         "invalid type: array, expected a string at line 1 column 13"},
        {R"({"sha1":"x","size":1,"url":{}})",
         "invalid type: object, expected a string at line 1 column 29"},
        {R"(["x"])",
         "invalid length 1, expected struct Download with 3 elements at line 1 column 5"},
        {R"(["x",1,"u","extra"])",
         "invalid length 4, expected struct Download with 3 elements at line 1 column 19"},
        {R"("text")", "invalid type: string \"text\", expected struct Download at line 1 column 6"},
        {"5", "invalid type: number 5, expected struct Download at line 1 column 1"},
        // The fault met first in the text wins.
        {R"([5])", "invalid type: number 5, expected a string at line 1 column 2"},
        {R"(["x",1,"u",5])",
         "invalid length 4, expected struct Download with 3 elements at line 1 column 13"},
        {R"({"sha1":5,"size":1,"url":"u","sha1":"x"})",
         "invalid type: number 5, expected a string at line 1 column 9"},
        {R"({"sha1":"x","size":true,"sha1":"y"})",
         "invalid type: boolean true, expected an integer from 0 to 4294967295 at line 1 column "
         "23"},
        {R"({"sha1":"x","sha1":5,"size":true})", "duplicate field `sha1` at line 1 column 18"},
        {R"({"sha1":"x","sha1":"y"})", "duplicate field `sha1` at line 1 column 18"},
        {R"({"sha1":"x","size":1,"url":"u","url":"v","url":"w"})",
         "duplicate field `url` at line 1 column 36"},
        {R"({"more":1,"more":2,"sha1":"x","size":1})", "missing field `url` at line 1 column 39"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_text<Download>(c.text);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error().message, c.message) << c.text;
    }

    auto inner =
        decode_text<Listing>("{\"id\":\"x\",\"flag\":false,\"downloads\":[\n {\"sha1\":\"s\"}]}");
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error().message, "missing field `size` at line 2 column 13");
    // A member fault inside an earlier member comes before a later repeated key.
    auto before_duplicate =
        decode_text<Listing>(R"({"downloads":[{"sha1":"a"}],"id":"x","id":"y","flag":true})");
    ASSERT_FALSE(before_duplicate);
    // The inner record closes at column 26, before the second "id" begins, so its missing field is
    // the fault met first.
    EXPECT_EQ(before_duplicate.error().message, "missing field `size` at line 1 column 26");
    // The same with the repeated key naming the member whose first value is at fault.
    auto repeated_list = decode_text<Listing>(
        "{\"downloads\":[{\"sha1\":\"a\"}],\n\"downloads\":[],\"id\":\"x\",\"flag\":true}");
    ASSERT_FALSE(repeated_list);
    // The parsed tree holds only the later, empty list, which has no fault. The error can come
    // only from decoding the first value of the key.
    EXPECT_EQ(repeated_list.error().message, "missing field `size` at line 1 column 26");
    auto repeated_list_ok = decode_text<Listing>(
        "{\"downloads\":[[\"a\",1,\"u\"]],\n\"downloads\":[],\"id\":\"x\",\"flag\":true}");
    ASSERT_FALSE(repeated_list_ok);
    // The counterpart: with a sound first value the repeated key itself is reported, at its
    // closing quote on the second line.
    EXPECT_EQ(repeated_list_ok.error().message, "duplicate field `downloads` at line 2 column 11");
    auto not_list = decode_text<Listing>(R"({"id":"x","flag":false,"downloads":{}})");
    ASSERT_FALSE(not_list);
    EXPECT_EQ(not_list.error().message,
              "invalid type: object, expected an array at line 1 column 37");
    // The nesting limit is a fault of the text, so it is reported before any mismatch between an
    // array and the record.
    auto deep = decode_text<Download>(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 128");
}

// Objects past a few members find their keys through an index; repeats there behave as in
// small objects, and the positions of values in a repeated member's first value hold.
TEST(JsonDecode, LargeObjectsKeepDuplicateRules) {
    std::string text = "{";
    // Each key k<i> first holds the number i, so a value tells whether it is the first one or a
    // later one.
    for (int i = 0; i < 40; ++i)
        text += fmt::format("\"k{}\":{},", i, i);
    text += "\"k35\":\"last\",\"k3\":[1,\n22],\"sha1\":\"x\",\"k3\":true}";
    auto value = parse(text);
    ASSERT_TRUE(value) << value.error().message;
    // 40 numbered keys and sha1. The three repeats add no members.
    ASSERT_EQ(value->size(), 41u);
    EXPECT_EQ(value->begin().key(), "k0");
    EXPECT_EQ((*value)["k3"], true);
    EXPECT_EQ((*value)["k35"], "last");
    // The repeated keys keep the places of their first occurrence, 3 and 35.
    EXPECT_EQ(std::next(value->begin(), 3).key(), "k3");
    EXPECT_EQ(std::next(value->begin(), 35).key(), "k35");

    auto document = parse_document(text);
    ASSERT_TRUE(document);
    Node root = document->root();
    auto duplicates = root.duplicates();
    // One entry for each repeat, in text order: k35 once and k3 twice. The two entries for k3
    // share a member index and differ in key_end.
    ASSERT_EQ(duplicates.size(), 3u);
    EXPECT_EQ(root.key(duplicates[0].member_index), "k35");
    EXPECT_EQ(root.key(duplicates[1].member_index), "k3");
    EXPECT_EQ(root.key(duplicates[2].member_index), "k3");
    // The second line is `22],"sha1":"x","k3":true}`, in which the closing quote of "k3" is at
    // column 19.
    EXPECT_EQ(duplicates[2].key_end.line, 2u);
    EXPECT_EQ(duplicates[2].key_end.column, 19u);
    // Of the three values of k3, first_occurrence gives the 3 and child the final true. The [1,22]
    // between them is neither.
    Node first_k3 = root.first_occurrence(3);
    EXPECT_EQ(first_k3.value(), 3);
    EXPECT_EQ(root.child(3).value(), true);
    Node first_k35 = root.first_occurrence(35);
    EXPECT_EQ(first_k35.value(), 35);

    // The repeated keys are unknown to Download and so no fault; what remains is the missing size,
    // reported at the closing brace at column 25.
    auto decoded = decode_text<Download>(text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, "missing field `size` at line 2 column 25");
    std::string twice = text;
    // Inserted before the closing brace, this supplies the missing fields and a second sha1. The
    // repeat is then the only fault, and its key ends at column 50.
    twice.insert(twice.size() - 1, ",\"size\":1,\"url\":\"u\",\"sha1\":\"y\"");
    auto repeated_field = decode_text<Download>(twice);
    ASSERT_FALSE(repeated_field);
    EXPECT_EQ(repeated_field.error().message, "duplicate field `sha1` at line 2 column 50");
}

TEST(JsonDecode, PositionsSurviveMovingTheDocument) {
    auto document = parse_document("{\n\"a\": [1,\n 22]}");
    ASSERT_TRUE(document);
    Document moved = std::move(*document);
    ASSERT_EQ(moved.root().key(0), "a");
    // The nodes are taken from the new document after the move, so keys and positions must have
    // travelled with it. The third line is ` 22]}`: the number ends at column 3, the array at 4
    // and the object at 5.
    Node a = moved.root().child(0);
    EXPECT_EQ(a.end().line, 3u);
    EXPECT_EQ(a.end().column, 4u);
    EXPECT_EQ(a.child(1).end().column, 3u);
    EXPECT_EQ(moved.root().end().column, 5u);
}

// Each number text stands in several places of a document, read from compact and from
// indented text, by both readers (a byte order mark sends the text to nlohmann's parser):
// written back, every number is the text it was read as.
TEST(JsonKeepingNumbers, NumbersAreWrittenAsTheyWereRead) {
    const std::vector<std::string> numbers = {
        // Integers beyond 64 bits, which nlohmann reads as floating numbers.
        "18446744073709551616",
        "-9223372036854775809",
        "123456789012345678901234567890",
        "-123456789012345678901234567890",
        "100000000000000000000000000000000000000000000000000000000000000000000000000001",
        // Fractions and exponents that dump() spells otherwise.
        "0.1000000000000000055511151231257827",
        "2.50",
        "1E5",
        "1e5",
        "1e-07",
        "1E+300",
        "-2.5E+10",
        "0.00001",
        "1e-400",  // below the smallest double: only nlohmann's parser reads it
        "-0",
        // Numbers that dump() already writes as they are.
        "0",
        "7",
        "-3",
        "18446744073709551615",
        "-9223372036854775808",
        "1.0",
        "-0.0",
        "0.1",
        "1e300",
        "1.5e-7",
    };
    for (const std::string& n : numbers) {
        SCOPED_TRACE(n);
        // Doubled braces are fmt's escape for one brace. For 7 this gives
        // {"a":7,"b":[7,{"c":7},"7"],"d":[1,7]}: four numbers and one string of the same
        // characters.
        const std::string compact_text =
            fmt::format(R"({{"a":{0},"b":[{0},{{"c":{0}}},"{0}"],"d":[1,{0}]}})", n);
        const std::vector<std::string> texts = {
            n,
            "[" + n + "]",
            compact_text,
            fmt::format("{{\n  \"a\": {0},\n  \"b\": [ {0} , {{ \"c\" :{0}}}, \"{0}\"],\n"
                        "  \"d\": [1,\n{0}\n]\n}}\n",
                        n),
        };
        // Runs parallel to `texts`. The indented text has the same content as the compact one, so
        // both expect the compact form.
        const std::vector<std::string> expected = {n, "[" + n + "]", compact_text, compact_text};
        for (std::size_t i = 0; i < texts.size(); ++i) {
            // The mark only selects the reader. It is not part of the value, so the expected
            // output is the same with and without it.
            for (const std::string& text : {texts[i], "\xEF\xBB\xBF" + texts[i]}) {
                for (auto mode : {detail::ReadMode::fast_first, detail::ReadMode::lexer_only}) {
                    auto value = detail::parse_keeping_numbers(text, mode);
                    ASSERT_TRUE(value) << text << ": " << value.error().message;
                    EXPECT_EQ(compact_keeping_numbers(*value).value(), expected[i]) << text;
                }
            }
        }
        auto value = parse_keeping_numbers(compact_text);
        ASSERT_TRUE(value);
        // Even a number that dump() would write unchanged has its text kept, so a caller need not
        // tell the two groups apart.
        EXPECT_EQ(kept_number_text(value->at("a")), n);
        EXPECT_EQ(kept_number_text(value->at("b").at(2)), std::nullopt);  // a string stays one
    }
}

// The installer's edits of a kept document: what it changes is written as compact() writes
// it, what it leaves keeps its text.
TEST(JsonKeepingNumbers, EditedDocumentsKeepTheNumbersLeftAlone) {
    auto document = parse_keeping_numbers(R"({
  "profiles": {
    "a": {"lastVersionId": "old", "size": 18446744073709551616, "ratio": 2.50},
    "b": {"lastVersionId": 1E5}
  },
  "settings": {"crashAssistance": true, "zoom": 1e-07, "list": [-0, 1.0, null]},
  "version": 3
})");
    ASSERT_TRUE(document) << document.error().message;
    // A reference into the document. The edits below add members inside it but none to the root
    // object, so it stays valid.
    Value& profiles = (*document)["profiles"];
    profiles["a"]["lastVersionId"] = "new";
    // Replaces the kept 1E5 by an ordinary double, which is written in the shortest form, 1e-7.
    // The untouched "zoom" beside it still reads 1e-07.
    profiles["b"]["lastVersionId"] = 1e-7;
    // A member made wholly of ordinary values; it is written after "a" and "b", in order of
    // insertion.
    profiles["c"] = {{"name", "c"}, {"count", 18446744073709551615u}, {"scale", 1e21}};
    (*document)["settings"]["list"].push_back(-0.0);
    EXPECT_EQ(compact_keeping_numbers(*document).value(),
              R"({"profiles":{"a":{"lastVersionId":"new","size":18446744073709551616,)"
              R"("ratio":2.50},"b":{"lastVersionId":1e-7},)"
              R"("c":{"name":"c","count":18446744073709551615,"scale":1e21}},)"
              R"("settings":{"crashAssistance":true,"zoom":1e-07,"list":[-0,1.0,null,-0.0]},)"
              R"("version":3})");
}

// Values the installer builds come out as compact() writes them, failures included.
TEST(JsonKeepingNumbers, OrdinaryValuesAreWrittenAsCompactWritesThem) {
    // The binary values matter because a kept number is itself held as binary: with or without a
    // subtype, ordinary binary data must not be taken for a number's text.
    std::vector<Value> values = {
        parse(R"({"b":{},"a":[],"n":[1,1.0,-0.0,1e300,18446744073709551615,-5],)"
              R"("o":{"x":null,"s":"q\"\u0001/é\\","t":true,"f":false}})")
            .value(),
        parse(R"([1.5e-7,1e21,0.00001,-2.5E+10,1.0E-300,18446744073709551616,"1e+07"])").value(),
        parse(R"({"e+07":1e-07,"\u0000\n\t":"\ud83d\ude00","":[[[]]]})").value(),
        Value("text"),
        Value(nullptr),
        Value(0.1),
        Value::binary({1, 2, 3}),
        Value::binary({1, 2, 3}, 7),
        Value::object(),
        Value::array(),
    };
    for (const Value& value : values) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(compact_keeping_numbers(value).value(), compact(value).value());
    }
    // Invalid UTF-8 in a member's value, in a key and in an array element. Each must fail with the
    // message compact() gives.
    for (const Value& broken :
         {Value{{"s", "\xFF"}}, Value{{"\xC3", 1}}, Value::array({"ok", "a\x80"})}) {
        auto written = compact_keeping_numbers(broken);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message, compact(broken).error().message);
    }
    // A kept number's text must be a number of the grammar: the writer writes only JSON.
    for (std::string text : {"", "abc", "1 ", "01", "1.", "+1", "1e", "--1", "1,2"}) {
        auto value = parse_keeping_numbers("[5]").value();
        // Overwrites the stored bytes of a kept number in place. The value still counts as a kept
        // number, as the next line asserts, so the writer has to check the text itself. Without
        // that check "1,2" would turn a list of one element into a list of two.
        value.at(0).get_binary().assign(text.begin(), text.end());
        ASSERT_EQ(kept_number_text(value.at(0)), text);
        EXPECT_FALSE(compact_keeping_numbers(value)) << text;
    }
}

// Apart from the numbers, reading keeps to parse(): nesting limit, repeated keys, byte order
// mark, and for faulty text the same message.
TEST(JsonKeepingNumbers, ReadsWhatParseReadsAndRefusesWhatItRefuses) {
    for (const std::string& text : reader_texts()) {
        SCOPED_TRACE(text.size() > 200 ? text.substr(0, 200) + "..." : text);
        auto plain = parse(text);
        // Both modes are held to the result of the plain parse(), so they are also held to each
        // other.
        for (auto mode : {detail::ReadMode::fast_first, detail::ReadMode::lexer_only}) {
            auto kept = detail::parse_keeping_numbers(text, mode);
            ASSERT_EQ(kept.has_value(), plain.has_value());
            if (!kept) {
                EXPECT_EQ(kept.error().message, plain.error().message);
                continue;
            }
            auto written = compact_keeping_numbers(*kept);
            ASSERT_TRUE(written);
            // The written text may spell numbers differently from compact(), so it is parsed again
            // and compared by value.
            EXPECT_EQ(parse(*written).value(), *plain) << *written;
        }
    }
    // Kept numbers follow the usual rule for repeated keys: the first place, the last value. The
    // texts 1E5 and 2 are dropped along with the values they belonged to.
    auto repeated = parse_keeping_numbers(R"({"a":1E5,"b":2,"a":{"c":1.50},"b":-0})");
    ASSERT_TRUE(repeated);
    EXPECT_EQ(compact_keeping_numbers(*repeated).value(), R"({"a":{"c":1.50},"b":-0})");
    auto deep = parse_keeping_numbers(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 128");
    EXPECT_TRUE(parse_keeping_numbers(nested(127)));
    // The text of the number could be kept, but one beyond the range of a double is refused all
    // the same, with the message parse() gives.
    auto overflow = parse_keeping_numbers("[1e400]");
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().message, parse("[1e400]").error().message);
}

// Floating numbers reach a handler with their text, from the reader of its own as from
// nlohmann's parser.
TEST(JsonParse, FloatingNumbersComeWithTheirText) {
    // Records the text of floating numbers and lets every other event but binary pass: returning
    // true asks the reader to go on.
    struct RawTexts {
        std::vector<std::string> raw;
        bool null() { return true; }
        bool boolean(bool) { return true; }
        bool number_integer(std::int64_t) { return true; }
        bool number_unsigned(std::uint64_t) { return true; }
        bool number_float(double, const std::string& text) {
            raw.push_back(text);
            return true;
        }
        bool binary(Value::binary_t&) { return false; }
        bool string(std::string&) { return true; }
        bool key(std::string&) { return true; }
        bool start_object(std::size_t) { return true; }
        bool end_object() { return true; }
        bool start_array(std::size_t) { return true; }
        bool end_array() { return true; }
        // Required by nlohmann's sax_parse. EventReader works without it, as RecordHandler, which
        // has no such method, shows.
        bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
            return false;
        }
    };
    // 18446744073709551616 exceeds 64 bits and so arrives as a floating number, while 7 arrives as
    // an integer and is not recorded. The strings go to string() and leave no trace either.
    const std::string text =
        R"({"s":"a string","f":[1.50,-2E+3,1e-07,18446744073709551616,"x",-0.0,7]})";
    RawTexts ours;
    ASSERT_TRUE(EventReader<RawTexts>(text, ours).read());
    RawTexts theirs;
    ASSERT_TRUE(Value::sax_parse(text, &theirs));
    // The spelling is that of the source, with the trailing zero of 1.50 and the capital E and
    // plus sign of -2E+3.
    const std::vector<std::string> expected = {"1.50", "-2E+3", "1e-07", "18446744073709551616",
                                               "-0.0"};
    EXPECT_EQ(ours.raw, expected);
    EXPECT_EQ(theirs.raw, expected);
}

}  // namespace
}  // namespace tamsel::json
