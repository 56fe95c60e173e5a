/*
 * Starts a small child program through run() and checks what reached it and what came back.
 * Environment variables steer the child, and the first argument names a file in which it leaves a
 * record that standin_record() reads back as strings. The checks expect the working directory in
 * entry 0, then the further arguments, and the input last when the child was told to read it.
 * Variables and standard handles belong to the whole test process, so they are put back once the
 * child has run; otherwise later children would see them.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/utf16_win.h"
#include "windows/win_test_support.h"

namespace tamsel::process {
namespace {

namespace stdfs = std::filesystem;

using windows_testing::TempDir;

std::string child() {
    return TAMSEL_STANDIN_CHILD;
}

// Windows paths hold UTF-16, while run() is given UTF-8 strings. path::string() would go through
// the code page instead and could lose characters.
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
        // The record path comes first because the child takes it for itself; the arguments under
        // test follow it.
        std::vector<std::string> all = {utf8(out)};
        all.insert(all.end(), arguments.begin(), arguments.end());
        auto exit = run(child(), all);
        ASSERT_TRUE(exit) << exit.error().error.message;
        EXPECT_TRUE(exit->exited);
        EXPECT_EQ(exit->exit_code, 0);
        std::vector<std::string> got = windows_testing::standin_record(out);
        ASSERT_FALSE(got.empty());
        // Entry 0 is the working directory, so the comparison starts one later. For the first case
        // the record must hold four entries, the last of them empty: an empty argument that got
        // lost would shorten the list.
        EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), arguments);
    }
}

TEST(ProcessWin, WorkingDirectoryAndExitStatus) {
    TempDir temp;
    const stdfs::path work = temp.path() / "work dir";
    stdfs::create_directories(work);
    const stdfs::path out = temp.path() / "out.bin";
    // The child inherits this from our environment. It is cleared right after run() and before the
    // next ASSERT, since a failing ASSERT leaves the test at once and 7 would stay set for later
    // children.
    ASSERT_EQ(::_putenv_s("TAMSEL_STANDIN_EXIT", "7"), 0);
    auto exit = run(child(), {utf8(out)}, {.working_directory = work});
    ::_putenv_s("TAMSEL_STANDIN_EXIT", "");
    ASSERT_TRUE(exit) << exit.error().error.message;
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->exit_code, 7);
    std::vector<std::string> got = windows_testing::standin_record(out);
    ASSERT_EQ(got.size(), 1u);
    // Both sides are compared as paths, with links in the temporary directory's own path resolved
    // by canonical().
    EXPECT_EQ(stdfs::path(utf16::from_utf8(got[0])), stdfs::canonical(work));
}

TEST(ProcessWin, FailuresNameWhatIsMissing) {
    TempDir temp;
    const stdfs::path file = temp.path() / "a file";
    std::ofstream(file) << "x";
    struct Case {
        std::string program;
        stdfs::path directory;
        int error_number;
        std::string message_part;
    };
    // In the first two cases the program is missing, once as a path and once as a bare name. In
    // the last two the program exists and the directory is at fault: ENOENT if it is absent,
    // ENOTDIR if it is a file.
    const std::vector<Case> cases = {
        {utf8(temp.path() / "missing.exe"), {}, ENOENT, "No such file or directory"},
        {"tamsel-no-such-program", {}, ENOENT, "No such file or directory"},
        {child(), temp.path() / "missing dir", ENOENT, "missing dir"},
        {child(), file, ENOTDIR, "Not a directory"},
    };
    for (const Case& c : cases) {
        auto exit = run(c.program, {}, {.working_directory = c.directory});
        ASSERT_FALSE(exit) << c.program;
        EXPECT_EQ(exit.error().error_number, c.error_number) << c.program;
        EXPECT_NE(exit.error().error.message.find(c.message_part), std::string::npos)
            << exit.error().error.message;
    }
}

// Sets an environment variable for the children started while it lives.
class ScopedVariable {
  public:
    // The pointer is kept, not the text, so the name must outlive the object; string literals do.
    // A constructor cannot use ASSERT_EQ, which returns a value, hence EXPECT_EQ.
    ScopedVariable(const char* name, const char* value) : name_(name) {
        EXPECT_EQ(::_putenv_s(name, value), 0);
    }
    // An empty value removes the variable in the Microsoft runtime. An earlier value is not
    // brought back, so use this for names that are otherwise unset.
    ~ScopedVariable() { ::_putenv_s(name_, ""); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* name_;
};

// One of our standard streams replaced by a file while it lives; children that inherit the
// stream get the file.
class RedirectedStream {
  public:
    // The old handle is saved before the new one is set. CREATE_ALWAYS makes the output file exist
    // even if the child writes nothing. Null security attributes give a handle that is not
    // inheritable, so passing it on to the child is left to run().
    RedirectedStream(DWORD stream, const stdfs::path& file, bool for_reading)
        : stream_(stream), saved_(::GetStdHandle(stream)) {
        file_ = ::CreateFileW(file.c_str(), for_reading ? GENERIC_READ : GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              for_reading ? OPEN_EXISTING : CREATE_ALWAYS, 0, nullptr);
        EXPECT_NE(file_, INVALID_HANDLE_VALUE);
        ::SetStdHandle(stream_, file_);
    }
    // The saved handle goes back first, so that the standard stream never refers to a closed file.
    ~RedirectedStream() {
        ::SetStdHandle(stream_, saved_);
        ::CloseHandle(file_);
    }
    RedirectedStream(const RedirectedStream&) = delete;
    RedirectedStream& operator=(const RedirectedStream&) = delete;

  private:
    DWORD stream_;
    HANDLE saved_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
};

// Binary mode keeps CR LF pairs as written. A file that cannot be opened gives an empty string,
// just like an empty file.
std::string contents(const stdfs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ProcessWin, StandardStreamsAreInheritedDroppedOrFed) {
    struct Case {
        const char* name;
        Settings settings;
        std::string input_seen, output, error;
    };
    // Settings left out mean inheritance, so the second case still expects "err" in our file. The
    // last case feeds zero bytes: the child must see the end of its input at once, not the text of
    // our own input file.
    const std::vector<Case> cases = {
        {"inherited", {}, "our input", "out", "err"},
        {"null input and output", {.input = Input::Null, .output = Output::Null}, "", "", "err"},
        {"fed input, null error",
         {.input = Input::Data, .input_data = "fed\r\nlines\n", .error = Output::Null},
         "fed\r\nlines\n",
         "out",
         ""},
        {"fed nothing", {.input = Input::Data}, "", "out", "err"},
    };
    ScopedVariable read_input("TAMSEL_STANDIN_STDIN", "1");
    ScopedVariable print("TAMSEL_STANDIN_PRINT", "1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        std::ofstream(temp.path() / "in.txt", std::ios::binary) << "our input";
        const stdfs::path record = temp.path() / "record.bin";
        std::expected<Exit, Failure> exit;
        {
            // The redirection covers run() alone. The inner block closes the files before they are
            // read below and before the temporary directory goes away.
            RedirectedStream in(STD_INPUT_HANDLE, temp.path() / "in.txt", true);
            RedirectedStream out(STD_OUTPUT_HANDLE, temp.path() / "out.txt", false);
            RedirectedStream err(STD_ERROR_HANDLE, temp.path() / "err.txt", false);
            exit = run(child(), {utf8(record)}, c.settings);
        }
        ASSERT_TRUE(exit) << exit.error().error.message;
        EXPECT_TRUE(exit->exited && exit->exit_code == 0) << exit->exit_code;
        EXPECT_EQ(exit->input_error, 0);
        std::vector<std::string> got = windows_testing::standin_record(record);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1], c.input_seen);
        EXPECT_EQ(contents(temp.path() / "out.txt"), c.output);
        EXPECT_EQ(contents(temp.path() / "err.txt"), c.error);
    }
}

TEST(ProcessWin, InputTheChildDoesNotReadIsABrokenPipe) {
    TempDir temp;
    ScopedVariable status("TAMSEL_STANDIN_EXIT", "3");
    // 4 << 20 is 4,194,304 bytes, meant to be more than the pipe takes in before the child exits
    // without reading. The run still counts as a success with exit code 3; the broken pipe is
    // reported beside it in input_error.
    const std::string unread(4 << 20, 'x');
    auto exit = run(child(), {utf8(temp.path() / "record.bin")},
                    {.input = Input::Data, .input_data = unread});
    ASSERT_TRUE(exit) << exit.error().error.message;
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->exit_code, 3);
    EXPECT_EQ(exit->input_error, EPIPE);
}

}  // namespace
}  // namespace tamsel::process
