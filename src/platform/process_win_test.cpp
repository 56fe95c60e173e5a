#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/utf16_win.h"

namespace tamsel::process {
namespace {

namespace stdfs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        std::random_device random;
        path_ = stdfs::temp_directory_path() / ("tamsel-win-test-" + std::to_string(random()));
        stdfs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        stdfs::remove_all(path_, ec);
    }
    const stdfs::path& path() const { return path_; }

  private:
    stdfs::path path_;
};

// What the stand-in child recorded: its working directory, then its arguments.
std::vector<std::string> recorded(const stdfs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> fields;
    std::string field;
    for (char c : text.str()) {
        if (c == '\0') {
            fields.push_back(field);
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    return fields;
}

std::string child() {
    return TAMSEL_STANDIN_CHILD;
}

std::string utf8(const stdfs::path& path) {
    return utf16::to_utf8(path.native());
}

TEST(ProcessWin, ArgumentsArriveExactlyAsGiven) {
    // The child parses its command line with CommandLineToArgvW; every rule of that parser
    // that our quoting must survive has a case.
    const std::vector<std::vector<std::string>> cases = {
        {"plain", "two words", ""},
        {"tab\there", "new\nline", "vertical\vtab"},
        {"quote\"inside", "\"", "\"\"", "\"starts", "ends\""},
        {"trailing\\", "trailing\\\\", "C:\\Program Files\\x\\", "\\\\server\\share"},
        {"back\\\"quote", "back\\\\\"quote", "a\\b", "a\\\\b c"},
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80"},
        {"-Dkey=value with space", "--flag=\"x y\"", "%PATH%", "^&|<>"},
    };
    TempDir temp;
    for (const auto& arguments : cases) {
        const stdfs::path out = temp.path() / "args.bin";
        std::vector<std::string> all = {utf8(out)};
        all.insert(all.end(), arguments.begin(), arguments.end());
        Result<Exit> exit = run(child(), all);
        ASSERT_TRUE(exit) << exit.error().message;
        EXPECT_TRUE(exit->exited);
        EXPECT_EQ(exit->exit_code, 0);
        std::vector<std::string> got = recorded(out);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), arguments);
    }
}

TEST(ProcessWin, WorkingDirectoryAndExitStatus) {
    TempDir temp;
    const stdfs::path work = temp.path() / "work dir";
    stdfs::create_directories(work);
    const stdfs::path out = temp.path() / "out.bin";
    ASSERT_EQ(::_putenv_s("TAMSEL_STANDIN_EXIT", "7"), 0);
    Result<Exit> exit = run(child(), {utf8(out)}, work);
    ::_putenv_s("TAMSEL_STANDIN_EXIT", "");
    ASSERT_TRUE(exit) << exit.error().message;
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->exit_code, 7);
    std::vector<std::string> got = recorded(out);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(stdfs::path(utf16::from_utf8(got[0])), stdfs::canonical(work));
}

TEST(ProcessWin, FailuresNameWhatIsMissing) {
    TempDir temp;
    const stdfs::path file = temp.path() / "a file";
    std::ofstream(file) << "x";
    struct Case {
        std::string program;
        stdfs::path directory;
        std::string message_part;
    };
    const std::vector<Case> cases = {
        {utf8(temp.path() / "missing.exe"), {}, "No such file or directory"},
        {"tamsel-no-such-program", {}, "No such file or directory"},
        {child(), temp.path() / "missing dir", "missing dir"},
        {child(), file, "Not a directory"},
    };
    for (const Case& c : cases) {
        Result<Exit> exit = run(c.program, {}, c.directory);
        ASSERT_FALSE(exit) << c.program;
        EXPECT_NE(exit.error().message.find(c.message_part), std::string::npos)
            << exit.error().message;
    }
}

}  // namespace
}  // namespace tamsel::process
