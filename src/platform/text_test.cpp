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
