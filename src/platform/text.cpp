/*
 * Walks byte strings one UTF-8 sequence at a time and builds validation, lossy repair and
 * control-character escaping on that walk; ASCII case folding, replacement and size formatting
 * stand beside it. The decoder reports good and bad sequences through the sign of its result, and
 * each loop drops at least one byte per step, so it ends on any input. Escaping and detection
 * share one classifier and therefore agree on what counts as a control character.
 */
#include "platform/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace tamsel::text {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or the negated length of
// the maximal ill-formed subpart there (at least one byte).
int utf8_sequence(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    int length = 0;
    // Only the second byte's range depends on the lead; later bytes accept the full 0x80 to 0xBF.
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;  // no overlong forms
        if (lead == 0xED)
            high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;  // nothing past U+10FFFF
    } else {
        // Stray continuation bytes, the overlong leads 0xC0 and 0xC1, and 0xF5 upwards.
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        // i bytes were good so far, so they form the bad subpart: E2 82 at the end gives -2, while
        // ED A0 80 gives -1 because A0 exceeds 9F.
        if (static_cast<std::size_t>(i) >= s.size())
            return -i;
        unsigned char b = byte(static_cast<std::size_t>(i));
        bool ok = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!ok)
            return -i;
    }
    return length;
}

// ControlByte covers C0, DEL and a stray 0x80 to 0x9F; C1CodePoint is the two-byte form, kept
// apart because it is escaped differently.
enum class Kind { Plain, ControlByte, C1CodePoint };

struct Piece {
    std::size_t length;
    Kind kind;
};

// The character (or the stray byte) at the start of `s`, which must not be empty. A byte of
// an ill-formed sequence is taken on its own: what follows it in that sequence are
// continuation bytes, none of which starts a well-formed sequence.
Piece next_piece(std::string_view s) {
    auto lead = static_cast<unsigned char>(s[0]);
    int n = utf8_sequence(s);
    if (n == 1)
        return {1, lead < 0x20 || lead == 0x7F ? Kind::ControlByte : Kind::Plain};
    // Takes one byte, not -n: in a truncated E2 82, E2 passes as plain and 82 is then judged on
    // its own as a control byte.
    if (n < 0)
        return {1, lead >= 0x80 && lead <= 0x9F ? Kind::ControlByte : Kind::Plain};
    if (n == 2 && lead == 0xC2 && static_cast<unsigned char>(s[1]) <= 0x9F)
        return {2, Kind::C1CodePoint};
    return {static_cast<std::size_t>(n), Kind::Plain};
}

void append_hex(std::string& out, unsigned char value) {
    constexpr std::string_view digits = "0123456789abcdef";
    out += digits[value >> 4];
    out += digits[value & 0x0F];
}

}  // namespace

bool contains_control(std::string_view bytes) {
    while (!bytes.empty()) {
        Piece piece = next_piece(bytes);
        if (piece.kind != Kind::Plain)
            return true;
        bytes.remove_prefix(piece.length);
    }
    return false;
}

std::string escape_control(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        Piece piece = next_piece(bytes);
        switch (piece.kind) {
            case Kind::Plain:
                out.append(bytes.substr(0, piece.length));
                break;
            case Kind::ControlByte:
                out += "\\x";
                append_hex(out, static_cast<unsigned char>(bytes[0]));
                break;
            case Kind::C1CodePoint:
                out += "\\u{";
                // After lead C2 the second byte equals the code point: C2 85 is U+0085, so its hex
                // digits can be printed directly.
                append_hex(out, static_cast<unsigned char>(bytes[1]));
                out += '}';
                break;
        }
        bytes.remove_prefix(piece.length);
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        int n = utf8_sequence(bytes);
        if (n < 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        int n = utf8_sequence(bytes);
        if (n > 0) {
            out.append(bytes.substr(0, static_cast<std::size_t>(n)));
        } else {
            out.append("\xEF\xBF\xBD");
            // Skips the whole bad subpart, so a truncated E2 82 yields one U+FFFD, not two.
            n = -n;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return out;
}

char ascii_lower(char c) {
    // Compares ranges directly, so the locale has no say and bytes from 0x80 up pass unchanged.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    // An empty pattern matches everywhere without advancing start, so the loop below would never
    // end.
    if (from.empty())
        return std::string(text);
    std::string out;
    std::size_t start = 0;
    // The search moves through text, never out, so "aaa" with "a" to "aa" gives six letters and
    // stops.
    for (std::size_t at; (at = text.find(from, start)) != std::string_view::npos;
         start = at + from.size()) {
        out.append(text, start, at - start);
        out.append(to);
    }
    out.append(text, start);
    return out;
}

std::string format_bytes(double bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    // Stops at the last unit: 1536 becomes "1.5 KiB", but 2048 TiB stays "2048.0 TiB".
    while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
        bytes /= 1024;
        ++unit;
    }
    return unit == 0 ? fmt::format("{:.0f} {}", bytes, kUnits[unit])
                     : fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

}  // namespace tamsel::text
