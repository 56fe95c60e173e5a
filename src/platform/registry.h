#pragma once
// Reading the Windows registry's HKEY_LOCAL_MACHINE (its 64-bit view). Elsewhere there is no
// registry: every key is missing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::registry {

// The names of the subkeys of `key` ("SOFTWARE\\JavaSoft\\JDK"), as UTF-8; none when the key
// is missing.
std::vector<std::string> subkeys(std::string_view key);
// The text value `name` of `key`, as UTF-8; none when the key or value is missing or is no
// text.
std::optional<std::string> text_value(std::string_view key, std::string_view name);

}  // namespace tamsel::registry
