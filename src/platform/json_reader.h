#pragma once
// The fast path of JSON reading: well-formed text into SAX events, without nlohmann's lexer.

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "platform/json.h"

namespace tamsel::json {

// Reads JSON text straight from memory and hands a handler the events of nlohmann's SAX
// interface (null, boolean, number_integer, number_unsigned, number_float, string, key,
// start_object, end_object, start_array, end_array), with `position` at the same places as
// nlohmann's parser keeps its input: after each token (after a number, possibly one byte
// further). It takes only text that nlohmann's parser takes alike and gives up on anything
// else (any fault, a byte order mark, a number out of range) or when the handler refuses an
// event: read() is then false, and the caller reads the text again in the general way, whose
// messages are the ones reported. Strings are handed over in a buffer the reader reuses: a
// handler may move from it.
//
// The text is all in memory (WholeText), or it is still arriving: then `Source::more(size)`
// waits until `size` bytes of it are there or no more will come, and returns how many are
// there (never fewer than before). Its start stays where it is.
struct WholeText {};

template <class Handler, class Source = WholeText>
class EventReader {
  public:
    // `position`, when given, is kept just past each token before its event.
    EventReader(std::string_view text, Handler& handler, const char** position = nullptr)
        : begin_(text.data()),
          p_(text.data()),
          end_(text.data() + text.size()),
          position_(position),
          handler_(handler) {}

    // Text that arrives from `source`; `text` is what has arrived so far.
    EventReader(Source& source, std::string_view text, Handler& handler,
                const char** position = nullptr)
        : EventReader(text, handler, position) {
        source_ = &source;
    }

    bool read() {
        skip_whitespace();
        if (!has(1) || static_cast<unsigned char>(*p_) == 0xEF)
            return false;
        std::vector<char> open;  // 1 for an object, 0 for an array (vector<bool> is slower)
        for (;;) {
            skip_whitespace();
            if (!has(1))
                return false;
            bool closed_at_once = false;
            if (*p_ == '{' || *p_ == '[') {
                bool object = *p_ == '{';
                ++p_;
                mark();
                if (!(object ? handler_.start_object(kUnknownSize)
                             : handler_.start_array(kUnknownSize)))
                    return false;
                skip_whitespace();
                if (has(1) && *p_ == (object ? '}' : ']')) {
                    if (!close(object))
                        return false;
                    closed_at_once = true;
                } else {
                    open.push_back(object);
                    if (object && !key())
                        return false;
                }
                if (!closed_at_once)
                    continue;
            } else if (!scalar()) {
                return false;
            }
            // After a value: separators and closing brackets up to the next value.
            for (;;) {
                skip_whitespace();
                if (open.empty())
                    return !has(1);
                if (!has(1))
                    return false;
                if (*p_ == ',') {
                    ++p_;
                    if (open.back() && !key())
                        return false;
                    break;
                }
                if (*p_ != (open.back() ? '}' : ']') || !close(open.back()))
                    return false;
                open.pop_back();
            }
        }
    }

  private:
    static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

    // Whether the text holds `count` more bytes at p_, waiting for them while it arrives.
    bool has(std::size_t count) {
        if (static_cast<std::size_t>(end_ - p_) >= count)
            return true;
        if constexpr (!std::is_same_v<Source, WholeText>) {
            if (source_ != nullptr) {
                end_ = begin_ + source_->more(static_cast<std::size_t>(p_ - begin_) + count);
                return static_cast<std::size_t>(end_ - p_) >= count;
            }
        }
        return false;
    }

    void mark() {
        if (position_ != nullptr)
            *position_ = p_;
    }

    static constexpr std::uint64_t kOnes = 0x0101010101010101;
    static constexpr std::uint64_t kHighs = 0x8080808080808080;

    // 0x80 in each byte of `word` that equals `byte`, 0 in the others.
    static std::uint64_t equal_bytes(std::uint64_t word, unsigned char byte) {
        constexpr std::uint64_t lows = ~kHighs;
        std::uint64_t x = word ^ (kOnes * byte);
        return ~(((x & lows) + lows) | x | lows);
    }

    static bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

    // Indented text has a run of whitespace before most tokens: it is read eight bytes at a
    // time, the first byte that is not whitespace found among them at once.
    void skip_whitespace() {
        if (has(1) && !is_whitespace(*p_))
            return;
        if constexpr (std::endian::native == std::endian::little) {
            for (std::uint64_t word; end_ - p_ >= 8; p_ += 8) {
                std::memcpy(&word, p_, 8);
                std::uint64_t other = ~(equal_bytes(word, ' ') | equal_bytes(word, '\n') |
                                        equal_bytes(word, '\r') | equal_bytes(word, '\t')) &
                                      kHighs;
                if (other != 0) {
                    p_ += std::countr_zero(other) / 8;
                    return;
                }
            }
        }
        while (has(1) && is_whitespace(*p_))
            ++p_;
    }

    bool close(bool object) {
        ++p_;
        mark();
        return object ? handler_.end_object() : handler_.end_array();
    }

    bool key() {
        skip_whitespace();
        if (!has(1) || *p_ != '"' || !string())
            return false;
        mark();
        if (!handler_.key(buffer_))
            return false;
        skip_whitespace();
        if (!has(1) || *p_ != ':')
            return false;
        ++p_;
        return true;
    }

    bool scalar() {
        switch (*p_) {
            case '"':
                if (!string())
                    return false;
                mark();
                return handler_.string(buffer_);
            case 't':
                return literal("true") && handler_.boolean(true);
            case 'f':
                return literal("false") && handler_.boolean(false);
            case 'n':
                return literal("null") && handler_.null();
            default:
                return number();
        }
    }

    bool literal(std::string_view word) {
        if (!has(word.size()) || std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        mark();
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool number() {
        const char* start = p_;
        bool negative = has(1) && *p_ == '-';
        if (negative)
            ++p_;
        if (!has(1) || !digit(*p_))
            return false;
        if (*p_ == '0')
            ++p_;
        else
            while (has(1) && digit(*p_))
                ++p_;
        bool integer = true;
        if (has(1) && *p_ == '.') {
            integer = false;
            ++p_;
            if (!has(1) || !digit(*p_))
                return false;
            while (has(1) && digit(*p_))
                ++p_;
        }
        if (has(1) && (*p_ == 'e' || *p_ == 'E')) {
            integer = false;
            ++p_;
            if (has(1) && (*p_ == '+' || *p_ == '-'))
                ++p_;
            if (!has(1) || !digit(*p_))
                return false;
            while (has(1) && digit(*p_))
                ++p_;
        }
        mark();
        // As nlohmann: an integer that does not fit its type is read as a floating number.
        if (integer && negative) {
            Value::number_integer_t v = 0;
            if (auto [at, ec] = std::from_chars(start, p_, v); ec == std::errc() && at == p_)
                return handler_.number_integer(v);
        } else if (integer) {
            Value::number_unsigned_t v = 0;
            if (auto [at, ec] = std::from_chars(start, p_, v); ec == std::errc() && at == p_)
                return handler_.number_unsigned(v);
        }
        Value::number_float_t v = 0;
        auto [at, ec] = std::from_chars(start, p_, v);
        if (ec != std::errc() || at != p_ || !std::isfinite(v))
            return false;
        buffer_.assign(start, p_);  // the number's text, as nlohmann's parser hands it over
        return handler_.number_float(v, buffer_);
    }

    static bool continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

    // Whether none of eight bytes ends a run of plain string text: no quote, backslash,
    // control character or byte of a multibyte sequence.
    static bool plain_bytes(std::uint64_t word) {
        auto any_zero = [](std::uint64_t x) { return (x - kOnes) & ~x; };
        std::uint64_t stops = word | any_zero(word ^ (kOnes * '"')) |
                              any_zero(word ^ (kOnes * '\\')) | ((word - kOnes * 0x20) & ~word);
        return (stops & kHighs) == 0;
    }

    // At the opening quote; leaves the text in buffer_ and p_ after the closing quote.
    bool string() {
        buffer_.clear();
        ++p_;
        for (;;) {
            const char* run = p_;
            for (std::uint64_t word; end_ - p_ >= 8; p_ += 8) {
                std::memcpy(&word, p_, 8);
                if (!plain_bytes(word))
                    break;
            }
            while (p_ != end_) {
                auto c = static_cast<unsigned char>(*p_);
                if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80)
                    break;
                ++p_;
            }
            buffer_.append(run, p_);
            if (!has(1))
                return false;
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '\\') {
                if (!escape())
                    return false;
            } else if (c >= 0x80) {
                if (!multibyte())
                    return false;
            } else if (c < 0x20) {
                return false;  // a control character
            }
            // Otherwise the text had arrived only up to here: the run goes on.
        }
    }

    // The byte ranges of well-formed UTF-8 (RFC 3629), as the lexer checks them.
    bool multibyte() {
        auto byte = [&](std::size_t k) -> unsigned char {
            return has(k + 1) ? static_cast<unsigned char>(p_[k]) : 0;
        };
        unsigned char lead = byte(0);
        std::size_t length = 0;
        bool ok = false;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            ok = continuation(byte(1));
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
            unsigned char high = lead == 0xED ? 0x9F : 0xBF;
            ok = byte(1) >= low && byte(1) <= high && continuation(byte(2));
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
            unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
            ok =
                byte(1) >= low && byte(1) <= high && continuation(byte(2)) && continuation(byte(3));
        }
        if (!ok)
            return false;
        buffer_.append(p_, length);
        p_ += length;
        return true;
    }

    bool hex4(std::uint32_t& out) {
        if (!has(4))
            return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            char c = *p_++;
            std::uint32_t d;
            if (c >= '0' && c <= '9')
                d = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return false;
            out = out << 4 | d;
        }
        return true;
    }

    bool escape() {
        ++p_;
        if (!has(1))
            return false;
        char c = *p_++;
        switch (c) {
            case '"':
                buffer_ += '"';
                return true;
            case '\\':
                buffer_ += '\\';
                return true;
            case '/':
                buffer_ += '/';
                return true;
            case 'b':
                buffer_ += '\b';
                return true;
            case 'f':
                buffer_ += '\f';
                return true;
            case 'n':
                buffer_ += '\n';
                return true;
            case 'r':
                buffer_ += '\r';
                return true;
            case 't':
                buffer_ += '\t';
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        std::uint32_t code = 0;
        if (!hex4(code) || (code >= 0xDC00 && code <= 0xDFFF))
            return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!has(2) || p_[0] != '\\' || p_[1] != 'u')
                return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(code);
        return true;
    }

    void append_utf8(std::uint32_t code) {
        auto put = [&](std::uint32_t byte) { buffer_ += static_cast<char>(byte); };
        if (code < 0x80) {
            put(code);
        } else if (code < 0x800) {
            put(0xC0 | code >> 6);
            put(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            put(0xE0 | code >> 12);
            put(0x80 | (code >> 6 & 0x3F));
            put(0x80 | (code & 0x3F));
        } else {
            put(0xF0 | code >> 18);
            put(0x80 | (code >> 12 & 0x3F));
            put(0x80 | (code >> 6 & 0x3F));
            put(0x80 | (code & 0x3F));
        }
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    const char** position_;
    Handler& handler_;
    Source* source_ = nullptr;
    std::string buffer_;
};

}  // namespace tamsel::json
