#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "support/files.h"

namespace tamsel::process {
namespace {

using tamsel::testing::read_text;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;

// While alive, our descriptor `fd` writes into `file`.
class Redirected {
  public:
    Redirected(int fd, const std::filesystem::path& file) : fd_(fd) {
        std::fflush(nullptr);
        saved_ = ::dup(fd);
        int opened = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(opened, fd);
        ::close(opened);
    }
    ~Redirected() {
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
    }
    Redirected(const Redirected&) = delete;
    Redirected& operator=(const Redirected&) = delete;

  private:
    int fd_;
    int saved_;
};

// Waits until `path` exists; false when it did not come within a minute.
bool wait_for_file(const std::filesystem::path& path) {
    for (int i = 0; i < 6000; ++i) {
        if (std::filesystem::exists(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Process, RunsInWorkingDirectoryWithArgumentsExactlyAsGiven) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "work");
    // Empty arguments and arguments with quotes must arrive unchanged, one per slot.
    auto ran =
        run("sh",
            {"-c", "pwd > record; for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> record; done",
             "sh", "-Xmx2G", "", "-Xms1G", "it's \"quoted\""},
            {.working_directory = dir.path() / "work"});
    ASSERT_TRUE(ran) << ran.error().error.message;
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
    auto ran = run("./tool", {}, {.working_directory = dir.path() / "work"});
    std::filesystem::current_path(saved);
    ::close(leaked);
    ASSERT_TRUE(ran) << ran.error().error.message;
    std::string fds = read_text(dir.path() / "work" / "fds");
    EXPECT_EQ(fds.find("\n50\n"), std::string::npos) << fds;
    EXPECT_EQ(fds.rfind("0\n1\n2\n", 0), 0u) << fds;
}

TEST(Process, ReportsHowTheChildEnded) {
    auto failed = run("sh", {"-c", "exit 3"});
    ASSERT_TRUE(failed) << failed.error().error.message;
    EXPECT_TRUE(failed->exited);
    EXPECT_EQ(failed->exit_code, 3);

    auto killed = run("sh", {"-c", "kill -TERM $$"});
    ASSERT_TRUE(killed) << killed.error().error.message;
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
        int error_number;
        std::string kind;
        std::string names;
    };
    for (const Case& c : std::vector<Case>{
             {"not on PATH",
              "tamsel-no-such-program",
              {},
              ENOENT,
              "NotFound",
              "tamsel-no-such-program"},
             {"missing path", (dir.path() / "missing").string(), {}, ENOENT, "NotFound", "missing"},
             {"not executable",
              not_executable.string(),
              {},
              EACCES,
              "PermissionDenied",
              "script.sh"},
             {"working directory missing", "sh", dir.path() / "gone", ENOENT, "NotFound", "gone"},
             {"working directory is a file", "sh", a_file, ENOTDIR, "NotADirectory", "file"},
         }) {
        auto ran = run(c.program, {"-c", "true"}, {.working_directory = c.working_directory});
        ASSERT_FALSE(ran) << c.label;
        EXPECT_EQ(ran.error().error_number, c.error_number) << c.label;
        const std::string& message = ran.error().error.message;
        EXPECT_TRUE(message.starts_with("I/O error: kind " + c.kind)) << c.label << ": " << message;
        EXPECT_NE(message.find(c.names), std::string::npos) << c.label << ": " << message;
    }
}

// The child writes to our standard output; what we printed before it must come first even
// though stdout into a file is fully buffered.
TEST(Process, InheritsStandardOutputAfterFlushingOurs) {
    TempDir dir;
    auto captured = dir.path() / "stdout.txt";
    std::optional<std::expected<Exit, Failure>> ran;
    {
        Redirected out(STDOUT_FILENO, captured);
        std::printf("before\n");
        ran = run("sh", {"-c", "echo child"});
        std::printf("after\n");
    }
    ASSERT_TRUE(*ran) << (*ran).error().error.message;
    EXPECT_EQ(read_text(captured), "before\nchild\nafter\n");
}

// Each stream setting as the child sees it: what it reads, and where its output goes.
TEST(Process, StandardStreamsAsSet) {
    TempDir dir;
    // More than a pipe holds, so that feeding it has to wait for the reader.
    std::string large(300 * 1024, 'x');
    large += "\xC3\xA9\n";
    // Reads standard input into a file, then writes to both output streams.
    const std::string script =
        "cat > " + (dir.path() / "read").string() + "; echo to-out; echo to-err >&2";
    struct Case {
        std::string label;
        Settings settings;
        std::string read;
        std::string out;
        std::string err;
    };
    for (const Case& c : std::vector<Case>{
             {"data in, both out",
              {.input = Input::Data, .input_data = "line\n"},
              "line\n",
              "to-out\n",
              "to-err\n"},
             {"large data",
              {.input = Input::Data, .input_data = large},
              large,
              "to-out\n",
              "to-err\n"},
             {"empty data", {.input = Input::Data}, "", "to-out\n", "to-err\n"},
             {"null in, null out",
              {.input = Input::Null, .output = Output::Null},
              "",
              "",
              "to-err\n"},
             {"null error", {.input = Input::Null, .error = Output::Null}, "", "to-out\n", ""},
         }) {
        std::optional<std::expected<Exit, Failure>> ran;
        {
            Redirected out(STDOUT_FILENO, dir.path() / "out");
            Redirected err(STDERR_FILENO, dir.path() / "err");
            ran = run("sh", {"-c", script}, c.settings);
        }
        ASSERT_TRUE(*ran) << c.label << ": " << (*ran).error().error.message;
        EXPECT_EQ((*ran)->exit_code, 0) << c.label;
        EXPECT_EQ((*ran)->input_error, 0) << c.label;
        EXPECT_EQ(read_text(dir.path() / "read"), c.read) << c.label;
        EXPECT_EQ(read_text(dir.path() / "out"), c.out) << c.label;
        EXPECT_EQ(read_text(dir.path() / "err"), c.err) << c.label;
    }
}

// A child that ends without reading gives an error on feeding it, not a SIGPIPE that kills
// us (this test process has SIGPIPE at its default).
TEST(Process, ChildThatDoesNotReadItsInputIsAnInputError) {
    std::string large(1024 * 1024, 'x');
    auto ran = run("sh", {"-c", "exit 0"}, {.input = Input::Data, .input_data = large});
    ASSERT_TRUE(ran) << ran.error().error.message;
    EXPECT_TRUE(ran->exited);
    EXPECT_EQ(ran->exit_code, 0);
    EXPECT_EQ(ran->input_error, EPIPE);
}

// Restores a signal's disposition on scope exit.
class SavedDisposition {
  public:
    explicit SavedDisposition(int signal_number) : signal_(signal_number) {
        ::sigaction(signal_, nullptr, &saved_);
    }
    ~SavedDisposition() { ::sigaction(signal_, &saved_, nullptr); }
    SavedDisposition(const SavedDisposition&) = delete;
    SavedDisposition& operator=(const SavedDisposition&) = delete;

  private:
    int signal_;
    struct sigaction saved_ {};
};

// A signal set of /proc/<pid>/status as a mask (bit n - 1 for signal n), without the two
// real-time signals glibc keeps for its threads (32 and 33): posix_spawn leaves those ignored
// in every child, and the child's own C library takes them over.
std::optional<unsigned long long> signal_set(const std::string& status, const std::string& name) {
    auto at = status.find("\n" + name + ":\t");
    if (at == std::string::npos)
        return std::nullopt;
    constexpr unsigned long long kGlibcInternal = 3ull << 31;
    return std::stoull(status.substr(at + name.size() + 3, 16), nullptr, 16) & ~kGlibcInternal;
}

// Whatever we ignore or block, the child starts with every signal at its default and none
// blocked; with forwarding on too, where we ignore SIGINT and SIGQUIT ourselves.
TEST(Process, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
    TempDir dir;
    SavedDisposition pipe(SIGPIPE), hup(SIGHUP), usr1(SIGUSR1);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
    std::vector<std::string> statuses;
    for (bool forward : {false, true}) {
        auto record = dir.path() / ("status-" + std::to_string(forward));
        // exec: the status read is that of the process we started, not of a shell waiting.
        auto ran = run("sh", {"-c", "exec cat /proc/self/status > " + record.string()},
                       {.forward_signals = forward});
        EXPECT_TRUE(ran) << ran.error().error.message;
        statuses.push_back(read_text(record));
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    for (const std::string& status : statuses) {
        EXPECT_EQ(signal_set(status, "SigIgn"), 0u) << status;
        EXPECT_EQ(signal_set(status, "SigBlk"), 0u) << status;
    }
}

// With forwarding, SIGTERM and SIGHUP sent to us reach the child and we wait for its end;
// SIGINT and SIGQUIT sent to us alone neither end us nor reach it. Afterwards our own
// dispositions are back.
TEST(Process, ForwardsTerminationSignalsToTheChildAndWaitsForIt) {
    TempDir dir;
    struct Case {
        std::string label;
        std::vector<int> sent;
        std::string child_got;
    };
    for (const Case& c : std::vector<Case>{
             {"SIGTERM", {SIGTERM}, "TERM\n"},
             {"SIGHUP", {SIGHUP}, "HUP\n"},
             {"SIGINT and SIGQUIT stay with us", {SIGINT, SIGQUIT, SIGTERM}, "TERM\n"},
         }) {
        auto ready = dir.path() / "ready";
        auto got = dir.path() / "got";
        std::filesystem::remove(ready);
        std::filesystem::remove(got);
        // The child records every signal it takes; it ends with status 7 on TERM or HUP.
        std::string script;
        for (std::string name : {"INT", "QUIT"})
            script += "trap 'echo " + name + " >> " + got.string() + "' " + name + "; ";
        for (std::string name : {"TERM", "HUP"})
            script += "trap 'echo " + name + " >> " + got.string() + "; exit 7' " + name + "; ";
        // Bounded, so that a child left behind by a failure ends by itself.
        script += ": > " + ready.string() +
                  "; i=0; while [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; exit 99";

        SavedDisposition term(SIGTERM), hup(SIGHUP), interrupt(SIGINT), quit(SIGQUIT);
        std::signal(SIGINT, SIG_DFL);  // would end this test process if it were not ignored
        struct sigaction before {};
        ::sigaction(SIGTERM, nullptr, &before);
        auto waiting = std::async(std::launch::async, [&] {
            return run("sh", {"-c", script}, {.forward_signals = true});
        });
        ASSERT_TRUE(wait_for_file(ready)) << c.label;
        for (int signal_number : c.sent)
            ::kill(::getpid(), signal_number);
        auto ran = waiting.get();
        ASSERT_TRUE(ran) << c.label << ": " << ran.error().error.message;
        EXPECT_TRUE(ran->exited) << c.label;
        EXPECT_EQ(ran->exit_code, 7) << c.label;
        EXPECT_EQ(read_text(got), c.child_got) << c.label;
        struct sigaction after {};
        ::sigaction(SIGTERM, nullptr, &after);
        EXPECT_EQ(after.sa_handler, before.sa_handler) << c.label;
        ::sigaction(SIGINT, nullptr, &after);
        EXPECT_EQ(after.sa_handler, SIG_DFL) << c.label;
    }
}

// The PIDs among `pids` that are zombies waiting for us to reap them.
std::vector<pid_t> our_zombies(const std::vector<pid_t>& pids) {
    std::vector<pid_t> zombies;
    for (pid_t pid : pids) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        bool zombie = false;
        pid_t parent = 0;
        while (std::getline(in, line)) {
            if (line.starts_with("State:"))
                zombie = line.find('Z') != std::string::npos;
            else if (line.starts_with("PPid:"))
                parent = std::stoi(line.substr(5));
        }
        if (zombie && parent == ::getpid())
            zombies.push_back(pid);
    }
    return zombies;
}

// As a child subreaper, as PID 1, the orphans below us are re-parented to us: run reaps those
// that end while its child runs, and the child's own outcome stays ours. The child leaves
// five orphans that end at once and waits until they are gone (a zombie keeps its /proc
// entry) before it ends.
TEST(Process, AsASubreaperReapsOrphansAndKeepsTheChildsOutcome) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    struct NoLongerSubreaper {
        ~NoLongerSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0); }
    } restore;
    TempDir dir;
    struct Case {
        std::string label;
        std::string ending;
        bool exited;
        int exit_code;
        int signal;
    };
    for (const Case& c : std::vector<Case>{
             {"exits", "exit 7", true, 7, 0},
             {"killed", "kill -KILL $$", false, 0, SIGKILL},
         }) {
        auto orphans = dir.path() / ("orphans-" + std::to_string(c.exit_code));
        // Each subshell starts a child and ends at once, leaving the child to us. Bounded, so
        // that zombies left to us do not hang the test.
        std::string script = ": > " + orphans.string() +
                             "; for i in 1 2 3 4 5; do ( sleep 0 & echo $! >> " + orphans.string() +
                             " ); done; i=0; for p in $(cat " + orphans.string() +
                             "); do while [ -e /proc/$p ] && [ $i -lt 1200 ]; do sleep 0.05; "
                             "i=$((i+1)); done; done; " +
                             c.ending;
        auto ran = run("sh", {"-c", script});
        ASSERT_TRUE(ran) << c.label << ": " << ran.error().error.message;
        EXPECT_EQ(ran->exited, c.exited) << c.label;
        EXPECT_EQ(ran->exit_code, c.exit_code) << c.label;
        EXPECT_EQ(ran->signal, c.signal) << c.label;
        std::vector<pid_t> pids;
        std::istringstream listed(read_text(orphans));
        for (pid_t pid = 0; listed >> pid;)
            pids.push_back(pid);
        EXPECT_EQ(pids.size(), 5u) << c.label;
        EXPECT_EQ(our_zombies(pids), std::vector<pid_t>{}) << c.label;
    }
}

}  // namespace
}  // namespace tamsel::process

namespace tamsel::process {
namespace {

// A probe's stream is kept apart from ours, and a child that does not end within its limit is
// killed together with what it started, so that nothing holds the stream open.
TEST(Process, CapturesTheErrorStreamAndKillsAChildPastItsLimit) {
    using namespace std::chrono_literals;
    TempDir dir;
    auto grandchild = dir.path() / "grandchild";
    struct Case {
        std::string label;
        std::string script;
        std::optional<std::chrono::milliseconds> limit;
        std::string captured;
        bool timed_out;
    };
    for (const Case& c : std::vector<Case>{
             {"answers", "echo to-out; printf 'a = 1\\n' >&2; exit 3", std::nullopt, "a = 1\n",
              false},
             {"answers within its limit", "printf 'b' >&2", 10s, "b", false},
             {"larger than a pipe holds", "head -c 300000 /dev/zero | tr '\\0' x >&2", 10s,
              std::string(300000, 'x'), false},
             {"hangs holding the stream",
              "printf 'early' >&2; sleep 30 & echo $! > " + grandchild.string() + "; wait", 200ms,
              "early", true},
             {"hangs with the stream closed", "exec 2>&-; sleep 30", 200ms, "", true},
         }) {
        std::optional<std::expected<Exit, Failure>> ran;
        {
            Redirected out(STDOUT_FILENO, dir.path() / "out");
            ran = run("sh", {"-c", c.script},
                      {.input = Input::Null, .error = Output::Capture, .time_limit = c.limit});
        }
        ASSERT_TRUE(*ran) << c.label << ": " << (*ran).error().error.message;
        EXPECT_EQ((*ran)->captured_error, c.captured) << c.label;
        EXPECT_EQ((*ran)->timed_out, c.timed_out) << c.label;
        if (c.timed_out) {
            EXPECT_EQ((*ran)->signal, SIGKILL) << c.label;
        } else {
            EXPECT_EQ(read_text(dir.path() / "out"), c.label == "answers" ? "to-out\n" : "")
                << c.label;
        }
    }
    // The sleeping grandchild went with its parent.
    pid_t sleeper = std::stoi(read_text(grandchild));
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = ::kill(sleeper, 0) != 0 && errno == ESRCH;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "pid " << sleeper;
}

// What was passed on is told, so that a stop can be told from a failure.
TEST(Process, TellsTheFirstSignalPassedOnToTheChild) {
    TempDir dir;
    auto ready = dir.path() / "ready";
    std::string script = "trap 'exit 7' TERM; trap 'exit 8' HUP; : > " + ready.string() +
                         "; i=0; while [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done";
    SavedDisposition term(SIGTERM), hup(SIGHUP);
    auto waiting = std::async(std::launch::async, [&] {
        return run("sh", {"-c", script}, {.forward_signals = true});
    });
    ASSERT_TRUE(wait_for_file(ready));
    ::kill(::getpid(), SIGHUP);
    auto ran = waiting.get();
    ASSERT_TRUE(ran) << ran.error().error.message;
    EXPECT_EQ(ran->exit_code, 8);
    EXPECT_EQ(ran->forwarded_signal, SIGHUP);

    auto quiet = run("sh", {"-c", "exit 0"}, {.forward_signals = true});
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->forwarded_signal, 0);
}

}  // namespace
}  // namespace tamsel::process
