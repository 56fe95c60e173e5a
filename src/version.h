#pragma once
#include <string_view>

namespace tamsel {

// The program version: banner, command-line version output and the HTTP user agent.
inline constexpr std::string_view VERSION = "0.1.5";

}  // namespace tamsel
