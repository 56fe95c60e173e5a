/*
 * Tests the Windows lookup by pointing the environment variables it reads at made-up values and a
 * temporary directory tree. The Variable objects must live until java_locations_from_environment
 * has returned; they put the old values back when the test ends.
 */
#include "actions/server/java_locations.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <random>

namespace tamsel::actions::server {
namespace {

namespace stdfs = std::filesystem;

// Sets an environment variable while alive, and restores it after.
class Variable {
  public:
    // The old value is copied before the new one is set, since the pointer from _wgetenv may not
    // outlive a change to the environment. `name` is kept as a pointer and must outlive the
    // object, as the literals used here do.
    Variable(const wchar_t* name, const std::wstring& value) : name_(name) {
        if (const wchar_t* old = ::_wgetenv(name))
            saved_ = old;
        ::_wputenv_s(name, value.c_str());
    }
    // On Windows, setting an empty value removes the variable, so one that was not set before is
    // unset again.
    ~Variable() { ::_wputenv_s(name_, saved_ ? saved_->c_str() : L""); }
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;

  private:
    const wchar_t* name_;
    std::optional<std::wstring> saved_;
};

TEST(JavaLocationsWin, TheRuntimeIsJavaExeBelowBin) {
    EXPECT_EQ(java_in_home(L"C:\\jdk"), stdfs::path(L"C:\\jdk\\bin\\java.exe"));
}

TEST(JavaLocationsWin, PathJavaHomeAndTheUsualPlacesComeFromTheEnvironment) {
    // The random number keeps runs that share the temporary directory apart.
    std::random_device random;
    stdfs::path root =
        stdfs::temp_directory_path() / ("tamsel-java-win-" + std::to_string(random()));
    // Follows the launcher's <component>/<platform>/<component> layout and is really created on
    // disk, below the directory that APPDATA is set to.
    stdfs::path bundled = root / "AppData" / ".minecraft" / "runtime" / "java-runtime-gamma" /
                          "windows-x64" / "java-runtime-gamma";
    stdfs::create_directories(bundled);
    // Covers a plain entry, a quoted one with a space and an empty one; three directories are
    // expected from the four entries.
    Variable path(L"PATH", L"C:\\a;\"C:\\b c\";;C:\\d");
    Variable java_home(L"JAVA_HOME", L"C:\\jdk-21");
    Variable program_files(L"ProgramFiles", (root / "Program Files").native());
    Variable app_data(L"APPDATA", (root / "AppData").native());

    JavaLocations locations = java_locations_from_environment();
    EXPECT_EQ(locations.java_home, stdfs::path(L"C:\\jdk-21"));
    EXPECT_EQ(locations.path_directories,
              (std::vector<stdfs::path>{L"C:\\a", L"C:\\b c", L"C:\\d"}));
    std::vector<std::pair<stdfs::path, std::string>> directories;
    for (const RuntimeDirectory& directory : locations.runtime_directories)
        directories.emplace_back(directory.parent, directory.prefix);
    // Looks for single entries instead of comparing the whole list, which also depends on the home
    // directory of the machine.
    auto has = [&](const stdfs::path& parent, const std::string& prefix) {
        return std::find(directories.begin(), directories.end(), std::pair{parent, prefix}) !=
               directories.end();
    };
    EXPECT_TRUE(has(root / "Program Files" / "Java", ""));
    EXPECT_TRUE(has(root / "Program Files" / "Eclipse Adoptium", ""));
    EXPECT_TRUE(has(root / "Program Files" / "Microsoft", "jdk"));
    // Homes registered on the test machine may be in the list too, so only the presence of the
    // bundled one is checked.
    EXPECT_NE(std::find(locations.runtime_homes.begin(), locations.runtime_homes.end(), bundled),
              locations.runtime_homes.end());
    std::error_code ec;
    // Failed EXPECT checks do not end the test, so this is still reached after one; the error_code
    // overload keeps a failed cleanup from throwing.
    stdfs::remove_all(root, ec);
}

}  // namespace
}  // namespace tamsel::actions::server
