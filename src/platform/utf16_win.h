#pragma once
// UTF-8 and the UTF-16 of the Windows API.
#include <string>
#include <string_view>

namespace tamsel::utf16 {

// Invalid UTF-8 becomes U+FFFD.
std::wstring from_utf8(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view wide);

}  // namespace tamsel::utf16
