#pragma once
// Levelled logger writing one line per record to standard error.
// Hand-written: spdlog has no continuation indent, no per-level colour range and no
// longest-prefix target filter, which the installer's log format needs.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace tamsel::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

// Reads the filter from TAMSEL_LOG (default "tamsel_installer=info") and the colour choice
// from TAMSEL_LOG_STYLE. Writes a warning line for every directive it cannot understand.
void init_from_env();

// True when a record of this level and target passes the level part of the filter.
bool enabled(Level level, std::string_view target);

// Formats and writes one record (after the message filter) in a single write.
void write(Level level, std::string_view target, std::string_view message);

// A live status line (download progress) kept below the log on a terminal: every record
// clears it first and draws it again afterwards. Does nothing when standard error is not a
// terminal. An empty text removes the line.
void set_status(std::string text);
bool status_supported();

template <class... Args>
void record(Level level, std::string_view target, fmt::format_string<Args...> format,
            Args&&... args) {
    if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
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
