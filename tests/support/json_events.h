#pragma once
// The JSON reader's events as one text, read whole or as the text arrives in pieces: a test
// and a fuzz target compare the two.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_reader.h"

namespace tamsel::testing {

// Every event with the offset its position was kept at.
struct JsonEventLog {
    const char* start = nullptr;
    const char* position = nullptr;
    std::string events;
    bool note(std::string_view event) {
        events += fmt::format("{}@{} ", event, position - start);
        return true;
    }
    bool null() { return note("null"); }
    bool boolean(bool v) { return note(v ? "true" : "false"); }
    bool number_integer(std::int64_t v) { return note(fmt::format("i{}", v)); }
    bool number_unsigned(std::uint64_t v) { return note(fmt::format("u{}", v)); }
    bool number_float(double v, const std::string&) { return note(fmt::format("f{}", v)); }
    bool binary(json::Value::binary_t&) { return false; }
    bool string(std::string& v) { return note("s" + v); }
    bool key(std::string& v) { return note("k" + v); }
    bool start_object(std::size_t) { return note("{"); }
    bool end_object() { return note("}"); }
    bool start_array(std::size_t) { return note("["); }
    bool end_array() { return note("]"); }
};

// Text that arrives `step` bytes at a time, or as far as the reader waits for.
struct ArrivingJsonText {
    std::string_view text;
    std::size_t step;
    std::size_t arrived = 0;
    std::size_t more(std::size_t wanted) {
        arrived = std::min(text.size(), std::max(arrived + step, wanted));
        return arrived;
    }
};

// The verdict and the events of reading `text` whole (no step) or `step` bytes at a time.
inline std::string read_json_events(std::string_view text, std::optional<std::size_t> step) {
    JsonEventLog log;
    log.start = text.data();
    bool ok = false;
    if (!step) {
        ok = json::EventReader<JsonEventLog>(text, log, &log.position).read();
    } else {
        ArrivingJsonText source{text, *step};
        ok = json::EventReader<JsonEventLog, ArrivingJsonText>(source, text.substr(0, 0), log,
                                                               &log.position)
                 .read();
    }
    return (ok ? "ok: " : "refused: ") + log.events;
}

}  // namespace tamsel::testing
