/*
 * Runs the file functions of platform/fs.h against real files on Windows and checks both what they
 * return and what is left on disk. Tests that create files work in a TempDir of their own, so
 * counting its entries afterwards shows a leftover temporary file or an unfinished removal. Direct
 * Win32 calls set up states such as a read-only attribute, a symbolic link or a competing lock.
 * Failures are checked by their message text, which callers see.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "platform/utf16_win.h"
#include "windows/win_test_support.h"

namespace tamsel::fs {
namespace {

using windows_testing::TempDir;

// Counts direct children only: a subdirectory is one entry whatever it holds. The iterator leaves
// out "." and "..", so an empty directory gives 0.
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
    // The first pass creates the target and the next two replace it. The empty text comes after
    // the longest one, so bytes kept from the earlier content would show.
    for (std::string content : {"first", "second, longer", ""}) {
        ASSERT_TRUE(replace_file_atomically(target, content));
        Result<std::string> read = read_file(target);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, content);
        // One entry is the target itself; a temporary file left beside it would make two.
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
    // A failed read becomes "?", which differs from the expected text, so one comparison covers
    // both a failure and wrong content.
    EXPECT_EQ(read_file(target).value_or("?"), "old");
    EXPECT_EQ(entries(temp.path()), 1);
}

TEST(FsWin, WritesAreBinaryAndMissingFilesFail) {
    TempDir temp;
    const stdfs::path file = temp.path() / "lines.txt";
    // Text mode would write "\n" as "\r\n" and could take the byte 0x1A for the end of the file
    // when reading. The literal is split because "c" is a hex digit and would otherwise be taken
    // into the \x1a escape.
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
    // wchar_t has 16 bits on Windows, so U+1F600 is a surrogate pair in the path and must become
    // one four-byte UTF-8 sequence, not two of three bytes.
    EXPECT_EQ(display(stdfs::path(L"C:\\caf\u00e9\\\U0001F600"), "?"),
              "C:\\caf\xc3\xa9\\\xf0\x9f\x98\x80");
    EXPECT_EQ(display(stdfs::path(std::wstring(L"C:\\bad") + wchar_t(0xD800)), "?"), "?");
}

// Every failure names the whole path in UTF-8, as on POSIX, with an unpaired surrogate as
// U+FFFD instead of a placeholder for the whole path.
TEST(FsWin, ErrorsNameTheWholePathInUtf8) {
    TempDir temp;
    const stdfs::path valid_part = temp.path() / L"caf\u00e9 \u65e5";
    // The directory with the unpaired surrogate is never created, so the calls that would create a
    // file fail with NotFound as well.
    const stdfs::path missing =
        stdfs::path(valid_part.native() + wchar_t(0xD800)) / L"launcher_profiles.json";
    const std::string expected =
        utf16::to_utf8(valid_part.native()) + "\xef\xbf\xbd\\launcher_profiles.json";
    EXPECT_EQ(path_for_error(missing), expected);
    // Success gives an empty string, which fails both checks in the loop below, so a call that
    // unexpectedly works is caught too.
    auto message = [](const auto& result) {
        return result ? std::string() : result.error().message;
    };
    const std::string results[] = {
        message(read_file(missing)),         message(read_regular_file(missing)),
        message(write_file(missing, "x")),   message(replace_file_atomically(missing, "x")),
        message(FileLock::acquire(missing)),
    };
    for (const std::string& text : results) {
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(text.rfind("I/O error: kind NotFound", 0), 0u) << text;
        EXPECT_TRUE(text.ends_with(", path \"" + expected + "\"")) << text;
    }
}

// A symbolic link to a directory, or false where none can be made: without the privilege, or
// under Wine, whose CreateSymbolicLinkW reports success and makes nothing.
bool make_directory_link(const stdfs::path& target, const stdfs::path& link) {
    ::CreateSymbolicLinkW(
        link.c_str(), target.c_str(),
        SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    // This reads the attributes of the link, not of its target, so a link to a missing directory
    // is recognised too.
    DWORD attributes = ::GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

TEST(FsWin, StatusAndRemovalOfFilesAndDirectories) {
    TempDir temp;
    const stdfs::path base = temp.path();
    ASSERT_TRUE(write_file(base / "file", "12345"));
    ASSERT_TRUE(fs::create_directories(base / "dir"));
    ASSERT_TRUE(write_file(base / "dir" / "inside", "kept"));
    struct Case {
        stdfs::path path;
        FileType type;
    };
    // A missing path is a successful result of type None, not an error, and so is a path that
    // continues below a regular file. With no links among the cases, both status calls must agree.
    const Case cases[] = {
        {base / "file", FileType::Regular}, {base / "dir", FileType::Directory},
        {base / "missing", FileType::None}, {base / "file" / "below", FileType::None},
        {L"NUL", FileType::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf16::to_utf8(c.path.native()));
        Result<FileStatus> through = fs::status(c.path);
        Result<FileStatus> itself = link_status(c.path);
        ASSERT_TRUE(through) << through.error().message;
        ASSERT_TRUE(itself) << itself.error().message;
        EXPECT_EQ(through->type, c.type);
        EXPECT_EQ(itself->type, c.type);
    }
    EXPECT_EQ(fs::status(base / "file")->size, 5u);

    Status refused = remove_file(base / "dir");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("IsADirectory"), std::string::npos)
        << refused.error().message;
    // Read-only does not keep a file, as on POSIX.
    ASSERT_TRUE(::SetFileAttributesW((base / "file").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(remove_file(base / "file"));
    // The file is already gone here: removing a missing file counts as success.
    EXPECT_TRUE(remove_file(base / "file"));
    ASSERT_TRUE(::SetFileAttributesW((base / "dir" / "inside").c_str(), FILE_ATTRIBUTE_READONLY));
    Status removed = remove_tree(base / "dir");
    EXPECT_TRUE(removed) << removed.error().message;
    EXPECT_TRUE(remove_tree(base / "missing"));
    EXPECT_EQ(entries(base), 0);
}

// The C++ library follows a link here; remove_tree must take it for the link.
TEST(FsWin, RemoveTreeRemovesLinksAndNotWhatTheyLeadTo) {
    TempDir temp;
    const stdfs::path base = temp.path();
    ASSERT_TRUE(fs::create_directories(base / "outside"));
    ASSERT_TRUE(write_file(base / "outside" / "kept", "kept"));
    ASSERT_TRUE(fs::create_directories(base / "tree" / "sub"));
    // The links cover three situations: one met while walking a tree, one given to remove_tree
    // itself, and one whose target does not exist.
    if (!make_directory_link(base / "outside", base / "tree" / "sub" / "link") ||
        !make_directory_link(base / "outside", base / "top-link") ||
        !make_directory_link(base / "missing", base / "dangling"))
        GTEST_SKIP() << "no symbolic links here";
    EXPECT_EQ(fs::status(base / "top-link")->type, FileType::Directory);
    EXPECT_EQ(link_status(base / "top-link")->type, FileType::Symlink);
    EXPECT_EQ(fs::is_symlink(base / "dangling"), true);

    for (const char* name : {"tree", "top-link", "dangling"}) {
        SCOPED_TRACE(name);
        Status removed = remove_tree(base / name);
        ASSERT_TRUE(removed) << removed.error().message;
        // link_status is needed here: a check that follows links could not tell a remaining
        // dangling link from a removed one.
        EXPECT_EQ(link_status(base / name)->type, FileType::None);
    }
    EXPECT_EQ(read_file(base / "outside" / "kept").value_or("?"), "kept");
    EXPECT_EQ(entries(base), 1);
}

TEST(FsWin, TempFileIsCommittedOntoTheTargetOrRemoved) {
    TempDir temp;
    const stdfs::path target = temp.path() / L"caf\u00e9.jar";
    ASSERT_TRUE(write_file(target, "old"));
    // With process id 4242 the name ends in "café.jar.4242-3-0.part"; the 3 is the number passed
    // to create().
    const std::wstring expected_name =
        target.native() + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-3-0.part";
    {
        Result<TempFile> dropped = TempFile::create(target, 3);
        ASSERT_TRUE(dropped) << dropped.error().message;
        EXPECT_EQ(dropped->path().native(), expected_name);
        ASSERT_TRUE(dropped->write("partial"));
        // The target and the part file lie side by side. Leaving the block without commit()
        // destroys the TempFile, which must remove the part file and leave the target.
        EXPECT_EQ(entries(temp.path()), 2);
    }
    EXPECT_EQ(entries(temp.path()), 1);
    Result<TempFile> file = TempFile::create(target, 3);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("a\r\nb"));
    Status committed = file->commit();
    ASSERT_TRUE(committed) << committed.error().message;
    EXPECT_EQ(read_file(target).value_or("?"), "a\r\nb");
    EXPECT_EQ(entries(temp.path()), 1);

    ASSERT_TRUE(write_file(temp.path() / "other", "other"));
    // The target exists at this point, so the rename has to replace it.
    ASSERT_TRUE(fs::rename(temp.path() / "other", target));
    EXPECT_EQ(read_file(target).value_or("?"), "other");
}

// A second open of the lock file cannot lock it while the lock is held.
bool locked_elsewhere(const stdfs::path& lock_file) {
    // All sharing is allowed so that the lock, not the sharing mode, decides the outcome. Read
    // access is enough for LockFileEx and also works on a read-only file.
    HANDLE other = ::CreateFileW(lock_file.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    // LockFileEx would fail on an invalid handle as well and look like a held lock, so a failed
    // open is reported here.
    EXPECT_NE(other, INVALID_HANDLE_VALUE);
    OVERLAPPED from_start{};
    // Windows ties these locks to the handle, so a second handle conflicts even within one
    // process. The range starts at offset 0 and spans nearly 2^64 bytes, overlapping whatever part
    // the holder locked. If the lock is obtained, closing the handle gives it up.
    bool locked = !::LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                                MAXDWORD, MAXDWORD, &from_start);
    ::CloseHandle(other);
    return locked;
}

TEST(FsWin, FileLockIsHeldUntilDestroyedAndTheFileStays) {
    TempDir temp;
    const stdfs::path lock_file = temp.path() / ".lock";
    {
        Result<FileLock> lock = FileLock::acquire(lock_file);
        ASSERT_TRUE(lock) << lock.error().message;
        EXPECT_TRUE(locked_elsewhere(lock_file));
        FileLock moved = std::move(*lock);
        // Assigning an error destroys the moved-from lock, which must not release what `moved` now
        // owns.
        lock = std::unexpected(InstallerError{"released"});
        EXPECT_TRUE(locked_elsewhere(lock_file));
    }
    EXPECT_FALSE(locked_elsewhere(lock_file));
    EXPECT_EQ(entries(temp.path()), 1);
    // A read-only lock file (left by another account) still locks.
    ASSERT_TRUE(::SetFileAttributesW(lock_file.c_str(), FILE_ATTRIBUTE_READONLY));
    {
        Result<FileLock> again = FileLock::acquire(lock_file);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_TRUE(locked_elsewhere(lock_file));
    }
    ::SetFileAttributesW(lock_file.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(FsWin, FileLockAndRegularReadsRefuseDirectoriesAndDevices) {
    TempDir temp;
    stdfs::create_directory(temp.path() / "directory");
    for (const stdfs::path& path : {temp.path() / "directory", stdfs::path(L"NUL")}) {
        SCOPED_TRACE(path.string());
        Result<FileLock> lock = FileLock::acquire(path);
        ASSERT_FALSE(lock);
        EXPECT_EQ(lock.error().message.rfind("I/O error", 0), 0u) << lock.error().message;
        Result<std::string> read = read_regular_file(path);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message.rfind("I/O error", 0), 0u) << read.error().message;
    }
    // Only the directory made above is there: the refused calls created nothing.
    EXPECT_EQ(entries(temp.path()), 1);
    ASSERT_TRUE(write_file(temp.path() / "file", "text"));
    EXPECT_EQ(read_regular_file(temp.path() / "file").value_or("?"), "text");
}

}  // namespace
}  // namespace tamsel::fs
