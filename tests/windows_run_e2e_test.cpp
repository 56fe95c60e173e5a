// `server ... run` of the Windows build under Wine, with a Windows stand-in for java: the
// program that records its directory and arguments for the Windows process tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/test_support.h"

namespace tamsel::e2e {
namespace {

namespace fs = std::filesystem;
using tamsel::testing::read_text;
using tamsel::testing::TempDir;

// What the stand-in recorded: its working directory, then its arguments after the first.
std::vector<std::string> recorded(const fs::path& file) {
    std::vector<std::string> fields;
    std::string field;
    for (char c : read_text(file)) {
        if (c == '\0') {
            fields.push_back(field);
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    return fields;
}

class WindowsServerRun : public SharedMirrorTest {
  protected:
    void SetUp() override {
        if (!installer_is_windows())
            GTEST_SKIP() << "for the Windows build (TAMSEL_E2E_INSTALLER)";
        SharedMirrorTest::SetUp();
        ASSERT_TRUE(fs::exists(standin_)) << standin_ << " (built with the Windows tests)";
    }
    // The stand-in writes its record to the file named by its first argument.
    RunResult run(const fs::path& record, const std::string& exit_status) {
        return run_installer({"server", "-d", dir_.string(), "-m", "1.8.9", "--loader-type",
                              "fabric", "--loader-version", "0.16.10", "run", "--java",
                              shown_path(standin_), "--args", shown_path(record)},
                             with_env(mirror().env(), {"TAMSEL_STANDIN_EXIT=" + exit_status}));
    }

    TempDir temp_;
    fs::path dir_ = temp_.path() / "server";
    fs::path standin_ = installer_path().parent_path() / "tamsel-standin-child.exe";
};

TEST_F(WindowsServerRun, StartsJavaInTheServerDirectoryAndEndsWithItsStatus) {
    struct Case {
        std::string status;
        std::string failure;  // empty: success
    };
    for (const Case& c : std::vector<Case>{{"0", ""},
                                           {"3", "Server exited with status 3"},
                                           {"255", "Server exited with status 255"}}) {
        SCOPED_TRACE("status " + c.status);
        const fs::path record = temp_.path() / ("record-" + c.status + ".bin");
        RunResult result = run(record, c.status);
        EXPECT_EQ(result.exit_status, std::stoi(c.status)) << result.err;
        if (c.failure.empty()) {
            EXPECT_EQ(result.err.find(kFailurePrefix), std::string::npos) << result.err;
        } else {
            EXPECT_TRUE(result.err.ends_with("\n" + std::string(kFailurePrefix) + c.failure))
                << result.err;
        }
        const std::string jar = shown_path(fs::canonical(dir_ / "fabric-server-launch.jar"));
        EXPECT_EQ(recorded(record), (std::vector<std::string>{shown_path(fs::canonical(dir_)),
                                                              "-jar", jar, "nogui"}));
    }
}

}  // namespace
}  // namespace tamsel::e2e
