// Which Java "server run" starts, the java listing, and what containers and services need of a
// start: the EULA accepted from the command line and arguments passed as they are. The server
// is the mirror's stand-in loader on the real JDK of this machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/files.h"

namespace tamsel::e2e {
namespace {

namespace fs = std::filesystem;
using tamsel::testing::read_text;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;

const fs::path kJdkHome = "/usr/lib/jvm/java-17-openjdk-amd64";

class JavaE2E : public SharedMirrorTest {
  protected:
    static void SetUpTestSuite() {
        SharedMirrorTest::SetUpTestSuite();
        temp_ = new TempDir();
        // 1.19.2 asks for Java 17, 1.8.9 for Java 8.
        for (const char* version : {"1.19.2", "1.8.9"}) {
            RunResult installed = run_installer(
                {"server", "-d", server_dir(version).string(), "-m", version, "--loader-type",
                 "fabric", "--loader-version", "0.16.10", "--download-minecraft"},
                mirror().env());
            install_log_ += installed.err;
            installed_ = installed_ && installed.exit_status == 0;
        }
    }
    static void TearDownTestSuite() {
        delete temp_;
        temp_ = nullptr;
        SharedMirrorTest::TearDownTestSuite();
    }
    void SetUp() override {
        SharedMirrorTest::SetUp();
        ASSERT_TRUE(installed_) << install_log_;
    }

    static fs::path server_dir(const std::string& version) { return temp_->path() / version; }

    // server ... run `more` for the installed `version`, with the JDK as JAVA_HOME and nothing
    // on PATH, the check as the product has it by default.
    static RunResult run(const std::string& version, std::vector<std::string> more,
                         std::vector<std::string> env = {}) {
        std::vector<std::string> args{"server", "-d",    server_dir(version).string(),
                                      "-m",     version, "run"};
        args.insert(args.end(), more.begin(), more.end());
        std::vector<std::string> base{"JAVA_HOME=" + kJdkHome.string(), "PATH=/nothing",
                                      "TAMSEL_JAVA_CHECK=error"};
        base.insert(base.end(), env.begin(), env.end());
        return run_installer(args, with_env(mirror().env(), base));
    }

    // The JDK as JAVA_HOME and nothing on PATH; under Wine PATH still has to find Wine.
    static std::vector<std::string> listing_env() {
        std::vector<std::string> env{"JAVA_HOME=" + kJdkHome.string()};
        if (!installer_is_windows())
            env.push_back("PATH=/nothing");
        return with_env(mirror().env(), env);
    }

    // Why the JDK of this machine cannot be started here; none when it can.
    static std::optional<std::string> no_jdk() {
        if (installer_is_windows())
            return "the JDK here is a Linux one";
        if (!fs::exists(kJdkHome / "bin/java"))
            return "no JDK at " + kJdkHome.string();
        return std::nullopt;
    }

  private:
    static inline TempDir* temp_ = nullptr;
    static inline bool installed_ = true;
    static inline std::string install_log_;
};

TEST_F(JavaE2E, JavaHomeIsUsedWhenItFitsAndNothingStartsWhenNoneDoes) {
    if (auto why = no_jdk())
        GTEST_SKIP() << *why;
    RunResult fits = run("1.19.2", {});
    ASSERT_EQ(fits.exit_status, 0) << fits.err;
    EXPECT_NE(fits.out.find("arg: nogui\n"), std::string::npos) << fits.out;
    std::string starting = "Starting: " + (kJdkHome / "bin/java").string() + " -jar ";
    EXPECT_NE(fits.err.find(starting), std::string::npos) << fits.err;

    // The game asks for 8: Java 17 does not run it, and nothing is started.
    RunResult old_game = run("1.8.9", {});
    EXPECT_EQ(old_game.exit_status, 1) << old_game.err;
    EXPECT_EQ(old_game.out.find("arg: nogui"), std::string::npos) << old_game.out;
    std::string failure = std::string(kFailurePrefix) + "Minecraft 1.8.9 needs Java 8; found: " +
                          (kJdkHome / "bin/java").string() + " 17.";
    EXPECT_NE(old_game.err.find(failure), std::string::npos) << old_game.err;
    EXPECT_TRUE(old_game.err.ends_with(". Install Java 8 or name one with --java\n"))
        << old_game.err;

    // Warned, it starts anyway; unchecked, java is looked for on PATH alone, as before.
    RunResult warned = run("1.8.9", {"--java-check", "warn"});
    EXPECT_EQ(warned.exit_status, 0) << warned.err;
    EXPECT_NE(warned.err.find("WARN"), std::string::npos) << warned.err;
    EXPECT_NE(warned.err.find("Minecraft 1.8.9 needs Java 8; found: "), std::string::npos);
    EXPECT_NE(warned.out.find("arg: nogui\n"), std::string::npos) << warned.out;
    RunResult unchecked = run("1.8.9", {}, {"TAMSEL_JAVA_CHECK=off"});
    EXPECT_EQ(unchecked.exit_status, 1);
    EXPECT_NE(unchecked.err.find("I/O error: kind NotFound"), std::string::npos) << unchecked.err;

    // An unknown check is warned about and the default applies.
    RunResult invalid = run("1.8.9", {}, {"TAMSEL_JAVA_CHECK=maybe"});
    EXPECT_EQ(invalid.exit_status, 1);
    EXPECT_NE(invalid.err.find("Ignoring TAMSEL_JAVA_CHECK='maybe': expected error, warn or off; "
                               "using error"),
              std::string::npos)
        << invalid.err;
}

// The probe's answers are kept in the cache directory: a restart starts no JVM to ask.
TEST_F(JavaE2E, ARestartProbesNothing) {
    if (auto why = no_jdk())
        GTEST_SKIP() << *why;
    TempDir cache;
    fs::path bin = cache.path() / "bin";
    fs::create_directories(bin);
    // A java on PATH that records its starts, then is the JDK.
    fs::path log = cache.path() / "started.log";
    write_text(bin / "java", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec " +
                                 (kJdkHome / "bin/java").string() + " \"$@\"\n");
    fs::permissions(bin / "java", fs::perms::owner_all);
    std::vector<std::string> env{"TAMSEL_CACHE_DIR=" + (cache.path() / "cache").string(),
                                 "PATH=" + bin.string(), "JAVA_HOME="};
    RunResult first = run("1.19.2", {}, env);
    ASSERT_EQ(first.exit_status, 0) << first.err;
    RunResult second = run("1.19.2", {}, env);
    ASSERT_EQ(second.exit_status, 0) << second.err;
    // One probe, then two starts of the server.
    std::string starts = read_text(log);
    EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), 3) << starts;
    EXPECT_TRUE(starts.starts_with("-XshowSettings:properties -version\n")) << starts;
    EXPECT_TRUE(fs::exists(cache.path() / "cache" / "java-runtimes.json"));
}

TEST_F(JavaE2E, TheEulaIsAcceptedAndArgumentsAfterDashesArePassedAsTheyAre) {
    if (auto why = no_jdk())
        GTEST_SKIP() << *why;
    const fs::path eula = server_dir("1.19.2") / "eula.txt";
    const std::string kept =
        "#By changing the setting below to TRUE you accept the EULA.\n"
        "#Tue Jan 02 10:00:00 UTC 2027\neula=false\nother=1\n";
    write_text(eula, kept);
    RunResult plain = run("1.19.2", {});
    ASSERT_EQ(plain.exit_status, 0) << plain.err;
    EXPECT_EQ(read_text(eula), kept);

    RunResult accepted =
        run("1.19.2", {"--accept-eula", "--args", "-Dfirst=1", "--", "-Dname=a b", "-Dlast"});
    ASSERT_EQ(accepted.exit_status, 0) << accepted.err;
    std::string text = read_text(eula);
    EXPECT_TRUE(text.starts_with("# eula=true written by tamsel-installer --accept-eula at 20"))
        << text;
    EXPECT_TRUE(
        text.ends_with("\n#By changing the setting below to TRUE you accept the EULA.\n"
                       "#Tue Jan 02 10:00:00 UTC 2027\neula=true\nother=1\n"))
        << text;
    // Each word after "--" is one argument, before -jar, after those of --args.
    EXPECT_NE(accepted.out.find("jvmarg: -Dfirst=1\njvmarg: -Dname=a b\njvmarg: -Dlast\n"),
              std::string::npos)
        << accepted.out;
    EXPECT_NE(accepted.err.find(" -Dfirst=1 \"-Dname=a b\" -Dlast -jar "), std::string::npos)
        << accepted.err;

    // A second acceptance leaves one comment of ours and one eula line.
    ASSERT_EQ(run("1.19.2", {"--accept-eula"}).exit_status, 0);
    std::string again = read_text(eula);
    EXPECT_EQ(again.substr(again.find('\n') + 1), text.substr(text.find('\n') + 1));
}

// The listing as JSON parses, and with -m marks the runtime a server would use.
TEST_F(JavaE2E, TheListingAsJsonParses) {
    RunResult listed = run_installer({"java", "--json", "-m", "1.19.2"}, listing_env());
    ASSERT_EQ(listed.exit_status, 0) << listed.err;
    auto document = nlohmann::json::parse(listed.out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << listed.out;
    ASSERT_TRUE(document.at("runtimes").is_array());
    EXPECT_EQ(document.at("minecraftVersion"), "1.19.2");
    EXPECT_EQ(document.at("requiredMajorVersion"), 17);
    if (no_jdk())
        return;
    const auto& first = document.at("runtimes").at(0);
    EXPECT_EQ(first.at("path"), (kJdkHome / "bin/java").string());
    EXPECT_EQ(first.at("source"), "JAVA_HOME");
    EXPECT_EQ(first.at("majorVersion"), 17);
    EXPECT_EQ(first.at("used"), true);

    RunResult text = run_installer({"java"}, listing_env());
    ASSERT_EQ(text.exit_status, 0) << text.err;
    EXPECT_TRUE(text.out.starts_with((kJdkHome / "bin/java").string() + "  17.")) << text.out;
}

}  // namespace
}  // namespace tamsel::e2e
