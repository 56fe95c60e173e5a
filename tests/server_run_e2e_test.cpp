// "server run" as a process that stands in for the server: the server's outcome becomes the
// installer's, signals sent to the installer reach the server, and the installer ends after
// it. The server is the mirror's stand-in loader on the real JVM, steered by -D properties.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "support/files.h"
#include "support/processes.h"

namespace tamsel::e2e {
namespace {

namespace fs = std::filesystem;
using tamsel::testing::Fd;
using tamsel::testing::read_text;
using tamsel::testing::TempDir;

constexpr const char* kCompletionNotice = "Installation complete!";

// Polls every 10 ms until `done` holds; false when it did not within two minutes (a hung
// run fails the test instead of hanging the suite).
template <class Condition>
bool eventually(Condition done) {
    for (int i = 0; i < 12000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// How a process we started ended, as waitpid reports it; nullopt when it did not end within
// two minutes (it is then killed).
std::optional<int> wait_status(pid_t pid) {
    int status = 0;
    bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (ended)
        return status;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
}

std::string describe(std::optional<int> status) {
    if (!status)
        return "still running";
    if (WIFEXITED(*status))
        return "exit status " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status))
        return "killed by signal " + std::to_string(WTERMSIG(*status));
    return "wait status " + std::to_string(*status);
}

// The 64 signal bits of a /proc status line ("sigign: 0000000000000000" as the stand-in
// prints it), without the two real-time signals glibc keeps for its threads (32 and 33):
// posix_spawn leaves those ignored in every child.
std::optional<unsigned long long> signal_bits(const std::string& out, const std::string& name) {
    auto at = out.find(name + ": ");
    if (at == std::string::npos)
        return std::nullopt;
    constexpr unsigned long long kGlibcInternal = 3ull << 31;
    return std::stoull(out.substr(at + name.size() + 2, 16), nullptr, 16) & ~kGlibcInternal;
}

class ServerRunE2E : public SharedMirrorTest {
  protected:
    static void SetUpTestSuite() {
        SharedMirrorTest::SetUpTestSuite();
        temp_ = new TempDir();
        RunResult installed = run_installer(command({"--download-minecraft"}), mirror().env());
        installed_ = installed.exit_status == 0;
        install_log_ = installed.err;
    }
    static void TearDownTestSuite() {
        delete temp_;
        temp_ = nullptr;
        SharedMirrorTest::TearDownTestSuite();
    }
    void SetUp() override {
        SharedMirrorTest::SetUp();
        if (installer_is_windows())
            GTEST_SKIP() << "the stand-in java is a Linux script, signals are POSIX ones";
        ASSERT_TRUE(installed_) << install_log_;
    }

    static fs::path server_dir() { return temp_->path() / "server"; }
    static fs::path scratch() { return temp_->path(); }

    // server ... for the installed server, then `more`.
    static std::vector<std::string> command(std::vector<std::string> more) {
        std::vector<std::string> args{
            "server",        "-d",     server_dir().string(), "-m",     "1.8.9",
            "--loader-type", "fabric", "--loader-version",    "0.16.10"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // server ... run with the stand-in's -D properties; java from PATH.
    static std::vector<std::string> run_command(const std::string& properties) {
        if (properties.empty())
            return command({"run"});
        return command({"run", "--args", properties});
    }

  private:
    static inline TempDir* temp_ = nullptr;
    static inline bool installed_ = false;
    static inline std::string install_log_;
};

TEST_F(ServerRunE2E, TheServersOutcomeIsTheInstallers) {
    struct Case {
        std::string label;
        std::string properties;
        int status;
        std::string failure;  // empty: success, with the completion notice
    };
    for (const Case& c : std::vector<Case>{
             {"status 0", "", 0, ""},
             {"status 3", "-Dtamsel.standin.exit=3", 3, "Server exited with status 3"},
             {"status 255", "-Dtamsel.standin.exit=255", 255, "Server exited with status 255"},
             {"killed", "-Dtamsel.standin.kill=KILL", 128 + SIGKILL,
              "Server was stopped by signal 9"},
         }) {
        RunResult run = run_installer(run_command(c.properties), mirror().env());
        EXPECT_EQ(run.exit_status, c.status) << c.label << "\n" << run.err;
        // The server did run, and not another installation.
        EXPECT_NE(run.out.find("arg: nogui\n"), std::string::npos) << c.label << "\n" << run.out;
        EXPECT_EQ(run.err.find("Installing server for"), std::string::npos) << c.label;
        if (c.failure.empty()) {
            EXPECT_EQ(run.err.find(kFailurePrefix), std::string::npos) << c.label << run.err;
            EXPECT_NE(run.err.find(kCompletionNotice), std::string::npos) << c.label << run.err;
        } else {
            // The one failure line ends standard error.
            EXPECT_TRUE(run.err.ends_with("\n" + std::string(kFailurePrefix) + c.failure + "\n"))
                << c.label << "\n"
                << run.err;
            EXPECT_EQ(run.err.find(kCompletionNotice), std::string::npos) << c.label << run.err;
        }
    }
}

// What the installer ignores (SIGPIPE always, SIGINT and SIGQUIT while the server runs) the
// JVM would keep ignoring: Ctrl-C would no longer stop the server.
TEST_F(ServerRunE2E, JavaStartsWithDefaultSignalDispositions) {
    RunResult run = run_installer(run_command(""), mirror().env());
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(signal_bits(run.out, "sigign"), 0u) << run.out;
    EXPECT_EQ(signal_bits(run.out, "sigblk"), 0u) << run.out;
}

// An installer started in the background whose standard streams go to files.
class RunningInstaller {
  public:
    enum class Start {
        Plain,
        OwnProcessGroup,  // as a terminal's foreground job: a group of its own, with the server
        Pid1,             // PID 1 of a new PID namespace, as in a container
    };

    // `ready` is where the server writes its PID once it runs.
    RunningInstaller(Start start, const std::vector<std::string>& args,
                     const std::vector<std::string>& mirror_env, const fs::path& dir,
                     fs::path ready)
        : start_(start),
          ready_(std::move(ready)),
          out_path_(dir / "installer.out"),
          err_path_(dir / "installer.err") {
        std::vector<std::string> env{tamsel::testing::path_entry(), "HOME=" + dir.string()};
        env.insert(env.end(), mirror_env.begin(), mirror_env.end());
        std::vector<std::string> argv = args;
        fs::path program = installer_path();
        if (start != Start::Plain) {
            argv.insert(argv.begin(), program.string());
            if (start == Start::Pid1) {
                argv.insert(argv.begin(), {"--fork", "--pid", "--mount-proc"});
                program = "unshare";
            } else {
                // Not a group leader when spawned, so setsid makes the session in place.
                program = "setsid";
            }
        }
        Fd out(::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        Fd err(::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        pid_ = tamsel::testing::spawn_process(program, argv, env, {},
                                              {.out = out.get(), .err = err.get()});
        installer_pid_ = pid_;
        if (start == Start::Pid1) {
            // The installer is unshare's one child.
            fs::path children =
                "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
            eventually([&] {
                std::ifstream in(children);
                pid_t child = 0;
                if (in >> child)
                    installer_pid_ = child;
                return child > 0;
            });
        }
    }
    // After a failed check, nothing may be left running: the installer, and a server in our
    // PID namespace that it may have left behind (one in a namespace of its own ends with it).
    ~RunningInstaller() {
        if (pid_ > 0) {
            ::kill(installer_pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::ifstream in(ready_);
        pid_t server = 0;
        if (start_ != Start::Pid1 && in >> server && server > 0)
            ::kill(server, SIGKILL);
    }
    RunningInstaller(const RunningInstaller&) = delete;
    RunningInstaller& operator=(const RunningInstaller&) = delete;

    pid_t installer_pid() const { return installer_pid_; }
    std::optional<int> wait() {
        auto status = wait_status(pid_);
        pid_ = -1;
        return status;
    }
    std::string out() const { return read_text(out_path_); }
    std::string err() const { return read_text(err_path_); }

  private:
    Start start_;
    fs::path ready_;
    pid_t pid_ = -1;            // the process we started
    pid_t installer_pid_ = -1;  // the installer in our PID namespace
    fs::path out_path_, err_path_;
};

bool unshare_permitted() {
    RunResult probe =
        tamsel::testing::run_program("unshare", {"--fork", "--pid", "--mount-proc", "true"});
    return probe.exit_status == 0;
}

// Signals to the installer while the server runs: the stand-in reports that it is up, then
// waits until a signal ends it; its shutdown hook records the stop half a second late, so an
// installer that does not wait for the server ends before the record exists. The JVM exits
// with 128 + the signal it took, which the installer passes on.
TEST_F(ServerRunE2E, SignalsReachTheServerAndTheInstallerEndsAfterIt) {
    using Start = RunningInstaller::Start;
    enum class To { Installer, Group };
    struct Case {
        std::string label;
        Start start;
        std::vector<std::pair<To, int>> sent;
        int status;  // the JVM's and so the installer's
    };
    const bool pid_namespaces = unshare_permitted();
    std::vector<std::string> skipped;
    for (const Case& c : std::vector<Case>{
             {"SIGTERM", Start::Plain, {{To::Installer, SIGTERM}}, 128 + SIGTERM},
             {"SIGHUP", Start::Plain, {{To::Installer, SIGHUP}}, 128 + SIGHUP},
             {"SIGTERM as PID 1", Start::Pid1, {{To::Installer, SIGTERM}}, 128 + SIGTERM},
             // Ignored by the installer and not passed on: only the SIGTERM after them ends it.
             {"SIGINT and SIGQUIT to the installer alone",
              Start::Plain,
              {{To::Installer, SIGINT}, {To::Installer, SIGQUIT}, {To::Installer, SIGTERM}},
              128 + SIGTERM},
             {"SIGINT and SIGQUIT as PID 1",
              Start::Pid1,
              {{To::Installer, SIGINT}, {To::Installer, SIGQUIT}, {To::Installer, SIGTERM}},
              128 + SIGTERM},
             // Ctrl-C in a terminal: the server takes it itself, the installer outlives it.
             {"SIGINT to the process group",
              Start::OwnProcessGroup,
              {{To::Group, SIGINT}},
              128 + SIGINT},
         }) {
        if (c.start == Start::Pid1 && !pid_namespaces) {
            skipped.push_back(c.label);
            continue;
        }
        TempDir dir;
        const fs::path ready = dir.path() / "ready";
        const fs::path stopped = dir.path() / "stopped";
        RunningInstaller installer(c.start,
                                   run_command("-Dtamsel.standin.ready=" + ready.string() +
                                               " -Dtamsel.standin.stopped=" + stopped.string()),
                                   mirror().env(), dir.path(), ready);
        ASSERT_TRUE(eventually([&] { return fs::exists(ready); }))
            << c.label << ": the server did not start\n"
            << installer.err();
        for (auto [to, signal_number] : c.sent) {
            pid_t target = to == To::Group ? -installer.installer_pid() : installer.installer_pid();
            ASSERT_EQ(::kill(target, signal_number), 0) << c.label;
        }
        std::optional<int> status = installer.wait();
        // Read before anything else: the hook writes it after the JVM was asked to stop.
        bool server_stopped_first = fs::exists(stopped);
        if (!status || !WIFEXITED(*status)) {
            ADD_FAILURE() << c.label << ": " << describe(status) << "\n" << installer.err();
            continue;
        }
        EXPECT_TRUE(server_stopped_first) << c.label;
        EXPECT_EQ(WEXITSTATUS(*status), c.status) << c.label << "\n" << installer.err();
        // A stop passed on to the server is told as one, without a failure line; a signal
        // the server took itself (Ctrl-C) leaves it a failure.
        std::string passed_on;
        for (auto [to, signal_number] : c.sent) {
            if (passed_on.empty() && to == To::Installer &&
                (signal_number == SIGTERM || signal_number == SIGHUP))
                passed_on = signal_number == SIGTERM ? "SIGTERM" : "SIGHUP";
        }
        if (passed_on.empty()) {
            EXPECT_TRUE(installer.err().ends_with(std::string(kFailurePrefix) +
                                                  "Server exited with status " +
                                                  std::to_string(c.status) + "\n"))
                << c.label << "\n"
                << installer.err();
        } else {
            std::string stop_line = "Server stopped after ";
            stop_line += passed_on;
            stop_line += " (status " + std::to_string(c.status) + ")\n";
            EXPECT_TRUE(installer.err().ends_with(stop_line)) << c.label << "\n" << installer.err();
            EXPECT_EQ(installer.err().find(kFailurePrefix), std::string::npos) << c.label;
        }
        EXPECT_NE(installer.out().find("arg: nogui\n"), std::string::npos) << c.label;
    }
    if (!skipped.empty()) {
        std::string labels;
        for (const std::string& label : skipped)
            labels += " [" + label + "]";
        GTEST_SKIP() << "unshare of a PID namespace is not permitted here; skipped" << labels;
    }
}

}  // namespace
}  // namespace tamsel::e2e
