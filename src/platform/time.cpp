/*
 * Converts between RFC 3339 texts and instants in UTC. The parser moves one position through the
 * text: digits() and expect() advance it only on success, and the first step that fails ends the
 * parse with nullopt. Date and clock ranges are checked once the whole text has been read. Both
 * writers share format_date_time() for everything down to the second and add the fraction and the
 * "Z" themselves.
 */
#include "platform/time.h"

#include <fmt/format.h>

namespace tamsel::time {
namespace {

using namespace std::chrono;

// Reads exactly `count` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
    if (pos + count > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Signs and spaces are refused too, so a signed year fails at its first character.
        char c = text[pos + i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

// Consumes one character if it is among `choices`; otherwise pos stays where it was.
bool expect(std::string_view text, std::size_t& pos, std::string_view choices) {
    if (pos >= text.size() || choices.find(text[pos]) == std::string_view::npos)
        return false;
    ++pos;
    return true;
}

std::string format_date_time(sys_seconds instant) {
    // floor, not truncation, matters before 1970: one second before the epoch becomes 1969-12-31
    // with 23:59:59 left over, not 1970-01-01 with a negative clock.
    auto day = floor<days>(instant);
    year_month_day date{day};
    hh_mm_ss<seconds> clock{instant - day};
    int year = int(date.year());
    // The width in {:+05} counts the sign, so -1 gives -0001.
    std::string year_text =
        year >= 0 && year <= 9999 ? fmt::format("{:04}", year) : fmt::format("{:+05}", year);
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year_text, unsigned(date.month()),
                       unsigned(date.day()), clock.hours().count(), clock.minutes().count(),
                       clock.seconds().count());
}

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view text) {
    std::size_t pos = 0;
    auto year = digits(text, pos, 4);
    if (!year || !expect(text, pos, "-"))
        return std::nullopt;
    auto month = digits(text, pos, 2);
    if (!month || !expect(text, pos, "-"))
        return std::nullopt;
    auto day = digits(text, pos, 2);
    if (!day || !expect(text, pos, "Tt"))
        return std::nullopt;
    auto hour = digits(text, pos, 2);
    if (!hour || !expect(text, pos, ":"))
        return std::nullopt;
    auto minute = digits(text, pos, 2);
    if (!minute || !expect(text, pos, ":"))
        return std::nullopt;
    auto second = digits(text, pos, 2);
    if (!second)
        return std::nullopt;

    nanoseconds fraction{0};
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        // Nanoseconds per unit of the first digit: ".5" adds 500'000'000. After nine digits the
        // scale is 0, so further digits are read but add nothing; the value is cut, not rounded.
        std::int64_t scale = 100'000'000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            fraction += nanoseconds((text[pos] - '0') * scale);
            scale /= 10;
            ++pos;
        }
        if (pos == start)
            return std::nullopt;
    }

    // "Z" leaves this at zero; the empty branch below is enough because expect() has already
    // consumed the letter.
    minutes offset{0};
    if (expect(text, pos, "Zz")) {
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        auto offset_hours = digits(text, pos, 2);
        if (!offset_hours || !expect(text, pos, ":"))
            return std::nullopt;
        auto offset_minutes = digits(text, pos, 2);
        if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59)
            return std::nullopt;
        // The sign covers hours and minutes together: -07:30 is -450 minutes.
        offset = minutes(sign * (*offset_hours * 60 + *offset_minutes));
    } else {
        return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;

    year_month_day date{std::chrono::year(*year), std::chrono::month(unsigned(*month)),
                        std::chrono::day(unsigned(*day))};
    // Second 60 is a leap second; it is held as the first second of the next minute.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    // Local time is UTC plus the offset, so the offset is subtracted: 22:00 at -07:00 becomes
    // 05:00 the next day.
    sys_seconds utc = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) - offset;
    return Instant{utc, fraction};
}

std::string format_rfc3339(Instant instant) {
    auto sub = instant.subsecond.count();
    std::string text = format_date_time(instant.seconds);
    // Picks the shortest exact width: 500'000'000 gives ".500", 123'456'000 gives ".123456" and 1
    // gives ".000000001". Zero also lands in this branch and adds nothing.
    if (sub % 1'000'000 == 0) {
        if (sub != 0)
            text += fmt::format(".{:03}", sub / 1'000'000);
    } else if (sub % 1'000 == 0) {
        text += fmt::format(".{:06}", sub / 1'000);
    } else {
        text += fmt::format(".{:09}", sub);
    }
    return text + "Z";
}

std::string format_rfc3339_seconds(sys_seconds instant) {
    return format_date_time(instant) + "Z";
}

Instant now() {
    auto exact = time_point_cast<nanoseconds>(system_clock::now());
    // Rounding down keeps the remainder from 0 to just under a second, as Instant requires.
    auto whole = floor<seconds>(exact);
    return Instant{whole, exact - whole};
}

}  // namespace tamsel::time
