/*
 * Converts between UTF-8 and UTF-16 with two API calls each way: one measures, one fills a string
 * of that size.
 */
#include "platform/utf16_win.h"

#include <windows.h>

namespace tamsel::utf16 {

std::wstring from_utf8(std::string_view utf8) {
    // The API rejects a zero length, so empty input returns early.
    if (utf8.empty())
        return {};
    int n =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

std::string to_utf8(std::wstring_view wide) {
    if (wide.empty())
        return {};
    // The explicit length means no terminator is counted and embedded NULs are converted too.
    int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                  0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n,
                          nullptr, nullptr);
    return utf8;
}

}  // namespace tamsel::utf16
