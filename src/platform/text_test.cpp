#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamsel::text {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string bytes, expected;
    };
    const std::string r = "\xEF\xBF\xBD";
    for (const Case& c : std::vector<Case>{
             {"/home/a/Tamsel-1.8.9.zip", "/home/a/Tamsel-1.8.9.zip"},
             {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
              "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
             {"a\xFF"
              "b",
              "a" + r + "b"},
             {"a\xE2\x82", "a" + r},  // truncated at the end: one replacement
             {"\xF0\x9F\x98"
              "A",
              r + "A"},                            // truncated before ASCII
             {"\xC0\xAF", r + r},                  // overlong lead byte, stray continuation
             {"\xED\xA0\x80", r + r + r},          // surrogate
             {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
             {std::string("\x80\0", 2), r + std::string("\0", 1)},
         }) {
        EXPECT_EQ(utf8_lossy(c.bytes), c.expected);
    }
}

TEST(Utf8Valid, RefusesEveryIllFormedSequence) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    for (const Case& c : std::vector<Case>{
             {"", true},
             {"/home/player/.minecraft", true},
             {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", true},
             {"\xC0\xAF", false},          // overlong "/"
             {"\xE0\x80\xAF", false},      // overlong, three bytes
             {"\xED\xA0\x80", false},      // surrogate
             {"\xF4\x90\x80\x80", false},  // above U+10FFFF
             {"\xF5\x80\x80\x80", false},  // lead byte that never occurs
             {"a\xE2\x82", false},         // cut short
             {"\x80", false},              // stray continuation byte
         }) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
    }
}

TEST(EscapeControl, EscapesEveryControlCharacterAndKeepsTheRest) {
    struct Case {
        std::string bytes, shown;
    };
    for (const Case& c : std::vector<Case>{
             // Ordinary text stays byte for byte, backslashes and non-ASCII letters included.
             {"", ""},
             {"1.16.5", "1.16.5"},
             {"0.16.10+build.1", "0.16.10+build.1"},
             {"C:\\x1b\\games", "C:\\x1b\\games"},
             {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
              "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
             {"\xC2\xA0\xC2\xBF", "\xC2\xA0\xC2\xBF"},  // U+00A0 and U+00BF border C1
             // C0 and DEL, the title-setting and colour sequences of a hostile version id.
             {"1.16.5\x1b]0;PWNED\x07\x1b[31mRED", "1.16.5\\x1b]0;PWNED\\x07\\x1b[31mRED"},
             {std::string("a\0b", 3), "a\\x00b"},
             {"\t\n\r\x1f\x7f ~", "\\x09\\x0a\\x0d\\x1f\\x7f ~"},
             // C1 in UTF-8 by code point; CSI, NEL and the ends of the range.
             {"\xC2\x9B"
              "31m",
              "\\u{9b}31m"},
             {"\xC2\x80\xC2\x85\xC2\x9F", "\\u{80}\\u{85}\\u{9f}"},
             // Bytes that are not UTF-8 stay, except those in the C1 range.
             {"a\xFF\xC0\xF5", "a\xFF\xC0\xF5"},
             {"\x9B"
              "2J",
              "\\x9b2J"},
             {"\xE2\x82", "\xE2\\x82"},          // cut short; the continuation byte is C1-valued
             {"\xE2\xA0", "\xE2\xA0"},           // cut short, continuation outside C1
             {"\xED\xA0\x80", "\xED\xA0\\x80"},  // surrogate
         }) {
        EXPECT_EQ(escape_control(c.bytes), c.shown) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(contains_control(c.bytes), c.shown != c.bytes)
            << ::testing::PrintToString(c.bytes);
    }
}

TEST(Text, AsciiCaseAndReplacement) {
    EXPECT_TRUE(equals_ignoring_ascii_case("QUILT", "quilt"));
    EXPECT_FALSE(equals_ignoring_ascii_case("quilt", "quil"));
    EXPECT_FALSE(equals_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));  // only ASCII folds
    EXPECT_TRUE(starts_with_ignoring_ascii_case("HTTPS://host", "https://"));
    EXPECT_FALSE(starts_with_ignoring_ascii_case("http", "https://"));
    EXPECT_EQ(ascii_lower("AbC-1"), "abc-1");
    // Left to right, the replacement is not scanned again.
    EXPECT_EQ(replace_all("net.fabricmc:intermediary:1.8.9", "net.fabricmc:intermediary",
                          "net.tamselmc:varnel-intermediary"),
              "net.tamselmc:varnel-intermediary:1.8.9");
    EXPECT_EQ(replace_all("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(replace_all("a:b:c", ":", "."), "a.b.c");
    EXPECT_EQ(replace_all("abc", "", "x"), "abc");
}

}  // namespace
}  // namespace tamsel::text
