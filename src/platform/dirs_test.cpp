/*
 * Checks the directory lookups against variables overridden through ScopedEnv and against the
 * password entry of the user running the tests. The last test moves the whole process into a
 * temporary directory and back.
 */
#include "platform/dirs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/files.h"

namespace tamsel::dirs {
namespace {

namespace stdfs = std::filesystem;

using tamsel::testing::ScopedEnv;

std::string password_database_home() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(Dirs, CacheBaseFollowsXdgCacheHomeOnlyWhenAbsolute) {
    const std::string passwd_home = password_database_home();
    // Without a home here, the fallback rows would expect "/.cache" while cache_base() returns
    // nothing.
    ASSERT_FALSE(passwd_home.empty());
    struct Case {
        const char* home;  // nullptr: unset
        const char* xdg_cache_home;
        std::string expected;
    };
    const Case cases[] = {
        {"/home/player", nullptr, "/home/player/.cache"},
        {"/home/player", "/var/cache/player", "/var/cache/player"},
        {"/home/player", "/", "/"},
        {"/home/player", "", "/home/player/.cache"},
        {"/home/player", "relative/cache", "/home/player/.cache"},
        {"/home/player", "./cache", "/home/player/.cache"},
        {"/home/pl\xc3\xa4yer", nullptr, "/home/pl\xc3\xa4yer/.cache"},
        {"", nullptr, passwd_home + "/.cache"},
        {nullptr, "relative", passwd_home + "/.cache"},
        {nullptr, "/xdg", "/xdg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("HOME=") + (c.home ? c.home : "(unset)") +
                     " XDG_CACHE_HOME=" + (c.xdg_cache_home ? c.xdg_cache_home : "(unset)"));
        ScopedEnv home("HOME", c.home);
        ScopedEnv xdg("XDG_CACHE_HOME", c.xdg_cache_home);
        std::optional<stdfs::path> base = cache_base();
        ASSERT_TRUE(base.has_value());
        // Compares the raw strings: path equality goes element by element and would accept a
        // doubled slash.
        EXPECT_EQ(base->native(), c.expected);
    }
}

TEST(Dirs, HomeIsTheVariableElseThePasswordDatabase) {
    {
        ScopedEnv home("HOME", "/home/player");
        EXPECT_EQ(dirs::home(), stdfs::path("/home/player"));
    }
    // The cast gives both elements one type; a bare nullptr beside "" would not let the list's
    // type be deduced.
    for (const char* unusable : {"", static_cast<const char*>(nullptr)}) {
        ScopedEnv home("HOME", unusable);
        EXPECT_EQ(dirs::home(), stdfs::path(password_database_home()));
    }
}

TEST(Dirs, NoApplicationDataOutsideWindows) {
    // Set on purpose, to show that the variable is ignored here.
    ScopedEnv app_data("APPDATA", "/somewhere");
    EXPECT_EQ(application_data(), std::nullopt);
}

TEST(Dirs, CurrentIsAbsentOnceRemoved) {
    testing::TempDir dir;
    const stdfs::path previous = stdfs::current_path();
    // The system reports the current directory with links resolved, so a temporary directory
    // reached through a link would otherwise not equal `before`.
    const stdfs::path gone = stdfs::canonical(dir.path()) / "gone";
    stdfs::create_directory(gone);
    stdfs::current_path(gone);
    std::optional<stdfs::path> before = current();
    stdfs::remove(gone);
    std::optional<stdfs::path> after = current();
    // Goes back before the checks, because the current directory belongs to the process and later
    // tests would start in a removed one.
    stdfs::current_path(previous);
    EXPECT_EQ(before, gone);
    EXPECT_EQ(after, std::nullopt);
}

}  // namespace
}  // namespace tamsel::dirs
