/*
 * Works out the default directories and returns them as text. Each location function takes the
 * home or the current directory as its base, in an order of its own, with "/" as the last resort,
 * and hands the finished path to fs::display. The two lookups report failure as an empty optional,
 * which is what moves the choice on to the next candidate.
 */
#include "ui/ui.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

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
#ifdef _WIN32
    // The profile directory; wide, since the user's name need not fit the code page.
    if (const wchar_t* home = ::_wgetenv(L"USERPROFILE"); home != nullptr && *home != L'\0')
        return std::filesystem::path(home);
    return std::nullopt;
#else
    // An empty HOME counts as unset; used as a base it would make ".minecraft" a relative path.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return home;
    long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no size, hence the fixed 16384 bytes.
    std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry and then leaves found null, so both are
    // tested. pw_dir points into buffer and must be copied before the function returns.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
#endif
}

std::optional<std::filesystem::path> current_directory() {
    std::error_code error;
    // The overload with an error code turns a deleted current directory into an empty result
    // instead of an exception.
    auto path = std::filesystem::current_path(error);
    if (error)
        return std::nullopt;
    return path;
}

std::string dot_minecraft_location() {
#ifdef _WIN32
    // The official launcher keeps its directory in the roaming application data.
    if (const wchar_t* app_data = ::_wgetenv(L"APPDATA"); app_data != nullptr && *app_data != L'\0')
        return fs::display(std::filesystem::path(app_data) / ".minecraft", "/");
#endif
    return fs::display(home_else_current() / ".minecraft", "/");
}

std::string current_location() {
    return fs::display(current_else_home(), "/");
}

std::string server_location() {
    return fs::display(current_else_home() / "server", "/");
}

}  // namespace tamsel::ui
