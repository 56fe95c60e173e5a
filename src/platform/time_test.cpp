/*
 * Checks the RFC 3339 parser and writers against tables of texts and instants. Expected instants
 * come from at(), which uses calendar arithmetic and neither the parser nor the writers, so an
 * error in those cannot hide in the expectation. Texts that both sides can handle are also sent
 * through both directions.
 */
#include "platform/time.h"

#include <gtest/gtest.h>

namespace tamsel::time {
namespace {

using namespace std::chrono;

// Nothing is range-checked or carried here: ns goes straight into the sub-second part and must
// stay below one second.
Instant at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
    return {sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s),
            nanoseconds(ns)};
}

TEST(Rfc3339, ParsesOffsetsIntoUtc) {
    struct Case {
        const char* text;
        Instant expected;
    };
    // A negative offset moves the instant later and a positive one earlier: 01:30 at +03:30 is
    // 22:00 the day before. Twelve fraction digits are cut to the first nine, and second 60 rolls
    // over into the new year.
    const Case cases[] = {
        {"2015-12-09T00:00:00+00:00", at(2015, 12, 9, 0, 0, 0)},
        {"2015-12-09T00:00:00Z", at(2015, 12, 9, 0, 0, 0)},
        {"2015-12-09t00:00:00z", at(2015, 12, 9, 0, 0, 0)},
        {"2011-07-07T22:00:00-07:00", at(2011, 7, 8, 5, 0, 0)},
        {"2011-07-08T01:30:00+03:30", at(2011, 7, 7, 22, 0, 0)},
        {"2011-07-07T22:00:00-00:00", at(2011, 7, 7, 22, 0, 0)},
        {"2020-02-29T12:00:00.5Z", at(2020, 2, 29, 12, 0, 0, 500'000'000)},
        {"2020-02-29T12:00:00.123456789123Z", at(2020, 2, 29, 12, 0, 0, 123'456'789)},
        {"2016-12-31T23:59:60Z", at(2017, 1, 1, 0, 0, 0)},
        // Every four-digit year, also where offsets carry the instant past year 0 or 9999.
        {"1600-01-01T00:00:00Z", at(1600, 1, 1, 0, 0, 0)},
        {"0000-01-01T00:00:00Z", at(0, 1, 1, 0, 0, 0)},
        {"0000-01-01T00:30:00+01:00", at(-1, 12, 31, 23, 30, 0)},
        {"9999-12-31T23:59:59.999999999Z", at(9999, 12, 31, 23, 59, 59, 999'999'999)},
        {"9999-12-31T23:30:00-01:00", at(10000, 1, 1, 0, 30, 0)},
    };
    for (const auto& c : cases) {
        auto parsed = parse_rfc3339(c.text);
        // ASSERT, because the next line dereferences the result.
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

TEST(Rfc3339, RefusesMalformedTexts) {
    // These fail at different stages. "15-12-09" stops in the year, whose third character is no
    // digit; month 13 reads well and is refused only by the calendar check; "Zjunk" fails because
    // text is left over.
    const char* bad[] = {
        "2015-12-09T00:00:00",        // no offset
        "2015-12-09",                 // no time
        "2015-12-09 00:00:00Z",       // space separator
        "2015-13-09T00:00:00Z",       // month
        "2019-02-29T00:00:00Z",       // not a leap year
        "2015-12-09T24:00:00Z",       // hour
        "2015-12-09T00:00:61Z",       // second
        "2015-12-09T00:00:00.Z",      // empty fraction
        "2015-12-09T00:00:00+0000",   // offset without colon
        "2015-12-09T00:00:00+24:00",  // offset hour
        "2015-12-09T00:00:00Zjunk",   // trailing text
        "15-12-09T00:00:00Z",         // short year
        "+2015-12-09T00:00:00Z",      // signed year
        "-0005-12-09T00:00:00Z",
        "",
    };
    for (const char* text : bad)
        EXPECT_FALSE(parse_rfc3339(text)) << text;
}

TEST(Rfc3339, FormatsUtcWithTheShortestExactFraction) {
    struct Case {
        Instant instant;
        const char* text;
    };
    // The width follows the smallest unit needed: 1'000 ns is one microsecond and takes six
    // digits, while 1 ns takes nine. The 1969 case has a negative second count but still a
    // positive fraction.
    const Case cases[] = {
        {at(2025, 5, 1, 10, 0, 0), "2025-05-01T10:00:00Z"},
        {at(2025, 5, 1, 10, 0, 0, 500'000'000), "2025-05-01T10:00:00.500Z"},
        {at(2025, 5, 1, 10, 0, 0, 1'000), "2025-05-01T10:00:00.000001Z"},
        {at(2025, 5, 1, 10, 0, 0, 123'456'000), "2025-05-01T10:00:00.123456Z"},
        {at(2025, 5, 1, 10, 0, 0, 1), "2025-05-01T10:00:00.000000001Z"},
        {at(1700, 1, 2, 3, 4, 5), "1700-01-02T03:04:05Z"},
        {at(1969, 12, 31, 23, 59, 59, 999'000'000), "1969-12-31T23:59:59.999Z"},
        {at(2261, 12, 31, 23, 59, 59), "2261-12-31T23:59:59Z"},
        {at(1600, 1, 1, 0, 0, 0), "1600-01-01T00:00:00Z"},
        {at(0, 1, 1, 0, 0, 0), "0000-01-01T00:00:00Z"},
        {at(9999, 12, 31, 23, 59, 59, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339(c.instant), c.text);
        // The optional is compared directly with the instant; nullopt equals no instant, so a
        // refused text fails the check without being dereferenced.
        EXPECT_EQ(parse_rfc3339(c.text), c.instant);
    }
    // Years that need a sign.
    const Case signed_years[] = {
        {at(-1, 12, 31, 23, 30, 0), "-0001-12-31T23:30:00Z"},
        {at(-5, 1, 1, 0, 0, 0, 500'000'000), "-0005-01-01T00:00:00.500Z"},
        {at(10000, 1, 1, 0, 30, 0), "+10000-01-01T00:30:00Z"},
        {at(12000, 6, 1, 0, 0, 0), "+12000-06-01T00:00:00Z"},
    };
    // Formatting only: the parser wants exactly four digits at the start and would refuse these
    // signed years.
    for (const auto& c : signed_years)
        EXPECT_EQ(format_rfc3339(c.instant), c.text);
    EXPECT_EQ(format_rfc3339_seconds(at(2025, 5, 1, 10, 0, 0).seconds), "2025-05-01T10:00:00Z");
    Instant current = now();
    // now() has no fixed value to compare with, so its properties are checked: a fraction below
    // one second, and an exact return trip through text, which would fail if digits were dropped.
    EXPECT_LT(current.subsecond, seconds(1));
    EXPECT_EQ(parse_rfc3339(format_rfc3339(current)), current);
}

}  // namespace
}  // namespace tamsel::time
