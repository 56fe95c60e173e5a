#pragma once
// Small text helpers shared by several modules: UTF-8 checks, ASCII case, replacement.
#include <string>
#include <string_view>

namespace tamsel::text {

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 with every ill-formed sequence replaced by U+FFFD (one per maximal
// invalid subpart, as Unicode recommends).
std::string utf8_lossy(std::string_view bytes);

char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// Every occurrence of `from` (not empty) replaced by `to`, left to right, without rescanning
// the replacement.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace tamsel::text
