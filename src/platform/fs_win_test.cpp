#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/fs.h"
#include "platform/utf16_win.h"

namespace tamsel::fs {
namespace {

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

int entries(const stdfs::path& directory) {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(directory))
        ++n;
    return n;
}

TEST(FsWin, ReplaceFileAtomicallyReplacesAndLeavesNoTemporaryFile) {
    TempDir temp;
    // A name outside the code page: paths go through the wide-character calls.
    const stdfs::path target = temp.path() / utf16::from_utf8("caf\xc3\xa9 \xe6\x97\xa5.json");
    for (std::string content : {"first", "second, longer", ""}) {
        ASSERT_TRUE(replace_file_atomically(target, content));
        Result<std::string> read = read_file(target);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, content);
        EXPECT_EQ(entries(temp.path()), 1);
    }
}

TEST(FsWin, ReadOnlyFileIsRefusedAndKept) {
    TempDir temp;
    const stdfs::path target = temp.path() / "locked.json";
    ASSERT_TRUE(write_file(target, "old"));
    ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
    Status replaced = replace_file_atomically(target, "new");
    ASSERT_FALSE(replaced);
    EXPECT_NE(replaced.error().message.find("Permission denied"), std::string::npos)
        << replaced.error().message;
    ::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(read_file(target).value_or("?"), "old");
    EXPECT_EQ(entries(temp.path()), 1);
}

TEST(FsWin, WritesAreBinaryAndMissingFilesFail) {
    TempDir temp;
    const stdfs::path file = temp.path() / "lines.txt";
    ASSERT_TRUE(write_file(file,
                           "a\nb\r\n\x1a"
                           "c"));
    EXPECT_EQ(read_file(file).value_or("?"),
              "a\nb\r\n\x1a"
              "c");
    Result<std::string> missing = read_file(temp.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos)
        << missing.error().message;
}

TEST(FsWin, DisplayIsUtf8AndFallsBackForUnpairedSurrogates) {
    EXPECT_EQ(display(stdfs::path(L"C:\\caf\u00e9\\\U0001F600"), "?"),
              "C:\\caf\xc3\xa9\\\xf0\x9f\x98\x80");
    EXPECT_EQ(display(stdfs::path(std::wstring(L"C:\\bad") + wchar_t(0xD800)), "?"), "?");
}

}  // namespace
}  // namespace tamsel::fs
