#include "platform/startup_win.h"

#include <gtest/gtest.h>

namespace tamsel::startup {
namespace {

TEST(StartupWin, WaitsOnlyWhenAloneInItsConsoleWithoutArguments) {
    struct Case {
        ConsoleStart start;
        bool waits;
    };
    const Case cases[] = {
        {{1, 1}, true},   // a double click in Explorer
        {{0, 1}, true},   // no argument at all, not even the program's path
        {{1, 2}, false},  // typed in a shell, which shares its console
        {{2, 1}, false},  // a shortcut or drop that passes arguments
        {{1, 0}, false},  // no console (a GUI parent with redirected streams)
    };
    for (const Case& c : cases) {
        EXPECT_EQ(waits_before_closing(c.start), c.waits)
            << c.start.arguments << " arguments, " << c.start.console_processes << " processes";
    }
}

}  // namespace
}  // namespace tamsel::startup
