/*
 * Checks the default directories against the real HOME and current directory of the process. Both
 * are global state, so each test first creates a guard whose destructor puts the old values back;
 * tests sharing a process must therefore not run at the same time.
 */
#include "ui/ui.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "platform/dirs.h"
#include "support/files.h"

namespace tamsel::ui {
namespace {

namespace stdfs = std::filesystem;

// Sets HOME and the current directory for one test and restores both afterwards.
class Surroundings {
  public:
    Surroundings() : old_cwd_(stdfs::current_path()) {
        // Copied, since a later setenv may invalidate the pointer; an unset HOME leaves the
        // optional empty, and the destructor then unsets it again.
        if (const char* home = std::getenv("HOME"))
            old_home_ = home;
    }
    ~Surroundings() {
        stdfs::current_path(old_cwd_);
        if (old_home_) {
            ::setenv("HOME", old_home_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    void home(const std::string& value) { ::setenv("HOME", value.c_str(), 1); }
    void cwd(const stdfs::path& path) { stdfs::current_path(path); }

  private:
    stdfs::path old_cwd_;
    std::optional<std::string> old_home_;
};

TEST(DefaultDirectories, FollowHomeAndCurrentDirectory) {
    Surroundings surroundings;
    testing::TempDir dir;
    // The system reports the current directory with symbolic links resolved, so the expected path
    // must be resolved too.
    auto work = stdfs::canonical(dir.path());
    surroundings.home("/home/player");
    surroundings.cwd(work);

    EXPECT_EQ(dot_minecraft_location(), "/home/player/.minecraft");
    EXPECT_EQ(current_location(), work.string());
    EXPECT_EQ(server_location(), (work / "server").string());
}

TEST(DefaultDirectories, DeletedCurrentDirectoryFallsBackToHome) {
    Surroundings surroundings;
    testing::TempDir dir;
    auto gone = dir.path() / "gone";
    stdfs::create_directory(gone);
    surroundings.cwd(gone);
    // Linux allows removing the current directory; asking for it then fails, which leads to the
    // fallback.
    stdfs::remove(gone);
    surroundings.home("/home/player");

    EXPECT_EQ(current_location(), "/home/player");
    EXPECT_EQ(server_location(), "/home/player/server");
    EXPECT_EQ(dot_minecraft_location(), "/home/player/.minecraft");
}

TEST(DefaultDirectories, PathThatIsNotUtf8BecomesRoot) {
    Surroundings surroundings;
    // These two bytes never occur in UTF-8. The whole path gives way to "/", not just the bad
    // part.
    surroundings.home("/home/\xff\xfe");
    EXPECT_EQ(dot_minecraft_location(), "/");
}

TEST(DefaultDirectories, EmptyHomeUsesThePasswordDatabase) {
    Surroundings surroundings;
    surroundings.home("");
    // The account's home differs between machines, so the expected path is built from this result.
    auto home = dirs::home();
    ASSERT_TRUE(home.has_value());
    EXPECT_FALSE(home->empty());
    EXPECT_EQ(dot_minecraft_location(), (*home / ".minecraft").string());
}

}  // namespace
}  // namespace tamsel::ui
