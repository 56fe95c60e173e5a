/*
 * Finds the user's home and cache directories on POSIX systems, asking the environment first. The
 * cache lookup falls back to the home lookup, which in turn falls back to the password database.
 * Nothing is remembered between calls, so a changed variable shows at the next call.
 */
#include "platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tamsel::dirs {

namespace {

// A variable that is set and not empty.
std::optional<std::filesystem::path> variable(const char* name) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
        return std::filesystem::path(value);
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home() {
    if (auto from_environment = variable("HOME"))
        return from_environment;
    long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no definite limit, hence the fallback size. The strings in
    // `entry` point into this buffer, so it must live until the path is built.
    std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry yields 0 with `found` still null, so both are tested.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> application_data() {
    return std::nullopt;
}

std::optional<std::filesystem::path> path_variable(const char* name) {
    if (const char* value = std::getenv(name))
        return std::filesystem::path(value);
    return std::nullopt;
}

std::optional<std::filesystem::path> cache_base() {
    // A relative value is to be ignored, as if it were not set.
    if (auto xdg = variable("XDG_CACHE_HOME"); xdg && xdg->is_absolute())
        return xdg;
    if (auto user_home = home())
        return *user_home / ".cache";
    return std::nullopt;
}

}  // namespace tamsel::dirs
