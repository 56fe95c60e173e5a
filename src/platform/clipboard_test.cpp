#include "platform/clipboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/x11_display.h"

namespace tamsel::clipboard {
namespace {

using tamsel::testing::read_clipboard;
using tamsel::testing::read_text;
using tamsel::testing::ScopedEnv;
using tamsel::testing::Xvfb;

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
    // And not our other files either (network connections, in the installer).
    int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_EQ(::dup2(opened, 50), 50);
    ::close(opened);
    const std::string text = "/tmp/instances/Tamsel-1.8.9.zip \xC3\xA9";
    Status copied = set_text(text);
    ::close(50);
    for (const auto& process : std::filesystem::directory_iterator("/proc")) {
        if (read_text(process.path() / "comm") == "xclip\n") {
            EXPECT_FALSE(std::filesystem::exists(process.path() / "fd" / "50")) << process.path();
        }
    }
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    EXPECT_TRUE(write_end_closed(out_pipe[0]));
    EXPECT_TRUE(write_end_closed(err_pipe[0]));
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);

    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(read_clipboard(server.display()), text);
    ASSERT_TRUE(set_text("second"));
    EXPECT_EQ(read_clipboard(server.display()), "second");
}

}  // namespace
}  // namespace tamsel::clipboard
