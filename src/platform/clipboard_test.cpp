#include "platform/clipboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace tamsel::clipboard {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string bytes, expected;
    };
    const std::string r = "\xEF\xBF\xBD";
    for (const Case& c : std::vector<Case>{
             {"/home/a/Tamsel-1.8.9.zip", "/home/a/Tamsel-1.8.9.zip"},
             {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
              "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
             {"a\xFF"
              "b",
              "a" + r + "b"},
             {"a\xE2\x82", "a" + r},  // truncated at the end: one replacement
             {"\xF0\x9F\x98"
              "A",
              r + "A"},                            // truncated before ASCII
             {"\xC0\xAF", r + r},                  // overlong lead byte, stray continuation
             {"\xED\xA0\x80", r + r + r},          // surrogate
             {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
             {std::string("\x80\0", 2), r + std::string("\0", 1)},
         }) {
        EXPECT_EQ(utf8_lossy(c.bytes), c.expected);
    }
}

// Sets or removes an environment variable for the lifetime of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Clipboard, FailsWithoutADisplay) {
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    ScopedEnv display("DISPLAY", std::nullopt);
    EXPECT_FALSE(set_text("x"));
    ScopedEnv empty("DISPLAY", "");
    EXPECT_FALSE(set_text("x"));
}

TEST(Clipboard, FailsWhenTheDisplayDoesNotAnswer) {
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    // A display socket path that cannot exist.
    ScopedEnv display("DISPLAY", "/nonexistent/tamsel:0");
    EXPECT_FALSE(set_text("x"));
}

// An X server of our own on a display number it picks itself; ended by its PID.
class Xvfb {
  public:
    Xvfb() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten",
                                         "tcp",  "-screen",    "0", "320x240x24"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            pid_ = -1;
            ::close(fds[0]);
            return;
        }
        // Xvfb writes the display number once it accepts connections.
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (!number.empty())
            display_ = ":" + number;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status;
            ::waitpid(pid_, &status, 0);
        }
    }
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

std::string read_clipboard() {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(
        ::popen("xclip -selection clipboard -o 2>/dev/null", "r"), ::pclose);
    std::string out;
    char buffer[256];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get()))
        out.append(buffer, n);
    return out;
}

// True when nobody but us holds the write end of the pipe whose read end is `fd`.
bool write_end_closed(int fd) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    char c;
    ssize_t n = ::read(fd, &c, 1);
    return n == 0;
}

TEST(Clipboard, SetsTheX11ClipboardWithoutHoldingOurStreams) {
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    Xvfb server;
    ASSERT_FALSE(server.display().empty())
        << "Xvfb did not start (scripts/install-deps.sh installs it)";
    ScopedEnv display("DISPLAY", server.display());

    // Our standard output and error become pipes while the tool runs: the process xclip
    // leaves behind to serve the selection must not keep them open.
    std::fflush(stdout);
    std::fflush(stderr);
    int out_pipe[2], err_pipe[2];
    ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    int saved_out = ::dup(1), saved_err = ::dup(2);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    const std::string text = "/tmp/instances/Tamsel-1.8.9.zip \xC3\xA9";
    Status copied = set_text(text);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    EXPECT_TRUE(write_end_closed(out_pipe[0]));
    EXPECT_TRUE(write_end_closed(err_pipe[0]));
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);

    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(read_clipboard(), text);
    ASSERT_TRUE(set_text("second"));
    EXPECT_EQ(read_clipboard(), "second");
}

}  // namespace
}  // namespace tamsel::clipboard
