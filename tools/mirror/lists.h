#pragma once
// Header values that are lists: "a, b;q=0, c" (Accept-Encoding, If-None-Match) and the
// control API's "with=a,b".
#include <string_view>
#include <vector>

namespace tamsel::mirror {

inline std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The comma-separated items, each without the blanks around it; empty items kept, none for an
// empty text.
inline std::vector<std::string_view> split_list(std::string_view text) {
    std::vector<std::string_view> items;
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        items.push_back(trim(text.substr(0, comma)));
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
        if (text.empty())
            items.push_back(text);
    }
    return items;
}

}  // namespace tamsel::mirror
