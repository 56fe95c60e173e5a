#pragma once
// The user's directories as the system names them: home, application data, cache base and the
// current directory. Each is absent when the system names none.
#include <filesystem>
#include <optional>

namespace tamsel::dirs {

// $HOME when set and not empty, else the password database's entry; %USERPROFILE% on Windows.
std::optional<std::filesystem::path> home();
// The roaming application data, %APPDATA%, when set and not empty; none outside Windows.
std::optional<std::filesystem::path> application_data();
// Where per-user caches go: $XDG_CACHE_HOME when set and absolute, else ~/.cache;
// %LOCALAPPDATA% when set and not empty on Windows.
std::optional<std::filesystem::path> cache_base();
// The path an environment variable names, read wide on Windows: none when unset, an empty path
// when set and empty.
std::optional<std::filesystem::path> path_variable(const char* name);
// None when it cannot be read, for example when it was removed.
std::optional<std::filesystem::path> current();

}  // namespace tamsel::dirs
