#pragma once
// Inside the JSON module, shared by its sources: what a parsed document keeps beside its
// value (json.cpp reads it, json_decode.cpp decodes from it).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace tamsel::json::detail {

// Where one value ends and, for arrays and objects, where the slots of its elements or
// members start: the children of one container have consecutive slots.
struct Slot {
    std::size_t end = 0;  // byte offset of the value's last byte
    std::size_t children = 0;
};

// An object in which a key occurred more than once, found by its children index (unique
// among objects with members, and ascending in the order objects close).
struct Repeats {
    std::size_t children = 0;
    struct Duplicate {
        std::size_t member_index;
        std::size_t key_end;
    };
    std::vector<Duplicate> duplicates;
    // The first value of each member whose key was repeated (the object holds the last
    // one), by member index.
    struct Shadowed {
        std::size_t member_index;
        Value value;
        std::size_t slot;
    };
    std::vector<Shadowed> shadowed;
};

struct DocumentData {
    Value value;
    std::vector<Slot> slots;
    std::size_t root_slot = 0;
    std::vector<Repeats> repeats;
    std::vector<std::size_t> line_starts{0};

    Position position(std::size_t offset) const {
        auto after = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
        std::size_t line = static_cast<std::size_t>(after - line_starts.begin());
        return {line, offset - line_starts[line - 1] + 1};
    }

    const Repeats* repeats_of(const Slot& slot) const {
        auto found = std::lower_bound(
            repeats.begin(), repeats.end(), slot.children,
            [](const Repeats& r, std::size_t children) { return r.children < children; });
        return found != repeats.end() && found->children == slot.children ? &*found : nullptr;
    }
};

// The subtype of the binary values that hold a number's text (parse_keeping_numbers).
inline constexpr std::uint64_t kNumberTextSubtype = 0x4E;

// nlohmann's message without its exception id:
// "[json.exception.parse_error.101] parse error at ..." -> "parse error at ...".
std::string strip_exception_id(std::string_view what);

}  // namespace tamsel::json::detail
