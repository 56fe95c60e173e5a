/*
 * Checks the logger at three depths: what a filter text lets through, how one record becomes a
 * line, and which bytes reach standard error. The first two call parse_filter, format_line and the
 * colour functions directly and compare their results with tables of cases. The last sends
 * standard error to a temporary file, or to a pseudo-terminal in a forked child, and reads back
 * what arrived. Filter and colour choice are process-wide there, so a test that logs calls
 * configure first instead of relying on what an earlier test left.
 */
#include "platform/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include "support/files.h"

namespace tamsel::log {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// Drops the warnings, so a malformed filter text passes silently here; a test that cares about
// them has to call parse_filter itself.
Filter parse(std::string_view filter_text) {
    std::vector<std::string> warnings;
    return parse_filter(filter_text, warnings);
}

struct FilterCase {
    std::string filter_text;
    Level level;
    std::string target;
    bool passes;
};

// With "warn,tamsel_installer::actions=trace", the target tamsel_installer::actions::server
// matches both the empty target (Warn, 2) and the longer one (Trace, 5). The longer one decides,
// so Trace passes. Plain tamsel_installer matches only the empty target, and Info (3) is above 2,
// so it fails.
TEST(LogFilter, DecidesByLongestMatchingTargetPrefix) {
    // The upper-case row shows that only levels ignore letter case: TAMSEL_INSTALLER does not
    // match the lower-case target. In the last row the sole directive is rejected, which leaves
    // none and brings in the same errors-only default as an empty text.
    const FilterCase cases[] = {
        // The default: our own records at INFO and above, nothing of other origins.
        {"tamsel_installer=info", Level::Info, "tamsel_installer", true},
        {"tamsel_installer=info", Level::Info, "tamsel_installer::actions::client", true},
        {"tamsel_installer=info", Level::Debug, "tamsel_installer", false},
        {"tamsel_installer=info", Level::Error, "curl", false},
        // Longest prefix wins, in either order of the directives.
        {"tamsel_installer=info,tamsel_installer::ui=off", Level::Error,
         "tamsel_installer::ui::cli", false},
        {"tamsel_installer::ui=off,tamsel_installer=info", Level::Info, "tamsel_installer", true},
        {"warn,tamsel_installer::actions=trace", Level::Trace, "tamsel_installer::actions::server",
         true},
        {"warn,tamsel_installer::actions=trace", Level::Info, "tamsel_installer", false},
        {"warn,tamsel_installer::actions=trace", Level::Warn, "curl", true},
        // Prefixes are plain text prefixes.
        {"tamsel=debug", Level::Debug, "tamsel_installer", true},
        // The later of two directives for the same target counts.
        {"curl=trace,curl=error", Level::Warn, "curl", false},
        {"info,debug", Level::Debug, "anything", true},
        // A bare target allows every level.
        {"curl", Level::Trace, "curl", true},
        {"curl", Level::Error, "tamsel_installer", false},
        {"curl=", Level::Trace, "curl", true},
        // Levels in any letter case; off.
        {"TAMSEL_INSTALLER=INFO", Level::Info, "tamsel_installer", false},
        {"tamsel_installer=DeBuG", Level::Debug, "tamsel_installer", true},
        {"OFF", Level::Error, "tamsel_installer", false},
        {"off", Level::Error, "curl", false},
        // Blanks around directives are ignored.
        {" curl = debug , warn ", Level::Debug, "curl", true},
        // Without a single directive errors of every origin pass.
        {"", Level::Error, "curl", true},
        {"", Level::Warn, "tamsel_installer", false},
        {",,", Level::Error, "x", true},
        {"bogus=loud", Level::Error, "x", true},
    };
    for (const auto& c : cases) {
        Filter filter = parse(c.filter_text);
        EXPECT_EQ(filter.allows(c.level, c.target), c.passes)
            << "filter '" << c.filter_text << "', level " << static_cast<int>(c.level)
            << ", target " << c.target;
    }
}

TEST(LogFilter, WarnsAboutWhatItCannotUnderstandAndKeepsTheRest) {
    struct Case {
        std::string filter_text;
        std::vector<std::string> warnings;
    };
    // The quoted part differs by mistake: an unknown level is quoted alone ('loud'), a directive
    // with two equals signs whole ('a=b=c'). Numbers are not levels, although Level::Error has the
    // value 1.
    const Case cases[] = {
        {"tamsel_installer=info", {}},
        {"curl=loud,tamsel_installer=debug", {"warning: invalid logging spec 'loud', ignoring it"}},
        {"a=b=c,info", {"warning: invalid logging spec 'a=b=c', ignoring it"}},
        {"x=1", {"warning: invalid logging spec '1', ignoring it"}},
        {"info/(", {"warning: invalid regex filter '(', ignoring it"}},
        // Backreferences and lookaround would need backtracking, which the matcher never does.
        {"info/(a)\\1", {"warning: invalid regex filter '(a)\\1', ignoring it"}},
        {"info/x(?=y)", {"warning: invalid regex filter 'x(?=y)', ignoring it"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> warnings;
        parse_filter(c.filter_text, warnings);
        EXPECT_EQ(warnings, c.warnings) << c.filter_text;
    }

    std::vector<std::string> warnings;
    // The rejected curl directive is dropped, not read as "off" or as a bare target. As one valid
    // directive remains, the errors-only default does not step in, and so even an error from curl
    // is refused.
    Filter filter = parse_filter("curl=loud,tamsel_installer=debug", warnings);
    EXPECT_TRUE(filter.allows(Level::Debug, "tamsel_installer"));
    EXPECT_FALSE(filter.allows(Level::Error, "curl"));
}

TEST(LogFilter, MessagePatternIsAnUnanchoredSearch) {
    // The search respects letter case: the first message matches through its lower-case
    // "download", while "Downloading libraries" offers only a capital D and fails.
    Filter filter = parse("info/down.oad");
    EXPECT_TRUE(filter.allows(Level::Info, "tamsel_installer"));
    EXPECT_TRUE(filter.allows_message("Downloading: download of library"));
    EXPECT_FALSE(filter.allows_message("Downloading libraries"));

    // Everything after the first "/" is the pattern, slashes included.
    Filter with_slash = parse("info/a/b");
    EXPECT_TRUE(with_slash.allows_message("x a/b y"));
    EXPECT_FALSE(with_slash.allows_message("a b"));

    // A pattern that does not compile leaves no message filter.
    Filter broken = parse("info/[unclosed");
    EXPECT_TRUE(broken.allows_message("anything"));
    EXPECT_TRUE(broken.allows(Level::Info, "x"));

    // A pattern alone: the default error-only directive plus the message filter.
    Filter only_pattern = parse("/fail");
    EXPECT_TRUE(only_pattern.allows(Level::Error, "x"));
    EXPECT_FALSE(only_pattern.allows(Level::Warn, "x"));
    EXPECT_TRUE(only_pattern.allows_message("it failed"));

    // "^" and "$" hold at the ends of the whole message; "." is one character, not one byte.
    Filter anchored = parse("info/^Installing .* to /srv$");
    EXPECT_TRUE(anchored.allows_message("Installing server for 1.8.9 to /srv"));
    EXPECT_FALSE(anchored.allows_message("Not Installing server to /srv"));
    EXPECT_FALSE(anchored.allows_message("Installing server to /srv/x"));
    // The last letter takes two bytes, C3 A9. A dot that matched one byte would stop after C3, and
    // "$" would then fail.
    Filter one_character = parse("info/caf.$");
    EXPECT_TRUE(one_character.allows_message("caf\xC3\xA9"));
    // Bytes that are not UTF-8 do not stop the search.
    EXPECT_TRUE(parse("info/b$").allows_message("a\xFF b"));
    // The pattern sees the message as it was logged, before escaping.
    EXPECT_TRUE(parse("info/\\x1b\\[31m").allows_message("RED\x1b[31m"));
}

TEST(LogFilter, MessagePatternSearchesLongRemoteTextInBoundedStack) {
    // A loader version of 20,000 characters in the server's first progress line; a
    // backtracking matcher recurses once per repetition and overflows the stack here.
    std::string version;
    // Digits and dots alternate, so the group in "([0-9]|[.])+" repeats 20,000 times and the one
    // in "(1\\.)+" 10,000 times.
    for (int i = 0; i < 10000; ++i)
        version += "1.";
    const std::string message =
        "Installing server for 1.8.9 using Fabric Loader " + version + " to /srv";
    struct Case {
        std::string filter_text;
        bool matches;
    };
    // The row expected to fail matters as much as the others: no "x" follows the version, so the
    // matcher has to rule out every way of splitting it before it can answer.
    const Case cases[] = {
        {"info/Loader ([0-9]|[.])+ to", true},
        {"info/Loader ([0-9]|[.])+x to", false},
        {"info/(1\\.)+ to /srv$", true},
        {"info/^(.*)*$", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.filter_text).allows_message(message), c.matches) << c.filter_text;
}

// A fixed time lets the tests compare whole lines. The sum has hour precision and converts without
// loss to the sys_seconds that format_line takes.
const auto TIME = sys_days{std::chrono::year{2025} / 5 / 1} + 10h;

TEST(LogFormat, PadsLevelsAndIndentsContinuationLines) {
    struct Case {
        Level level;
        std::string message;
        std::string line;
    };
    const Case cases[] = {
        {Level::Info, "Tamsel Installer v0.1.5",
         "[2025-05-01T10:00:00Z INFO  tamsel_installer] Tamsel Installer v0.1.5\n"},
        {Level::Warn, "w", "[2025-05-01T10:00:00Z WARN  tamsel_installer] w\n"},
        {Level::Error, "e", "[2025-05-01T10:00:00Z ERROR tamsel_installer] e\n"},
        {Level::Debug, "d", "[2025-05-01T10:00:00Z DEBUG tamsel_installer] d\n"},
        {Level::Trace, "t", "[2025-05-01T10:00:00Z TRACE tamsel_installer] t\n"},
        {Level::Info, "first\nsecond\nthird",
         "[2025-05-01T10:00:00Z INFO  tamsel_installer] first\n    second\n    third\n"},
        {Level::Info, "", "[2025-05-01T10:00:00Z INFO  tamsel_installer] \n"},
        // Control characters of remote text are escaped; line feeds still break the line.
        {Level::Info, "Installing server for 1.16.5\x1b]0;PWNED\x07\x1b[31mRED using",
         "[2025-05-01T10:00:00Z INFO  tamsel_installer] Installing server for "
         "1.16.5\\x1b]0;PWNED\\x07\\x1b[31mRED using\n"},
        {Level::Info, "a\r\nb\xC2\x9B\n\tc\n",
         "[2025-05-01T10:00:00Z INFO  tamsel_installer] a\\x0d\n    b\\u{9b}\n    \\x09c\n    \n"},
        {Level::Info, "C:\\Users\\caf\xC3\xA9\xFF",
         "[2025-05-01T10:00:00Z INFO  tamsel_installer] C:\\Users\\caf\xC3\xA9\xFF\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_line(c.level, "tamsel_installer", c.message, TIME, false), c.line);
    }
}

// The space that pads INFO and WARN to five columns lies inside the coloured span, before the
// reset. Time, target and message carry no colour codes, and Error alone has two codes, bold and
// then red.
TEST(LogFormat, ColoursBracketsAndLevelOnly) {
    EXPECT_EQ(format_line(Level::Info, "tamsel_installer", "hi", TIME, true),
              "\x1b[90m[\x1b[0m2025-05-01T10:00:00Z \x1b[32mINFO \x1b[0m tamsel_installer"
              "\x1b[90m]\x1b[0m hi\n");
    EXPECT_NE(format_line(Level::Error, "t", "m", TIME, true).find("\x1b[1m\x1b[31mERROR\x1b[0m"),
              std::string::npos);
    EXPECT_NE(format_line(Level::Warn, "t", "m", TIME, true).find("\x1b[33mWARN \x1b[0m"),
              std::string::npos);
    EXPECT_NE(format_line(Level::Debug, "t", "m", TIME, true).find("\x1b[34mDEBUG\x1b[0m"),
              std::string::npos);
    EXPECT_NE(format_line(Level::Trace, "t", "m", TIME, true).find("\x1b[36mTRACE\x1b[0m"),
              std::string::npos);
}

TEST(LogFormat, ColourRules) {
    struct Case {
        Style style;
        ColourEnvironment environment;
        bool colour;
    };
    // Leaves every variable as nullopt, meaning unset, which the rules tell apart from set but
    // empty.
    auto env = [](bool tty) {
        ColourEnvironment e;
        e.stderr_is_terminal = tty;
        return e;
    };
    // Takes the environment by value and returns the changed copy, so calls can be nested to set
    // several variables in one row. The member pointer picks the variable.
    auto with = [](ColourEnvironment e, std::optional<std::string> ColourEnvironment::*member,
                   std::string value) {
        e.*member = std::move(value);
        return e;
    };
    using E = ColourEnvironment;
    // Always and Never win over the environment. Under Auto, an empty NO_COLOR or CLICOLOR_FORCE
    // counts as unset, yet an empty CI counts as set: on a terminal without TERM it turns colour
    // on, where the last row, with nothing set, gets none. CLICOLOR=1 outweighs TERM=dumb on a
    // terminal.
    const Case cases[] = {
        {Style::Never, with(env(true), &E::clicolor_force, "1"), false},
        {Style::Always, env(false), true},
        {Style::Always, with(env(false), &E::no_color, "1"), true},
        {Style::Auto, with(with(env(true), &E::term, "xterm"), &E::no_color, "1"), false},
        // An empty NO_COLOR does not count.
        {Style::Auto, with(with(env(true), &E::term, "xterm"), &E::no_color, ""), true},
        {Style::Auto, with(env(false), &E::clicolor_force, "1"), true},
        {Style::Auto, with(env(false), &E::clicolor_force, ""), false},
        {Style::Auto, with(with(env(true), &E::term, "xterm"), &E::clicolor, "0"), false},
        {Style::Auto, with(env(false), &E::term, "xterm"), false},
        {Style::Auto, with(env(true), &E::term, "xterm"), true},
        {Style::Auto, with(env(true), &E::term, "dumb"), false},
        {Style::Auto, with(with(env(true), &E::term, "dumb"), &E::clicolor, "1"), true},
        {Style::Auto, with(env(true), &E::ci, ""), true},
        {Style::Auto, env(true), false},
    };
    // The row number, counted from 0, is what identifies a failing case in the output.
    int row = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(colour_in_effect(c.style, c.environment), c.colour) << "row " << row;
        ++row;
    }
    // Style names must match in letter case, unlike filter levels: "ALWAYS" falls back to Auto.
    EXPECT_EQ(parse_style("always"), Style::Always);
    EXPECT_EQ(parse_style("never"), Style::Never);
    EXPECT_EQ(parse_style("auto"), Style::Auto);
    EXPECT_EQ(parse_style("ALWAYS"), Style::Auto);
    EXPECT_EQ(parse_style(std::nullopt), Style::Auto);
}

// Points standard error at a file for the life of the object.
class CapturedStderr {
  public:
    // The original descriptor is duplicated before dup2 replaces it, or it could not be restored.
    // Working on the descriptor also catches output that bypasses the C and C++ streams.
    explicit CapturedStderr(const std::filesystem::path& file) : saved_(::dup(STDERR_FILENO)) {
        // O_TRUNC starts from an empty file, and O_APPEND puts each write at its current end. This
        // descriptor can be closed after dup2 because STDERR_FILENO keeps the file open.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    // Tests end the object's scope before they read the file, so standard error is back in place
    // by the time results are checked.
    ~CapturedStderr() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }

  private:
    // Owned duplicate of the original standard error, closed by the destructor.
    int saved_;
};

TEST(LogWrite, ConcurrentRecordsNeverShareALine) {
    testing::TempDir dir;
    auto file = dir.path() / "stderr";
    configure(parse("trace"), false);
    {
        CapturedStderr captured(file);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < 200; ++i)
                    info("worker", "thread {} record {} {}", t, i, std::string(300, 'x'));
            });
        }
        // The joins belong inside the capture's scope: a thread still logging after it would write
        // to the restored standard error.
        for (auto& thread : threads)
            thread.join();
    }
    std::istringstream text(testing::read_text(file));
    std::string line;
    int lines = 0;
    // The start, the target and the 300 trailing x's are checked on every line, so a record cut
    // into by another fails at least one check. The count of 8 * 200 = 1600 then shows that none
    // was lost.
    while (std::getline(text, line)) {
        ++lines;
        ASSERT_TRUE(line.starts_with("[")) << line;
        ASSERT_NE(line.find(" INFO  worker] thread "), std::string::npos) << line;
        ASSERT_TRUE(line.ends_with(std::string(300, 'x'))) << line;
    }
    EXPECT_EQ(lines, 8 * 200);
}

// It is configure that looks again whether standard error is a terminal, and this test does not
// call it after the redirection. On a real terminal the earlier answer would still hold, hence the
// skip.
TEST(LogWrite, StatusLineIsNotDrawnOffATerminal) {
    if (status_supported())
        GTEST_SKIP() << "standard error is a terminal";
    testing::TempDir dir;
    auto file = dir.path() / "stderr";
    {
        CapturedStderr captured(file);
        set_status("Downloading 1/2");
        set_status("");
    }
    EXPECT_EQ(testing::read_text(file), "");
}

// What a child process writes to standard error when that is a terminal.
std::string terminal_output_of(void (*body)()) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal. The other side
    // can be opened only after grantpt and unlockpt. The text returned on failure matches no
    // expected output, so the calling test fails instead of passing unnoticed.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return "<no pty>";
    // Copied at once, as ptsname returns a pointer to storage that a later call may overwrite.
    std::string slave_name = ::ptsname(master);
    // In a child, body can change the logger's configuration and status line without touching the
    // parent's. The child leaves through _exit, so it neither returns into the test runner nor
    // flushes stream buffers inherited from the parent.
    pid_t pid = ::fork();
    if (pid == 0) {
        int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
        // Without raw mode the terminal would turn "record\n" into "record\r\n", and the
        // comparison would fail.
        termios raw{};
        ::tcgetattr(slave, &raw);
        ::cfmakeraw(&raw);  // no line feed translation
        ::tcsetattr(slave, TCSANOW, &raw);
        ::dup2(slave, STDERR_FILENO);
        body();
        ::_exit(0);
    }
    std::string out;
    char buffer[4096];
    // The parent never opens the child's side, so reading ends once the child has closed it.
    // Reading comes before waitpid because a child blocked on a full terminal buffer would never
    // exit.
    while (true) {
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;  // EIO once the child has gone
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    return out;
}

TEST(LogWrite, StatusLineStaysBelowTheRecordsOnATerminal) {
    std::string out = terminal_output_of([] {
        // Has to run here, in the child, after standard error became the pseudo-terminal, because
        // configure is what looks for a terminal. If no status line is supported, the child exits
        // without output and the match fails.
        configure(parse("info"), false);
        if (!status_supported())
            ::_exit(1);
        set_status("Downloading 1/2");
        info("t", "record");
        set_status("Downloading 2/2");
        set_status("");
        info("t", "after");
    });
    // Drawing is a carriage return, the text and an erase to the end of the line, so a shorter
    // text leaves no remains of a longer one. A record first clears the line, then prints itself
    // and draws the status again. The last record has no clearing before it, since the empty text
    // had already removed the status. The bracket pattern skips the time, and regex_match demands
    // that nothing else was written.
    const std::regex expected(R"(\rDownloading 1/2\x1b\[K)"
                              R"(\r\x1b\[K\[[^\]]* INFO  t\] record\n\rDownloading 1/2\x1b\[K)"
                              R"(\rDownloading 2/2\x1b\[K)"
                              R"(\r\x1b\[K)"
                              R"(\[[^\]]* INFO  t\] after\n)");
    EXPECT_TRUE(std::regex_match(out, expected)) << ::testing::PrintToString(out);
}

TEST(LogWrite, FilterAppliesToLevelAndMessage) {
    testing::TempDir dir;
    auto file = dir.path() / "stderr";
    // Each refused record fails for one reason: "drop this" lacks the pattern, the debug record is
    // above Info, and the curl record matches no directive, even as an error.
    configure(parse("tamsel_installer=info/keep"), false);
    {
        CapturedStderr captured(file);
        info("tamsel_installer", "keep this");
        info("tamsel_installer", "drop this");
        debug("tamsel_installer", "keep but too verbose");
        error("curl", "keep but other origin");
    }
    std::string text = testing::read_text(file);
    EXPECT_NE(text.find("] keep this\n"), std::string::npos);
    EXPECT_EQ(text.find("drop"), std::string::npos);
    EXPECT_EQ(text.find("verbose"), std::string::npos);
    EXPECT_EQ(text.find("origin"), std::string::npos);
    // Here enabled judges level and target alone; the pattern can be applied only once write has
    // the message.
    EXPECT_FALSE(enabled(Level::Debug, "tamsel_installer"));
    // The configuration outlives the test, so the message pattern is removed again for whatever
    // logs next.
    configure(parse("tamsel_installer=info"), false);
}

}  // namespace
}  // namespace tamsel::log
