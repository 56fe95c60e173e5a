#pragma once
// A path from UTF-8 text (command-line values, names from documents). On Windows a path made
// from a std::string is decoded in the C runtime's code page, not as UTF-8.
#include <filesystem>
#include <string>
#include <string_view>

namespace tamsel::fs {

inline std::filesystem::path path_from_utf8(std::string_view utf8) {
#ifdef _WIN32
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#else
    return std::filesystem::path(std::string(utf8));
#endif
}

}  // namespace tamsel::fs
