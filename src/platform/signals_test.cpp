#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/files.h"

namespace tamsel::signals {
namespace {

using tamsel::testing::read_text;
using tamsel::testing::TempDir;

// Sets a signal's disposition for the scope, the one before restored on exit.
class Disposition {
  public:
    Disposition(int signal_number, void (*handler)(int)) : signal_(signal_number) {
        struct sigaction set {};
        set.sa_handler = handler;
        sigemptyset(&set.sa_mask);
        ::sigaction(signal_, &set, &saved_);
    }
    ~Disposition() { ::sigaction(signal_, &saved_, nullptr); }
    Disposition(const Disposition&) = delete;
    Disposition& operator=(const Disposition&) = delete;

  private:
    int signal_;
    struct sigaction saved_ {};
};

void (*handler_of(int signal_number))(int) {
    struct sigaction current {};
    ::sigaction(signal_number, nullptr, &current);
    return current.sa_handler;
}

// What the watcher's callback saw.
struct Stops {
    std::mutex mutex;
    std::vector<int> signals;
    std::thread::id thread;
    std::promise<void> first;

    void take(int signal_number) {
        std::lock_guard lock(mutex);
        signals.push_back(signal_number);
        thread = std::this_thread::get_id();
        if (signals.size() == 1)
            first.set_value();
    }
};

// The first stop signal reaches the callback once, on the watcher's thread, and the process
// lives on; the ones after it change nothing. Afterwards the signal's disposition is back.
TEST(StopWatcher, FirstStopSignalRunsTheCallbackOnceAndTheProcessLivesOn) {
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        Disposition defaults(signal_number, SIG_DFL);
        Stops stops;
        {
            StopWatcher watcher([&](int taken) { stops.take(taken); });
            EXPECT_EQ(watcher.signal(), 0);
            ASSERT_EQ(::raise(signal_number), 0);
            ASSERT_EQ(stops.first.get_future().wait_for(std::chrono::minutes(1)),
                      std::future_status::ready);
            EXPECT_EQ(watcher.signal(), signal_number);
            EXPECT_EQ(stop_signal(), signal_number);
            for (int later : {SIGTERM, SIGINT, SIGHUP})
                ASSERT_EQ(::raise(later), 0);
            EXPECT_EQ(watcher.signal(), signal_number);
        }
        std::lock_guard lock(stops.mutex);
        EXPECT_EQ(stops.signals, std::vector<int>{signal_number});
        EXPECT_NE(stops.thread, std::this_thread::get_id());
        EXPECT_EQ(handler_of(signal_number), SIG_DFL);
        EXPECT_EQ(stop_signal(), 0);
    }
}

// A signal we were started with ignored (under nohup, say) is not the watcher's.
TEST(StopWatcher, IgnoredSignalsStayIgnored) {
    Disposition ignored(SIGHUP, SIG_IGN);
    {
        StopWatcher watcher([](int) { ADD_FAILURE() << "stopped by an ignored signal"; });
        EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
        ASSERT_EQ(::raise(SIGHUP), 0);
        EXPECT_EQ(watcher.signal(), 0);
    }
    EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
}

TEST(StopWatcher, StoppedErrorAsksForTheShellsStatus) {
    InstallerError error = stopped_error(SIGTERM);
    EXPECT_EQ(error.message, "Stopped by signal 15");
    EXPECT_EQ(error.exit_status, 128 + SIGTERM);
}

// While a child that stands in for us runs, its forwarding has the signals: SIGTERM reaches
// the child and not the watcher, which has it again once the child has ended. Once the run
// is stopping, such a child is not started at all; another child still is.
TEST(StopWatcher, HandsOverToTheForwardingOfAChildThatStandsInForUs) {
    TempDir dir;
    Disposition term(SIGTERM, SIG_DFL);
    Stops stops;
    StopWatcher watcher([&](int taken) { stops.take(taken); });

    const auto ready = dir.path() / "ready";
    const auto got = dir.path() / "got";
    // Bounded, so that a child left behind by a failure ends by itself.
    const std::string script = "trap 'echo TERM > " + got.string() + "; exit 7' TERM; : > " +
                               ready.string() +
                               "; i=0; while [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done";
    auto waiting = std::async(std::launch::async, [&] {
        return process::run("sh", {"-c", script}, {.forward_signals = true});
    });
    for (int i = 0; i < 6000 && !std::filesystem::exists(ready); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(ready));
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    auto ran = waiting.get();
    ASSERT_TRUE(ran) << ran.error().error.message;
    EXPECT_EQ(ran->exit_code, 7);
    EXPECT_EQ(read_text(got), "TERM\n");
    EXPECT_EQ(watcher.signal(), 0);

    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(stops.first.get_future().wait_for(std::chrono::minutes(1)),
              std::future_status::ready);
    EXPECT_EQ(watcher.signal(), SIGTERM);

    const auto started = dir.path() / "started";
    const std::string touch = ": > " + started.string();
    auto refused = process::run("sh", {"-c", touch}, {.forward_signals = true});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error.message, "Stopped by signal 15");
    EXPECT_EQ(refused.error().error.exit_status, 128 + SIGTERM);
    EXPECT_FALSE(std::filesystem::exists(started));
    auto helper = process::run("sh", {"-c", touch});
    ASSERT_TRUE(helper) << helper.error().error.message;
    EXPECT_TRUE(std::filesystem::exists(started));
}

}  // namespace
}  // namespace tamsel::signals
