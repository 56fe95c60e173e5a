#pragma once
// Default directories shown in help and used when the user names none.
#include <filesystem>
#include <optional>
#include <string>

namespace tamsel::ui {

// The home directory joined with ".minecraft" (base falls back to the current directory,
// then "/").
std::string dot_minecraft_location();
// The current directory (falls back to the home directory, then "/").
std::string current_location();
// The base of current_location joined with "server".
std::string server_location();

// The pieces, for the fallbacks: $HOME when set and not empty, else the password database.
std::optional<std::filesystem::path> home_directory();
std::optional<std::filesystem::path> current_directory();

}  // namespace tamsel::ui
