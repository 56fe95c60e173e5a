#pragma once
// Levelled logger writing one line per record to standard error.
// Hand-written: spdlog has no continuation indent, no per-level colour range and no
// longest-prefix target filter, which the installer's log format needs.
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsel::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

// Reads the filter from TAMSEL_LOG (default "tamsel_installer=info") and the colour choice
// from TAMSEL_LOG_STYLE. Writes a warning line for every directive it cannot understand.
void init_from_env();

// True when a record of this level and target passes the level part of the filter.
bool enabled(Level level, std::string_view target);

// Formats and writes one record (after the message filter) in a single write.
void write(Level level, std::string_view target, std::string_view message);

// Lets no record above `level` pass, whatever the filter says (--quiet).
void limit_level(Level level);

// A live status line (download progress) kept below the log on a terminal: every record
// clears it first and draws it again afterwards. Does nothing when standard error is not a
// terminal or is a dumb one (TERM=dumb), which cannot redraw a line. An empty text removes
// the line.
void set_status(std::string text);
bool status_supported();

// The pieces below are what init_from_env and write are made of; they are exposed so that
// the filter grammar, the colour rules and the line format can be checked on their own.

// One directive: records whose target starts with `target` pass up to `max_level`
// (0 = off, else a Level value). An empty target matches every record.
struct Directive {
    std::string target;
    int max_level = 0;
};

struct Filter {
    // At most one directive per target; matching picks the longest matching target.
    std::vector<Directive> directives;
    // Empty when there is no message filter; else an unanchored RE2 search on the message as
    // it was logged (before its control characters are escaped for the line).
    std::function<bool(std::string_view)> message_matches;

    bool allows(Level level, std::string_view target) const;
    bool allows_message(std::string_view message) const;
    // The most verbose level any directive lets through (0 when all are off).
    int max_level() const;
};

// Parses a filter text (the value of TAMSEL_LOG). Every directive or pattern it cannot understand
// adds one warning line (without line feed) to `warnings` and is skipped.
Filter parse_filter(std::string_view filter_text, std::vector<std::string>& warnings);

enum class Style { Auto, Always, Never };
// "always", "never", "auto"; anything else (or nothing) is Auto.
Style parse_style(std::optional<std::string_view> value);

// The environment facts the "auto" colour choice depends on.
struct ColourEnvironment {
    std::optional<std::string> no_color, clicolor_force, clicolor, term, ci;
    bool stderr_is_terminal = false;
};
ColourEnvironment colour_environment_from_process();
bool colour_in_effect(Style style, const ColourEnvironment& environment);

// One complete log line, line feed included.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::sys_seconds time, bool colour);

// Replaces the process-wide configuration (init_from_env uses it; tests may too) and looks
// again whether standard error is a terminal.
void configure(Filter filter, bool colour);

template <class... Args>
void record(Level level, std::string_view target, fmt::format_string<Args...> format,
            Args&&... args) {
    if (enabled(level, target))
        write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    record(Level::Error, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    record(Level::Warn, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    record(Level::Info, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    record(Level::Debug, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    record(Level::Trace, target, f, std::forward<Args>(a)...);
}

}  // namespace tamsel::log
