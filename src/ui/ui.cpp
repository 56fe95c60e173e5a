#include "ui/ui.h"

#include <filesystem>

#include "platform/dirs.h"
#include "platform/fs.h"

namespace tamsel::ui {

namespace {

std::filesystem::path home_else_current() {
    if (auto home = dirs::home())
        return *home;
    if (auto current = dirs::current())
        return *current;
    return "/";
}

std::filesystem::path current_else_home() {
    if (auto current = dirs::current())
        return *current;
    if (auto home = dirs::home())
        return *home;
    return "/";
}

}  // namespace

std::string dot_minecraft_location() {
    // The official launcher keeps its directory in the roaming application data, where the
    // system has one.
    if (auto app_data = dirs::application_data())
        return fs::display(*app_data / ".minecraft", "/");
    return fs::display(home_else_current() / ".minecraft", "/");
}

std::string current_location() {
    return fs::display(current_else_home(), "/");
}

std::string server_location() {
    return fs::display(current_else_home() / "server", "/");
}

}  // namespace tamsel::ui
