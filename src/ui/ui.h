#pragma once
// Default directories shown in help and used when the user names none.
#include <string>

namespace tamsel::ui {

// The application data (Windows) or the home directory joined with ".minecraft" (the home
// directory falls back to the current directory, then "/").
std::string dot_minecraft_location();
// The current directory (falls back to the home directory, then "/").
std::string current_location();
// The base of current_location joined with "server".
std::string server_location();

}  // namespace tamsel::ui
