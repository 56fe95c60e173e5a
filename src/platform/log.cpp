/*
 * Formats log records and writes them to standard error, filtered by level, target and message
 * pattern, and keeps one status line drawn below them on a terminal. All state sits in a single
 * process-wide logger that works with built-in defaults until init_from_env() or configure()
 * replaces its filter and colour choice. A record passes two gates: enabled() judges level and
 * target, then write() judges the text, formats it and prints it. Writes of records and status
 * share a mutex, so the two never interleave.
 */
#include "platform/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <re2/re2.h>

#include "platform/fs.h"
#include "platform/text.h"
#include "platform/time.h"

namespace tamsel::log {

namespace {

// Used before any configuration, and again when TAMSEL_LOG is unset or is not valid UTF-8.
constexpr std::string_view DEFAULT_FILTER = "tamsel_installer=info";

constexpr std::string_view RESET = "\x1b[0m";
constexpr std::string_view BRIGHT_BLACK = "\x1b[90m";

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "?";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error:
            return "\x1b[1m\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[36m";
    }
    return "";
}

// 0 for off, else the Level value; nullopt when the text names no level.
std::optional<int> parse_level(std::string_view text) {
    // The index is the result, so the order must follow the numeric values of Level, with "off" at
    // 0.
    static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
    for (int i = 0; i < 6; ++i) {
        if (text::equals_ignoring_ascii_case(text, names[i]))
            return i;
    }
    return std::nullopt;
}

std::string_view trim(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Keeps targets unique: a repeated target overwrites the earlier level, so "a=info,a=debug" leaves
// a at debug.
void add_directive(Filter& filter, std::string target, int max_level) {
    for (auto& directive : filter.directives) {
        if (directive.target == target) {
            directive.max_level = max_level;
            return;
        }
    }
    filter.directives.push_back({std::move(target), max_level});
}

// Keeps unset (nullopt) apart from set but empty, which the colour rules need. The value is
// copied, so later changes to the environment cannot alter it.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

// Writes all of `data` to standard error; a short write is continued, so a record is one
// write(2) in every case that matters.
// A failed write of a log line has nowhere to be reported.
void write_stderr(std::string_view data) {
    [[maybe_unused]] Status ignored = fs::write_all(STDERR_FILENO, data);
}

struct Logger {
    std::mutex mutex;  // guards the writes and `status`
    // The highest level that can pass, kept beside the filter so that enabled() can refuse most
    // calls without touching the filter. limit_level() may hold it below the filter's own maximum.
    std::atomic<int> max_level{static_cast<int>(Level::Info)};
    // Swapped as a whole: a thread still using the old filter holds a reference to it, so
    // configure() never frees it under a reader.
    std::atomic<std::shared_ptr<const Filter>> filter;
    std::atomic<bool> colour{false};
    std::atomic<bool> stderr_is_terminal{::isatty(STDERR_FILENO) == 1};
    std::atomic<bool> status_drawn{false};  // on a terminal that can redraw a line
    // The text now on the terminal's last line, empty when none is drawn; write() needs it to
    // redraw the line after a record.
    std::string status;

    Logger() {
        std::vector<std::string> ignored;
        filter.store(std::make_shared<const Filter>(parse_filter(DEFAULT_FILTER, ignored)));
    }
};

Logger& logger() {
    // Built on first use, and the language makes that initialisation thread-safe, so logging works
    // from any thread before configuration.
    static Logger instance;
    return instance;
}

}  // namespace

// The longest matching target decides, whatever the order of directives. With "a=warn,a::b=debug",
// target "a::b::c" gets debug and "a::x" gets warn. Matching is by plain text prefix, so "net"
// also covers "network"; an empty target covers everything, and no match means refused.
bool Filter::allows(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& directive : directives) {
        if (target.starts_with(directive.target) &&
            (best == nullptr || directive.target.size() > best->target.size())) {
            best = &directive;
        }
    }
    return best != nullptr && static_cast<int>(level) <= best->max_level;
}

// Without a pattern every message passes.
bool Filter::allows_message(std::string_view message) const {
    return !message_matches || message_matches(message);
}

// An upper bound over all targets; 0, when all are off, lies below every level and so refuses
// everything.
int Filter::max_level() const {
    int result = 0;
    for (const auto& directive : directives)
        result = std::max(result, directive.max_level);
    return result;
}

// Reads "directive,directive/pattern". For example "warn,net=debug/time.*out" sets warn for all
// targets and debug for net, and passes only messages containing a match. Bad parts add a warning
// and are skipped, so the result is usable for any input.
Filter parse_filter(std::string_view filter_text, std::vector<std::string>& warnings) {
    Filter filter;
    std::string_view directives = filter_text;
    std::optional<std::string_view> pattern;
    // Only the first slash splits; later ones belong to the pattern, so "info/a/b" searches for
    // "a/b".
    if (auto slash = filter_text.find('/'); slash != std::string_view::npos) {
        directives = filter_text.substr(0, slash);
        pattern = filter_text.substr(slash + 1);
    }

    while (true) {
        auto comma = directives.find(',');
        // On the last item comma is npos, and substr then takes all that remains.
        std::string_view item = trim(directives.substr(0, comma));
        if (!item.empty()) {
            auto equals = item.find('=');
            if (equals == std::string_view::npos) {
                // A lone word is a level for all targets if it names one, otherwise a target with
                // everything enabled. A misspelt level such as "inf" therefore becomes a target,
                // without a warning.
                if (auto level = parse_level(item)) {
                    add_directive(filter, "", *level);
                } else {
                    add_directive(filter, std::string(item), static_cast<int>(Level::Trace));
                }
            } else {
                std::string_view target = trim(item.substr(0, equals));
                std::string_view rest = item.substr(equals + 1);
                if (rest.find('=') != std::string_view::npos) {
                    warnings.push_back(
                        fmt::format("warning: invalid logging spec '{}', ignoring it", item));
                } else if (trim(rest).empty()) {
                    // "net=" means the same as a bare "net": every level.
                    add_directive(filter, std::string(target), static_cast<int>(Level::Trace));
                } else if (auto level = parse_level(trim(rest))) {
                    add_directive(filter, std::string(target), *level);
                } else {
                    warnings.push_back(
                        fmt::format("warning: invalid logging spec '{}', ignoring it", trim(rest)));
                }
            }
        }
        if (comma == std::string_view::npos)
            break;
        directives.remove_prefix(comma + 1);
    }
    // A filter without a single directive still lets errors through.
    if (filter.directives.empty())
        add_directive(filter, "", static_cast<int>(Level::Error));

    if (pattern) {
        // RE2 matches in linear time without recursion, so remote text of any length is safe
        // to search; it reports a pattern it cannot compile through ok() instead of stderr.
        RE2::Options options;
        options.set_log_errors(false);
        auto regex = std::make_shared<const RE2>(re2::StringPiece(*pattern), options);
        if (regex->ok()) {
            // The closure shares ownership of the compiled pattern, which thus lives as long as
            // any copy of the filter. PartialMatch finds the pattern anywhere in the message.
            filter.message_matches = [regex](std::string_view message) {
                return RE2::PartialMatch(re2::StringPiece(message), *regex);
            };
        } else {
            warnings.push_back(
                fmt::format("warning: invalid regex filter '{}', ignoring it", *pattern));
        }
    }
    return filter;
}

// The match is exact, so an unset value, "auto" and "Always" all give Auto.
Style parse_style(std::optional<std::string_view> value) {
    if (value == "always")
        return Style::Always;
    if (value == "never")
        return Style::Never;
    return Style::Auto;
}

ColourEnvironment colour_environment_from_process() {
    return {env("NO_COLOR"), env("CLICOLOR_FORCE"),       env("CLICOLOR"), env("TERM"),
            env("CI"),       ::isatty(STDERR_FILENO) == 1};
}

// The order of checks is the precedence: an explicit style beats the environment, NO_COLOR beats
// CLICOLOR_FORCE, and CLICOLOR_FORCE beats both CLICOLOR=0 and the need for a terminal.
bool colour_in_effect(Style style, const ColourEnvironment& e) {
    if (style == Style::Never)
        return false;
    if (style == Style::Always)
        return true;
    if (e.no_color && !e.no_color->empty())
        return false;
    if (e.clicolor_force && !e.clicolor_force->empty())
        return true;
    if (e.clicolor == "0")
        return false;
    if (!e.stderr_is_terminal)
        return false;
    // Even a terminal needs one sign of colour support. TERM=dumb alone gives none, but TERM=dumb
    // with CI set gives colour.
    if ((e.term && *e.term != "dumb") || e.clicolor || e.ci)
        return true;
    return false;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::sys_seconds time, bool colour) {
    std::string line;
    line.reserve(48 + target.size() + message.size());
    auto bracket = [&](char c) {
        if (colour)
            line += BRIGHT_BLACK;
        line += c;
        if (colour)
            line += RESET;
    };
    bracket('[');
    line += time::format_rfc3339_seconds(time);
    line += ' ';
    if (colour)
        line += level_colour(level);
    // Padding to five characters lines up the targets: "INFO " takes the same width as "ERROR".
    line += fmt::format("{:<5}", level_name(level));
    if (colour)
        line += RESET;
    line += ' ';
    line += target;
    bracket(']');
    line += ' ';
    // Messages carry remote text (version ids, paths, server replies), so control characters
    // are shown as escapes and cannot drive the terminal. A line feed stays the continuation
    // break: the line after it is indented, so it cannot pass for a record of its own.
    for (std::size_t start = 0;;) {
        std::size_t end = message.find('\n', start);
        // On the last piece end is npos; the count is then larger than what is left, and substr
        // cuts it to the end of the message.
        line += text::escape_control(message.substr(start, end - start));
        if (end == std::string_view::npos)
            break;
        line += "\n    ";
        start = end + 1;
    }
    line += '\n';
    return line;
}

void configure(Filter filter, bool colour) {
    Logger& state = logger();
    // Must be read before the filter is moved from on the next line.
    state.max_level.store(filter.max_level());
    state.filter.store(std::make_shared<const Filter>(std::move(filter)));
    state.colour.store(colour);
    bool terminal = ::isatty(STDERR_FILENO) == 1;
    state.stderr_is_terminal.store(terminal);
    // An unset TERM counts as able to redraw; only "dumb" rules a terminal out.
    state.status_drawn.store(terminal && env("TERM") != "dumb");
}

// Can only lower the level, and lasts until the next configure(), which stores the new filter's
// maximum; call it after configuring.
void limit_level(Level level) {
    Logger& state = logger();
    state.max_level.store(std::min(state.max_level.load(), static_cast<int>(level)));
}

void init_from_env() {
    std::optional<std::string> filter_text = env("TAMSEL_LOG");
    if (!filter_text || !text::is_valid_utf8(*filter_text))
        filter_text = std::string(DEFAULT_FILTER);
    std::vector<std::string> warnings;
    Filter filter = parse_filter(*filter_text, warnings);
    // Written directly, not as records, so the filter being set up cannot hide complaints about
    // itself.
    for (const auto& warning : warnings)
        write_stderr(warning + "\n");

    std::optional<std::string> style_text = env("TAMSEL_LOG_STYLE");
    Style style =
        parse_style(style_text ? std::optional<std::string_view>(*style_text) : std::nullopt);
    configure(std::move(filter), colour_in_effect(style, colour_environment_from_process()));
}

// The cheap test comes first: a level above the maximum returns before the filter is loaded.
bool enabled(Level level, std::string_view target) {
    Logger& state = logger();
    if (static_cast<int>(level) > state.max_level.load(std::memory_order_relaxed))
        return false;
    return state.filter.load()->allows(level, target);
}

// Tests only the message pattern. Level and target are not checked again here, so a caller must
// ask enabled() first.
void write(Level level, std::string_view target, std::string_view message) {
    Logger& state = logger();
    if (!state.filter.load()->allows_message(message))
        return;
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::string line = format_line(level, target, message, now, state.colour.load());

    std::lock_guard lock(state.mutex);
    if (state.stderr_is_terminal && !state.status.empty()) {
        // Returns to column one and erases the status, prints the record, whose line feed moves
        // down a line, then draws the status again there. It goes out as one string, so the status
        // is not left missing between two writes.
        line = "\r\x1b[K" + line + "\r" + state.status + "\x1b[K";
    }
    write_stderr(line);
}

// Replaces the status line; an empty text removes it. The text must fit on one terminal row,
// because the carriage return and erase reach only the row the cursor is on.
void set_status(std::string text) {
    Logger& state = logger();
    if (!state.status_drawn)
        return;
    std::lock_guard lock(state.mutex);
    // Skips the write when nothing changed, so frequent calls with the same text cost no output.
    if (text == state.status)
        return;
    state.status = std::move(text);
    write_stderr(state.status.empty() ? std::string("\r\x1b[K") : "\r" + state.status + "\x1b[K");
}

bool status_supported() {
    return logger().status_drawn;
}

}  // namespace tamsel::log
