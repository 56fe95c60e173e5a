// The installer's own processes and signals: a stop signal during the installation ends the
// run at once and leaves no partial file, and the installer as PID 1 (or a child subreaper)
// reaps the orphans re-parented to it while the server runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/processes.h"

namespace tamsel::e2e {
namespace {

namespace fs = std::filesystem;
using tamsel::testing::read_text;
using tamsel::testing::replace_all;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;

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

bool unshare_permitted() {
    RunResult probe =
        tamsel::testing::run_program("unshare", {"--fork", "--pid", "--mount-proc", "true"});
    return probe.exit_status == 0;
}

enum class Start {
    Plain,
    Pid1,       // PID 1 of a new PID namespace, as in a container
    Subreaper,  // a child subreaper: orphans below it are re-parented to it, as to PID 1
};

// The installer started in the background, its standard streams going to files. It starts
// with SIGTERM, SIGINT and SIGHUP at their defaults, whatever the test runner set, except
// those in `ignored`.
class Installer {
  public:
    Installer(Start start, const std::vector<std::string>& args,
              const std::vector<std::string>& mirror_env, const fs::path& dir,
              std::vector<int> ignored = {})
        : out_path_(dir / "installer.out"), err_path_(dir / "installer.err") {
        std::vector<std::string> argv{installer_path().string()};
        if (start == Start::Pid1)
            argv.insert(argv.begin(), {"unshare", "--fork", "--pid", "--mount-proc"});
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env{tamsel::testing::path_entry(), "HOME=" + dir.string()};
        env.insert(env.end(), mirror_env.begin(), mirror_env.end());
        // Everything the child needs is made before fork: it may call async-signal-safe
        // functions only.
        std::vector<char*> c_argv, c_env;
        for (std::string& a : argv)
            c_argv.push_back(a.data());
        c_argv.push_back(nullptr);
        for (std::string& e : env)
            c_env.push_back(e.data());
        c_env.push_back(nullptr);
        const std::string program = start == Start::Pid1 ? "/usr/bin/unshare" : argv[0];
        int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (start == Start::Subreaper)
                ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
            for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
                bool ignore =
                    std::find(ignored.begin(), ignored.end(), signal_number) != ignored.end();
                ::signal(signal_number, ignore ? SIG_IGN : SIG_DFL);
            }
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::dup2(null_in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execve(program.c_str(), c_argv.data(), c_env.data());
            ::_exit(127);
        }
        ::close(null_in);
        ::close(out);
        ::close(err);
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
    ~Installer() {
        if (pid_ > 0) {
            ::kill(installer_pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Installer(const Installer&) = delete;
    Installer& operator=(const Installer&) = delete;

    // The installer in our PID namespace.
    pid_t pid() const { return installer_pid_; }
    // How it ended, as waitpid reports it; nullopt when it did not end within two minutes (it
    // is then killed).
    std::optional<int> wait() {
        int status = 0;
        bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!ended) {
            ::kill(installer_pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return ended ? std::optional<int>(status) : std::nullopt;
    }
    std::string out() const { return read_text(out_path_); }
    std::string err() const { return read_text(err_path_); }

  private:
    fs::path out_path_, err_path_;
    pid_t pid_ = -1;            // the process we started
    pid_t installer_pid_ = -1;  // the installer in our PID namespace
};

std::string describe(std::optional<int> status) {
    if (!status)
        return "still running";
    if (WIFEXITED(*status))
        return "exit status " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status))
        return "killed by signal " + std::to_string(WTERMSIG(*status));
    return "wait status " + std::to_string(*status);
}

// The partial downloads below `root`.
std::vector<std::string> part_files(const fs::path& root) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().extension() == ".part")
            found.push_back(it->path().lexically_relative(root).string());
    }
    return found;
}

// The zombies whose parent is `parent`, from /proc/<pid>/status.
std::vector<pid_t> zombie_children(pid_t parent) {
    std::vector<pid_t> zombies;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        std::ifstream in(entry.path() / "status");
        std::string line;
        bool zombie = false;
        pid_t ppid = 0;
        while (std::getline(in, line)) {
            if (line.starts_with("State:"))
                zombie = line.find('Z') != std::string::npos;
            else if (line.starts_with("PPid:"))
                ppid = std::stoi(line.substr(5));
        }
        if (zombie && ppid == parent)
            zombies.push_back(std::stoi(name));
    }
    return zombies;
}

std::size_t count_of(const std::string& text, std::string_view piece) {
    std::size_t count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++count;
    return count;
}

// Answers every request with the first half of its body, then sends nothing until released:
// a download caught in the middle, with its partial file on disk.
class HalfBodyServer {
  public:
    static constexpr std::size_t kLength = 64 * 1024;

    HalfBodyServer() : server_(tamsel::testing::LoopbackServer::KeepAlive::Close) {
        server_.server().Get(".*", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(
                kLength, "application/java-archive",
                [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset == 0) {
                        static const std::string half(kLength / 2, 'x');
                        return sink.write(half.data(), half.size());
                    }
                    std::unique_lock lock(mutex_);
                    changed_.wait_for(lock, std::chrono::milliseconds(50),
                                      [&] { return released_; });
                    // Released or abandoned: the response ends short.
                    return !released_ && sink.is_writable();
                });
        });
        server_.start();
    }
    ~HalfBodyServer() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    HalfBodyServer(const HalfBodyServer&) = delete;
    HalfBodyServer& operator=(const HalfBodyServer&) = delete;

    std::string url() const { return server_.base_url() + "/half.jar"; }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    tamsel::testing::LoopbackServer server_;  // last: stops before the state it reads goes
};

class SignalsE2E : public SharedMirrorTest {
  protected:
    void SetUp() override {
        SharedMirrorTest::SetUp();
        if (installer_is_windows())
            GTEST_SKIP() << "POSIX signals, PID namespaces and a Linux script as java";
    }
};

// Fabric's asm-util: its size is not in the profile, so any length is taken.
constexpr const char* kLibrary = "/fabric-maven/org/ow2/asm/asm-util/9.7.1/asm-util-9.7.1.jar";
constexpr std::string_view kLibraryFile =
    "libraries/org/ow2/asm/asm-util/9.7.1/asm-util-9.7.1.jar.";
constexpr const char* kProfile = "/meta/v3/versions/fabric-loader/1.8.9/0.16.10/profile/json";
constexpr const char* kManifest = "/mc-versions/version_manifest.json";

// A stop signal while the installer waits for the network: the transfers are cancelled, the
// partial files removed, and the run ends with 128 + the signal and one failure line, while
// the stalled response is still held back (it is released only after the run). A signal the
// installer was started with ignored (nohup) stays ignored.
TEST_F(SignalsE2E, StopSignalsDuringTheInstallationEndTheRunWithoutPartialFiles) {
    enum class Stall {
        Library,   // a library's body stops half-way: its partial file is on disk
        Document,  // a document is never answered
    };
    struct Case {
        std::string label;
        std::vector<std::string> args;  // "-d DIR" goes in before "run", or last
        Stall stall;
        std::vector<int> sent;
        int stopped_by;
        Start start = Start::Plain;
        std::vector<int> ignored{};
    };
    const std::vector<std::string> server{"server", "-m", "1.8.9", "--loader-version", "0.16.10"};
    const std::vector<std::string> server_run{"server",           "-m",      "1.8.9",
                                              "--loader-version", "0.16.10", "run"};
    const bool pid_namespaces = unshare_permitted();
    std::vector<std::string> skipped;
    for (const Case& c : std::vector<Case>{
             {"server, SIGTERM", server, Stall::Library, {SIGTERM}, SIGTERM},
             {"server, SIGINT", server, Stall::Library, {SIGINT}, SIGINT},
             {"server, SIGHUP", server, Stall::Library, {SIGHUP}, SIGHUP},
             {"server run, SIGTERM", server_run, Stall::Library, {SIGTERM}, SIGTERM},
             {"server run as PID 1, SIGTERM",
              server_run,
              Stall::Library,
              {SIGTERM},
              SIGTERM,
              Start::Pid1},
             {"server run as PID 1, SIGINT",
              server_run,
              Stall::Library,
              {SIGINT},
              SIGINT,
              Start::Pid1},
             {"server under nohup: SIGHUP stays ignored",
              server,
              Stall::Library,
              {SIGHUP, SIGTERM},
              SIGTERM,
              Start::Plain,
              {SIGHUP}},
             {"client, SIGTERM",
              {"client", "-m", "1.8.9", "--loader-version", "0.16.10"},
              Stall::Document,
              {SIGTERM},
              SIGTERM},
             {"mmc, SIGHUP",
              {"mmc", "-m", "1.8.9", "--loader-version", "0.16.10"},
              Stall::Document,
              {SIGHUP},
              SIGHUP},
             {"game-versions, SIGINT", {"game-versions"}, Stall::Document, {SIGINT}, SIGINT},
         }) {
        SCOPED_TRACE(c.label);
        if (c.start == Start::Pid1 && !pid_namespaces) {
            skipped.push_back(c.label);
            continue;
        }
        mirror().clear_faults();
        mirror().reset_requests();
        TempDir temp;
        const fs::path dir = temp.path() / "target";
        fs::create_directories(dir);
        write_text(dir / "launcher_profiles.json", "{\"profiles\":{}}");
        HalfBodyServer half;
        std::string stalled;
        if (c.stall == Stall::Library) {
            mirror().set_redirect(kLibrary, half.url());
            stalled = kLibrary;
        } else {
            stalled = c.args[0] == "game-versions" ? kManifest : kProfile;
            mirror().set_stalled(stalled);
        }
        std::vector<std::string> args = c.args;
        if (c.args[0] != "game-versions") {
            // -d belongs to the command, before "run".
            auto at = std::find(args.begin(), args.end(), "run");
            args.insert(at, {"-d", dir.string()});
        }

        Installer installer(c.start, args, mirror().env(), temp.path(), c.ignored);
        bool waiting = eventually([&] {
            if (c.stall == Stall::Library) {
                auto parts = part_files(dir);
                return std::any_of(parts.begin(), parts.end(), [](const std::string& part) {
                    return part.starts_with(kLibraryFile);
                });
            }
            auto requests = mirror().requests();
            return std::find(requests.begin(), requests.end(), stalled) != requests.end();
        });
        ASSERT_TRUE(waiting) << "the installer did not reach the stalled transfer\n"
                             << installer.err();
        for (int signal_number : c.sent)
            ASSERT_EQ(::kill(installer.pid(), signal_number), 0);
        std::optional<int> status = installer.wait();
        // Only now is the stalled response released.
        mirror().clear_faults();
        EXPECT_EQ(part_files(dir), std::vector<std::string>{});
        if (!status || !WIFEXITED(*status)) {
            ADD_FAILURE() << describe(status) << "\n" << installer.err();
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(*status), 128 + c.stopped_by) << installer.err();
        const std::string failure =
            std::string(kFailurePrefix) + "Stopped by signal " + std::to_string(c.stopped_by);
        EXPECT_TRUE(installer.err().ends_with("\n" + failure + "\n")) << installer.err();
        EXPECT_EQ(count_of(installer.err(), kFailurePrefix), 1u) << installer.err();
        // The server was never started.
        EXPECT_EQ(installer.out().find("arg: nogui"), std::string::npos) << installer.out();
    }
    if (!skipped.empty()) {
        std::string labels;
        for (const std::string& label : skipped)
            labels += " [" + label + "]";
        GTEST_SKIP() << "unshare of a PID namespace is not permitted here; skipped" << labels;
    }
}

// As PID 1, or as a child subreaper, the processes the server starts and abandons become the
// installer's children: it reaps them while the server runs, and the server's own status
// stays the installer's. The stand-in java leaves five orphans that end at once, waits until
// they are gone (a zombie keeps its /proc entry), reports that it is up and exits with 7 when
// told to.
TEST_F(SignalsE2E, OrphansAreReapedWhileTheServerRuns) {
    TempDir temp;
    const fs::path dir = temp.path() / "server";
    const fs::path java = temp.path() / "java";
    const fs::path ready = temp.path() / "ready";
    const fs::path go = temp.path() / "go";
    // Each subshell starts a child and ends at once, so that the child is re-parented to
    // the reaper above; the children end at once too. "go" also ends a wait for zombies.
    write_text(java, replace_all(R"(#!/bin/sh
: > DIR/orphans
for i in 1 2 3 4 5; do ( sleep 0 & echo $! >> DIR/orphans ); done
for p in $(cat DIR/orphans); do
  while [ -e /proc/$p ] && [ ! -e DIR/go ]; do sleep 0.01; done
done
: > DIR/ready
while [ ! -e DIR/go ]; do sleep 0.01; done
exit 7
)",
                                 "DIR", temp.path().string()));
    fs::permissions(java, fs::perms::owner_all);
    const std::vector<std::string> args{"server", "-d",  dir.string(), "-m",
                                        "1.8.9",  "run", "--java",     java.string()};
    const bool pid_namespaces = unshare_permitted();
    for (Start start : {Start::Subreaper, Start::Pid1}) {
        const std::string label = start == Start::Pid1 ? "PID 1" : "child subreaper";
        SCOPED_TRACE(label);
        if (start == Start::Pid1 && !pid_namespaces)
            continue;
        fs::remove(ready);
        fs::remove(go);
        Installer installer(start, args, mirror().env(), temp.path());
        bool up = eventually([&] { return fs::exists(ready); });
        std::vector<pid_t> zombies = zombie_children(installer.pid());
        EXPECT_TRUE(up) << "the orphans were not reaped\n" << installer.err();
        EXPECT_EQ(zombies, std::vector<pid_t>{});
        write_text(go, "");
        std::optional<int> status = installer.wait();
        if (!status || !WIFEXITED(*status)) {
            ADD_FAILURE() << describe(status) << "\n" << installer.err();
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(*status), 7) << installer.err();
        EXPECT_TRUE(installer.err().ends_with(std::string(kFailurePrefix) +
                                              "Server exited with status 7\n"))
            << installer.err();
    }
    if (!pid_namespaces)
        GTEST_SKIP() << "unshare of a PID namespace is not permitted here; skipped [PID 1]";
}

}  // namespace
}  // namespace tamsel::e2e
