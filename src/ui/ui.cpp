#include "ui/ui.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/fs.h"

namespace tamsel::ui {

namespace {

std::filesystem::path home_else_current() {
    if (auto home = home_directory())
        return *home;
    if (auto current = current_directory())
        return *current;
    return "/";
}

std::filesystem::path current_else_home() {
    if (auto current = current_directory())
        return *current;
    if (auto home = home_directory())
        return *home;
    return "/";
}

}  // namespace

std::optional<std::filesystem::path> home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return home;
    long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> current_directory() {
    std::error_code error;
    auto path = std::filesystem::current_path(error);
    if (error)
        return std::nullopt;
    return path;
}

std::string dot_minecraft_location() {
    return fs::display(home_else_current() / ".minecraft", "/");
}

std::string current_location() {
    return fs::display(current_else_home(), "/");
}

std::string server_location() {
    return fs::display(current_else_home() / "server", "/");
}

}  // namespace tamsel::ui
