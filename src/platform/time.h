#pragma once
// RFC 3339 reading and writing on <chrono> (std::chrono::parse is missing in g++ 12).
#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel::time {

// A moment in UTC: whole seconds since 1970 and the nanoseconds into the next second.
// Unlike 64-bit nanoseconds since 1970 (about 1678 to 2261), this holds every date an
// RFC 3339 text can name.
struct Instant {
    std::chrono::sys_seconds seconds{};
    std::chrono::nanoseconds subsecond{};  // 0 .. 999'999'999

    friend auto operator<=>(const Instant&, const Instant&) = default;
};

// Reads an RFC 3339 date-time with a UTC offset ("Z" or +hh:mm / -hh:mm) as an instant in
// UTC. A text without offset or otherwise malformed gives nullopt.
std::optional<Instant> parse_rfc3339(std::string_view text);

// UTC, "Z" suffix; the fraction is empty for whole seconds, else 3, 6 or 9 digits, the
// fewest that hold the sub-second part exactly. A year outside 0 to 9999 (reachable through
// an offset) gets a sign and at least four digits: -0001, +10000.
std::string format_rfc3339(Instant instant);

// UTC with whole seconds, as in log lines: 2025-05-01T10:00:00Z.
std::string format_rfc3339_seconds(std::chrono::sys_seconds instant);

Instant now();

}  // namespace tamsel::time
