#pragma once
// Default directories shown in help and used when the user names none.
#include <string>

namespace tamsel::ui {

std::string dot_minecraft_location();
std::string current_location();
std::string server_location();

}  // namespace tamsel::ui
