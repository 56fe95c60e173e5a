// The user's directories from the environment, read wide: the user's name need not fit the
// code page.
#include <cstdlib>
#include <string>

#include "platform/dirs.h"

namespace tamsel::dirs {

namespace {

// A variable that is set and not empty.
std::optional<std::filesystem::path> variable(const wchar_t* name) {
    if (const wchar_t* value = ::_wgetenv(name); value != nullptr && *value != L'\0')
        return std::filesystem::path(value);
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home() {
    return variable(L"USERPROFILE");
}

std::optional<std::filesystem::path> application_data() {
    return variable(L"APPDATA");
}

std::optional<std::filesystem::path> path_variable(const char* name) {
    std::wstring wide(name, name + std::char_traits<char>::length(name));
    if (const wchar_t* value = ::_wgetenv(wide.c_str()))
        return std::filesystem::path(value);
    return std::nullopt;
}

std::optional<std::filesystem::path> cache_base() {
    return variable(L"LOCALAPPDATA");
}

}  // namespace tamsel::dirs
