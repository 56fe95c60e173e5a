#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "support/test_support.h"

namespace tamsel::process {
namespace {

using tamsel::testing::read_text;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;

TEST(Process, RunsInWorkingDirectoryWithArgumentsExactlyAsGiven) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "work");
    // Empty arguments and arguments with quotes must arrive unchanged, one per slot.
    auto ran =
        run("sh",
            {"-c", "pwd > record; for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> record; done",
             "sh", "-Xmx2G", "", "-Xms1G", "it's \"quoted\""},
            dir.path() / "work");
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_TRUE(ran->exited);
    EXPECT_EQ(ran->exit_code, 0);
    EXPECT_EQ(read_text(dir.path() / "work" / "record"),
              std::filesystem::canonical(dir.path() / "work").string() +
                  "\n[-Xmx2G]\n[]\n[-Xms1G]\n[it's \"quoted\"]\n");
}

// The child sees the standard streams and nothing else of ours; a program named by a
// relative path is found from our directory, not from the child's.
TEST(Process, ChildGetsOnlyTheStandardStreamsAndRelativeProgramsResolveHere) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "work");
    write_text(dir.path() / "tool", "#!/bin/sh\nls /proc/self/fd > fds\n");
    ASSERT_EQ(::chmod((dir.path() / "tool").c_str(), 0755), 0);
    // Not close-on-exec, and far from the numbers ls uses itself.
    int opened = ::open("/dev/null", O_RDONLY);
    int leaked = ::dup2(opened, 50);
    ::close(opened);
    ASSERT_EQ(leaked, 50);
    std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto ran = run("./tool", {}, dir.path() / "work");
    std::filesystem::current_path(saved);
    ::close(leaked);
    ASSERT_TRUE(ran) << ran.error().message;
    std::string fds = read_text(dir.path() / "work" / "fds");
    EXPECT_EQ(fds.find("\n50\n"), std::string::npos) << fds;
    EXPECT_EQ(fds.rfind("0\n1\n2\n", 0), 0u) << fds;
}

TEST(Process, ReportsHowTheChildEnded) {
    auto failed = run("sh", {"-c", "exit 3"});
    ASSERT_TRUE(failed) << failed.error().message;
    EXPECT_TRUE(failed->exited);
    EXPECT_EQ(failed->exit_code, 3);

    auto killed = run("sh", {"-c", "kill -TERM $$"});
    ASSERT_TRUE(killed) << killed.error().message;
    EXPECT_FALSE(killed->exited);
    EXPECT_EQ(killed->signal, SIGTERM);
}

TEST(Process, StartFailuresAreFileSystemErrors) {
    TempDir dir;
    auto not_executable = dir.path() / "script.sh";
    write_text(not_executable, "#!/bin/sh\necho hi\n");
    ::chmod(not_executable.c_str(), 0644);  // no execute bit at all: refused even for root
    auto a_file = dir.path() / "file";
    write_text(a_file, "x");

    struct Case {
        std::string label;
        std::string program;
        std::filesystem::path working_directory;
        std::string kind;
        std::string names;
    };
    for (const Case& c : std::vector<Case>{
             {"not on PATH", "tamsel-no-such-program", {}, "NotFound", "tamsel-no-such-program"},
             {"missing path", (dir.path() / "missing").string(), {}, "NotFound", "missing"},
             {"not executable", not_executable.string(), {}, "PermissionDenied", "script.sh"},
             {"working directory missing", "sh", dir.path() / "gone", "NotFound", "gone"},
             {"working directory is a file", "sh", a_file, "NotADirectory", "file"},
         }) {
        auto ran = run(c.program, {"-c", "true"}, c.working_directory);
        ASSERT_FALSE(ran) << c.label;
        EXPECT_TRUE(ran.error().message.starts_with("I/O error: kind " + c.kind))
            << c.label << ": " << ran.error().message;
        EXPECT_NE(ran.error().message.find(c.names), std::string::npos)
            << c.label << ": " << ran.error().message;
    }
}

// The child writes to our standard output; what we printed before it must come first even
// though stdout into a file is fully buffered.
TEST(Process, InheritsStandardOutputAfterFlushingOurs) {
    TempDir dir;
    auto captured = dir.path() / "stdout.txt";
    std::fflush(stdout);
    int saved = ::dup(STDOUT_FILENO);
    int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    ::dup2(file, STDOUT_FILENO);
    ::close(file);
    std::printf("before\n");
    auto ran = run("sh", {"-c", "echo child"});
    std::printf("after\n");
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(read_text(captured), "before\nchild\nafter\n");
}

}  // namespace
}  // namespace tamsel::process
