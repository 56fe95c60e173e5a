#pragma once
// Small text helpers shared by several modules: UTF-8 checks, control characters, ASCII case,
// replacement.
#include <string>
#include <string_view>

namespace tamsel::text {

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 with every ill-formed sequence replaced by U+FFFD (one per maximal
// invalid subpart, as Unicode recommends).
std::string utf8_lossy(std::string_view bytes);

// Control characters, which a terminal may take as commands: C0 (U+0000-U+001F), DEL (U+007F)
// and C1 (U+0080-U+009F). C1 counts both as a UTF-8 sequence (C2 80 to C2 9F) and as a single
// byte 0x80-0x9F that belongs to no well-formed sequence, since a terminal reading Latin-1 or
// 8-bit controls takes such a byte as C1 (0x9B opens a control sequence).
bool contains_control(std::string_view bytes);

// `bytes` fit for a terminal: every control character above written as an escape, the rest
// byte for byte (also bytes that are not UTF-8). A single byte becomes "\x" and two lower-case
// hex digits ("\x1b" for ESC, "\x9b" for a stray byte 0x9B); a C1 character written in UTF-8
// becomes "\u{" + its code point in two lower-case hex digits + "}" ("\u{85}" for NEL), so
// that it cannot be mistaken for a stray byte. Backslashes are not escaped: the result is for
// reading, not for decoding.
std::string escape_control(std::string_view bytes);

char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// A byte count for people: "512 B", "1.5 MiB".
std::string format_bytes(double bytes);

// Every occurrence of `from` (not empty) replaced by `to`, left to right, without rescanning
// the replacement.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace tamsel::text
