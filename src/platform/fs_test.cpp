/*
 * Runs the file helpers against real files in temporary directories and often compares the
 * complete list of names afterwards, so that a stray temporary fails a test just as wrong content
 * does. Root passes permission checks, so as root the tests of refused access fork a child that
 * becomes an ordinary user. An assertion failing in a child would not reach the parent's test run,
 * so children answer through their exit status. The umask and the working directory belong to the
 * whole process; tests that change them put them back before an assertion can leave the test.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "support/files.h"

namespace tamsel::fs {
namespace {

using tamsel::testing::entry_names;
using tamsel::testing::read_text;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;

// Follows links, so for a link these are the bits of the file it leads to. The mask drops the file
// type: 0100640 becomes 0640. If stat fails, the zeroed struct gives 0 and the failure is
// recorded.
unsigned mode_of(const stdfs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(SafeComponent, AcceptsOnlySingleComponents) {
    struct Case {
        std::string name;
        bool safe;
    };
    // Dots are refused only as the whole names "." and "..", so "..." and "a..b" pass. The name
    // with a NUL needs its explicit length: as a plain literal it would end at the NUL and be the
    // acceptable "a".
    const Case cases[] = {
        {"1.8.9", true},
        {"rd-160052-launcher", true},
        {"...", true},
        {"a..b", true},
        {"0.16.10+build.1", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../x", false},
        {"a/b", false},
        {"/", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        // Control characters: C0, DEL, C1 as UTF-8 and a stray C1 byte; other non-ASCII passes.
        {"1.16.5\x1b]0;PWNED\x07\x1b[31mRED", false},
        {"1.8.9\n", false},
        {"a\tb", false},
        {"a\x7f", false},
        {"a\xC2\x85", false},
        {"a\x9B", false},
        {"caf\xC3\xA9 \xE2\x82\xAC", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_safe_component(c.name), c.safe) << '"' << c.name << '"';
        // Both forms of the check run on each name, so they cannot drift apart.
        EXPECT_EQ(require_safe_component(c.name, "game version id").has_value(), c.safe) << c.name;
    }
    Status refused = require_safe_component("../x", "game version id");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("game version id"), std::string::npos);
    EXPECT_NE(refused.error().message.find("../x"), std::string::npos);
    // The message repeats the refused value byte for byte, the escape character included.
    Status control = require_safe_component("1.16.5\x1b[31m", "game version id");
    ASSERT_FALSE(control);
    EXPECT_EQ(control.error().message,
              "Refusing unsafe game version id '1.16.5\x1b[31m': it must be a single path "
              "component");
}

TEST(Display, FallsBackForPathsThatAreNotUtf8) {
    EXPECT_EQ(display("/home/j\xc3\xb6rg/.minecraft", "?"), "/home/j\xc3\xb6rg/.minecraft");
    // The byte 0xF6 is "ö" in Latin-1 but occurs nowhere in valid UTF-8, while C3 B6 above is the
    // proper encoding of the same letter.
    EXPECT_EQ(display("/home/j\xf6rg/.minecraft", "<not representable>"), "<not representable>");
    // Overlong forms and surrogates look like UTF-8 to a loose check but are not.
    EXPECT_EQ(display("/tmp/b\xc0\xaf", "?"), "?");
    // ED A0 80 would decode to U+D800, a surrogate, and C0 AF above to "/" in two bytes instead of
    // one. UTF-8 permits neither.
    EXPECT_EQ(display("/tmp/\xed\xa0\x80", "?"), "?");
}

// Every failure names the whole path byte for byte, also where it is not UTF-8: the user must
// be able to find the file the message is about.
TEST(ErrorText, NamesThePathByteForByte) {
    TempDir dir;
    // The parent directory is missing as well, so even the calls that would create the last
    // component fail with ENOENT, and one expected text fits them all.
    const stdfs::path missing = dir.path() / "j\xf6rg" / "caf\xc3\xa9";
    EXPECT_EQ(path_for_error(missing), missing.native());
    const std::string expected_end = ", path \"" + missing.native() + "\"";
    // The message of a failed result, or "" when it succeeded.
    auto message = [](const auto& result) {
        // The lambda is generic because the calls return different result types; it needs only the
        // test for success and error().
        return result ? std::string() : result.error().message;
    };
    struct Case {
        const char* operation;
        // The calls are stored and not run yet, so each one runs under its own trace and a failure
        // names the operation.
        std::function<std::string()> run;
    };
    const Case cases[] = {
        {"read_file", [&] { return message(read_file(missing)); }},
        {"read_regular_file", [&] { return message(read_regular_file(missing)); }},
        {"write_file", [&] { return message(write_file(missing, "x")); }},
        {"replace_file_atomically", [&] { return message(replace_file_atomically(missing, "x")); }},
        {"FileLock::acquire", [&] { return message(FileLock::acquire(missing)); }},
        {"canonical", [&] { return message(fs::canonical(missing)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        EXPECT_EQ(c.run(),
                  "I/O error: kind NotFound, code 2, message \"No such file or directory\"" +
                      expected_end);
    }
    write_text(dir.path() / "file", "");
    // A regular file stands where a parent directory is needed. The error must name the whole path
    // asked for, not the component at which creation stopped.
    const stdfs::path below_file = dir.path() / "file" / "j\xf6rg";
    Status created = fs::create_directories(below_file);
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().message.find(", path \"" + below_file.native() + "\""),
              std::string::npos)
        << created.error().message;
}

TEST(ReadFile, ReturnsEveryByte) {
    TempDir dir;
    // The bytes are "a", NUL, "b", 0xFF and a newline, five in all. Reading that stopped at a NUL
    // or treated the content as text would lose or change some of them.
    const std::string data("a\0b\xff\n", 5);
    write_text(dir.path() / "f", data);
    Result<std::string> read = read_file(dir.path() / "f");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, data);
}

TEST(ReadFile, MissingFileAndDirectoryAreIoErrors) {
    TempDir dir;
    Result<std::string> missing = read_file(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("NotFound"), std::string::npos)
        << missing.error().message;
    // Linux lets a directory be opened for reading and fails only the read itself, so a reader
    // that checked just the open would miss this case.
    Result<std::string> directory = read_file(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_NE(directory.error().message.find("IsADirectory"), std::string::npos)
        << directory.error().message;
}

// Only regular files are read, through any symbolic links; a FIFO or a device is refused
// before a read could block or never end.
TEST(ReadRegularFile, ReadsRegularFilesAndRefusesEverythingElse) {
    TempDir dir;
    const stdfs::path base = dir.path();
    write_text(base / "file", std::string("{\0}", 3));
    stdfs::create_symlink("file", base / "link");
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang here: a
    // regression would show as a test that never finishes.
    ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0644), 0);
    stdfs::create_symlink("fifo", base / "link-to-fifo");
    stdfs::create_directory(base / "directory");
    // Reading /dev/zero never reaches an end, so this case too must be refused before any read
    // loop starts.
    stdfs::create_symlink("/dev/zero", base / "device");
    struct Case {
        const char* name;
        const char* kind;  // nullptr: read
    };
    const Case cases[] = {
        {"file", nullptr},          {"link", nullptr},
        {"fifo", "InvalidInput"},   {"link-to-fifo", "InvalidInput"},
        {"device", "InvalidInput"}, {"directory", "IsADirectory"},
        {"missing", "NotFound"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<std::string> read = read_regular_file(base / c.name);
        if (!c.kind) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(*read, std::string("{\0}", 3));
            continue;
        }
        ASSERT_FALSE(read);
        // rfind with position 0 can match only at the very start, which makes it a prefix test.
        EXPECT_EQ(read.error().message.rfind("I/O error: kind " + std::string(c.kind), 0), 0u)
            << read.error().message;
        // The error names the path the caller gave, so for a link the link and not what it leads
        // to.
        EXPECT_NE(read.error().message.find((base / c.name).string()), std::string::npos);
    }
}

// A second open file description of the lock file cannot lock it while the lock is held.
bool locked_elsewhere(const stdfs::path& lock_file) {
    // flock belongs to the open file description and not to the process, so a second open
    // conflicts even within one process. Read access is enough for flock, which lets this work on
    // a 0444 file too.
    int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // LOCK_NB makes the attempt return at once where it would otherwise wait for ever on our own
    // lock. errno is read before close can change it, and if the lock was free, closing gives it
    // back.
    bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

TEST(FileLock, HeldUntilTheLastOwnerIsDestroyedAndTheFileStays) {
    TempDir dir;
    const stdfs::path lock_file = dir.path() / ".lock";
    {
        Result<FileLock> lock = FileLock::acquire(lock_file);
        ASSERT_TRUE(lock) << lock.error().message;
        EXPECT_TRUE(locked_elsewhere(lock_file));
        // The move leaves -1 in the old object, so destroying that one on the next line must not
        // release the lock.
        FileLock moved = std::move(*lock);
        lock = std::unexpected(InstallerError{"released"});  // destroys the moved-from lock
        EXPECT_TRUE(locked_elsewhere(lock_file));
        FileLock assigned = std::move(moved);
        EXPECT_TRUE(locked_elsewhere(lock_file));
    }
    // The block has destroyed the last owner, so the lock is free although the file is still
    // there.
    EXPECT_FALSE(locked_elsewhere(lock_file));
    EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{".lock"});
    // Taken again on the same file.
    Result<FileLock> again = FileLock::acquire(lock_file);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(locked_elsewhere(lock_file));
}

// A lock file left read-only by another user (an earlier run with sudo) still serves.
TEST(FileLock, ReadOnlyLockFileStillLocks) {
    TempDir dir;
    const stdfs::path lock_file = dir.path() / ".lock";
    write_text(lock_file, "");
    ASSERT_EQ(::chmod(lock_file.c_str(), 0444), 0);
    // The answer is a plain bool so that it can also serve as a child's exit status. The lock
    // lives until the lambda returns, so it is still held while locked_elsewhere looks.
    auto attempt = [&] {
        Result<FileLock> lock = FileLock::acquire(lock_file);
        return lock && locked_elsewhere(lock_file);
    };
    // An ordinary owner cannot open a 0444 file for writing either, so without root the case needs
    // no second user.
    if (::geteuid() != 0) {
        EXPECT_TRUE(attempt());
        return;
    }
    // Root may write anything: the lock is taken by an ordinary user on root's file.
    constexpr uid_t kNobody = 65534;
    // Only the directory is handed over, so that the child can reach the file; the file stays
    // root's and read-only.
    ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. The child leaves through _exit, which runs no exit handlers and does not
        // flush buffers copied from the parent.
        bool locked = ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 && attempt();
        ::_exit(locked ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has not exited normally and counts as a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A planted link creates nothing at its target; a FIFO or directory does not block.
TEST(FileLock, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    const stdfs::path base = dir.path();
    // The link dangles, so an open that followed it and was allowed to create would make a file
    // "elsewhere". The list of names at the end shows that none appeared.
    stdfs::create_symlink("elsewhere", base / "link");
    ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0644), 0);
    stdfs::create_directory(base / "directory");
    for (const char* name : {"link", "fifo", "directory"}) {
        SCOPED_TRACE(name);
        Result<FileLock> lock = FileLock::acquire(base / name);
        ASSERT_FALSE(lock);
        EXPECT_EQ(lock.error().message.rfind("I/O error", 0), 0u) << lock.error().message;
    }
    EXPECT_EQ(entry_names(base), (std::vector<std::string>{"directory", "fifo", "link"}));
}

TEST(WriteFile, CreatesAndTruncates) {
    TempDir dir;
    const stdfs::path file = dir.path() / "f";
    ASSERT_TRUE(write_file(file, "a longer first content"));
    // The second text is shorter on purpose: written without truncating, it would leave "shortger
    // first content".
    ASSERT_TRUE(write_file(file, "short"));
    EXPECT_EQ(read_text(file), "short");
    // The parent directory is not created on the way, so this write fails.
    EXPECT_FALSE(write_file(dir.path() / "no" / "f", "x"));
}

TEST(ReplaceFileAtomically, ReplacesContentAndKeepsPermissionBits) {
    TempDir dir;
    const stdfs::path file = dir.path() / "launcher_profiles.json";
    write_text(file, "old content that is longer");
    // Under the common umask 022 a new file would get 0644, so finding 0640 afterwards shows that
    // the bits came from the old file.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_TRUE(replace_file_atomically(file, "new"));
    EXPECT_EQ(read_text(file), "new");
    EXPECT_EQ(mode_of(file), 0640u);
    EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{"launcher_profiles.json"});
}

// Run as root (sudo) on a player's file, the file must stay the player's.
TEST(ReplaceFileAtomically, KeepsTheOwnerOfTheOldFile) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing a file's owner needs root";
    TempDir dir;
    const stdfs::path file = dir.path() / "launcher_profiles.json";
    write_text(file, "{}");
    // chown takes plain numbers, so no account with this id has to exist.
    ASSERT_EQ(::chown(file.c_str(), 1000, 1000), 0);
    ASSERT_TRUE(replace_file_atomically(file, "{\"profiles\":{}}"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1000u);
    EXPECT_EQ(read_text(file), "{\"profiles\":{}}");
}

// A write-protected file stays as it is, as it would for a write in place. Root may write
// anything, so as root the check runs in a child that has become an ordinary user.
TEST(ReplaceFileAtomically, RefusesAFileWeMayNotWrite) {
    TempDir dir;
    const stdfs::path file = dir.path() / "launcher_profiles.json";
    write_text(file, "{\"profiles\":{}}");
    // Renaming over a file needs write permission on its directory only. Unless
    // replace_file_atomically checks the file itself, a write-protected file would be replaced
    // without complaint.
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    auto attempt = [&] {
        Status replaced = replace_file_atomically(file, "new");
        return !replaced && replaced.error().message.find("PermissionDenied") != std::string::npos;
    };
    if (::geteuid() != 0) {
        EXPECT_TRUE(attempt());
    } else {
        constexpr uid_t kNobody = 65534;
        // The child will own both the directory and the file, so it may create and rename entries
        // there. What is left to refuse the write is the file's mode 0444.
        ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool refused = ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 && attempt();
            ::_exit(refused ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(read_text(file), "{\"profiles\":{}}");
    EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{"launcher_profiles.json"});
}

TEST(ReplaceFileAtomically, ReplacesTheTargetOfASymbolicLinkChain) {
    TempDir dir;
    stdfs::create_directory(dir.path() / "a");
    stdfs::create_directory(dir.path() / "b");
    write_text(dir.path() / "b" / "real", "old");
    ASSERT_EQ(::chmod((dir.path() / "b" / "real").c_str(), 0600), 0);
    // A relative link is resolved from the directory that holds it, so "link" leads to a/middle
    // and that to b/real. Resolving "../b/real" from any other place could miss the file.
    stdfs::create_symlink("../b/real", dir.path() / "a" / "middle");
    stdfs::create_symlink("middle", dir.path() / "a" / "link");

    ASSERT_TRUE(replace_file_atomically(dir.path() / "a" / "link", "new"));
    // Both links must survive as links; a rename onto the path as given would have put a regular
    // file in place of "link".
    EXPECT_EQ(stdfs::read_symlink(dir.path() / "a" / "link"), "middle");
    EXPECT_EQ(stdfs::read_symlink(dir.path() / "a" / "middle"), "../b/real");
    EXPECT_EQ(read_text(dir.path() / "b" / "real"), "new");
    EXPECT_EQ(mode_of(dir.path() / "b" / "real"), 0600u);
    // The temporary is written beside the real file, so "b" is the directory in which one could be
    // left behind.
    EXPECT_EQ(entry_names(dir.path() / "b"), std::vector<std::string>{"real"});
}

// A new file gets the bits a file created in place gets: the umask applies.
TEST(ReplaceFileAtomically, NewFileFollowsTheUmask) {
    TempDir dir;
    // A file created in place asks for 0666, and 0666 without the bits of 027 is 0640. The old
    // umask comes back before the ASSERT, which on failure leaves the test and would pass 027 on
    // to later ones.
    const mode_t previous = ::umask(027);
    Status replaced = replace_file_atomically(dir.path() / "new.json", "{}");
    ::umask(previous);
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(mode_of(dir.path() / "new.json"), 0640u);
    EXPECT_EQ(read_text(dir.path() / "new.json"), "{}");
}

// Runs `body` in a child whose files may not grow beyond `limit` bytes (writes past it fail
// with EFBIG instead of a signal) and returns whether it returned true.
bool with_file_size_limit(rlim_t limit, const std::function<bool()>& body) {
    // The limit is set in a child because an ordinary process cannot raise a lowered hard limit
    // again; here it disappears with the child.
    pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl {
            limit, limit
        };
        bool passed = ::setrlimit(RLIMIT_FSIZE, &rl) == 0 && body();
        ::_exit(passed ? 0 : 1);
    }
    int status = 0;
    // child > 0 is tested first, since after a failed fork waitpid(-1) would wait for any child at
    // all.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A write that fails part way (here: the file size limit) leaves no partly written file: a
// new file does not appear, an old one keeps its content, and no temporary file stays.
TEST(ReplaceFileAtomically, FailedWriteLeavesNoPartialFile) {
    TempDir dir;
    const stdfs::path fresh = dir.path() / "fresh.json";
    const stdfs::path old = dir.path() / "old.json";
    write_text(old, "old");
    // With 4096 bytes against a limit of 1000, the first write can store 1000 bytes and the next
    // one fails with EFBIG. The failure thus comes when the temporary already has content.
    const std::string data(4096, 'x');
    EXPECT_TRUE(with_file_size_limit(1000, [&] {
        // Both calls run before either is judged, so the parent can check the new and the old file
        // after one child.
        Status a = replace_file_atomically(fresh, data);
        Status b = replace_file_atomically(old, data);
        return !a && a.error().message.find("File too large") != std::string::npos &&
               a.error().message.find(fresh.string()) != std::string::npos && !b;
    }));
    // "fresh.json" must not exist even as an empty file.
    EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{"old.json"});
    EXPECT_EQ(read_text(old), "old");
}

// A rename that cannot happen (a directory stands at the path) leaves it and no stray file.
TEST(ReplaceFileAtomically, FailureLeavesTheOldEntryAndNoTemporaryFile) {
    TempDir dir;
    const stdfs::path target = dir.path() / "target";
    stdfs::create_directory(target);
    write_text(target / "inside", "kept");
    Status result = replace_file_atomically(target, "new");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message.rfind("I/O error", 0), 0u) << result.error().message;
    EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{"target"});
    EXPECT_EQ(read_text(target / "inside"), "kept");
}

// One of everything a status query can meet, under `base`.
void make_entries(const stdfs::path& base) {
    // Other tests depend on this exact text: its length, 5, is the size expected through the link,
    // and its content shows that removing a link spared the file.
    write_text(base / "file", "12345");
    stdfs::create_directory(base / "dir");
    write_text(base / "dir" / "inside", "kept");
    stdfs::create_symlink("file", base / "link-to-file");
    stdfs::create_directory_symlink("dir", base / "link-to-dir");
    stdfs::create_symlink("missing", base / "dangling");
    // An ASSERT in a helper leaves only the helper; the calling test goes on with the failure
    // recorded.
    ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0644), 0);
}

TEST(Status, TellsWhatIsThereThroughLinksOrOfTheLinkItself) {
    TempDir dir;
    const stdfs::path base = dir.path();
    make_entries(base);
    struct Case {
        const char* name;
        FileType through_links;
        FileType itself;
    };
    // "dangling" separates the two queries most sharply: through the link there is nothing, while
    // the entry itself is a link. "file/below" has a regular file as its parent, which also counts
    // as nothing there and not as a failure.
    const Case cases[] = {
        {"file", FileType::Regular, FileType::Regular},
        {"dir", FileType::Directory, FileType::Directory},
        {"link-to-file", FileType::Regular, FileType::Symlink},
        {"link-to-dir", FileType::Directory, FileType::Symlink},
        {"dangling", FileType::None, FileType::Symlink},
        {"fifo", FileType::Other, FileType::Other},
        {"missing", FileType::None, FileType::None},
        {"file/below", FileType::None, FileType::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<FileStatus> through = fs::status(base / c.name);
        Result<FileStatus> itself = link_status(base / c.name);
        ASSERT_TRUE(through) << through.error().message;
        ASSERT_TRUE(itself) << itself.error().message;
        EXPECT_EQ(through->type, c.through_links);
        EXPECT_EQ(itself->type, c.itself);
        // An expected value equals a bool only when it holds that bool, so a query that failed
        // does not pass here either.
        EXPECT_EQ(fs::is_regular_file(base / c.name), c.through_links == FileType::Regular);
        EXPECT_EQ(fs::is_symlink(base / c.name), c.itself == FileType::Symlink);
    }
    // The size is that of the file, 5 bytes, and not the length of the link's own text "file",
    // which is 4.
    EXPECT_EQ(fs::status(base / "link-to-file")->size, 5u);
}

// Runs `body` and returns whether it returned true; as root, in a child that has become nobody
// and owns `owned`, since root may search and change any directory.
bool as_ordinary_user(const std::vector<stdfs::path>& owned, const std::function<bool()>& body) {
    // Without root the body runs in this very process; as root it runs in a child. What it assigns
    // to captured variables may therefore be lost, and only its return value counts.
    if (::geteuid() != 0)
        return body();
    constexpr uid_t kNobody = 65534;
    // Ownership moves before the fork, while the process still has the right to give files away.
    for (const stdfs::path& path : owned) {
        if (::chown(path.c_str(), kNobody, kNobody) != 0)
            return false;
    }
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 && body() ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Nothing there is an answer; a status that cannot be read is a failure.
TEST(Status, UnreadableStatusIsAnIoError) {
    TempDir dir;
    const stdfs::path closed = dir.path() / "closed";
    stdfs::create_directory(closed);
    // Mode 0 takes away the right to search the directory. No "file" exists in it, but that cannot
    // be found out, so the answer must be an error and not FileType::None.
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
    EXPECT_TRUE(as_ordinary_user({dir.path(), closed}, [&] {
        Result<FileStatus> through = fs::status(closed / "file");
        Result<bool> itself = fs::is_symlink(closed / "file");
        return !through &&
               through.error().message.rfind("I/O error: kind PermissionDenied", 0) == 0 &&
               through.error().message.ends_with(", path \"" + (closed / "file").native() + "\"") &&
               !itself;
    }));
    ::chmod(closed.c_str(), 0755);
}

// A link goes, never what it leads to; a directory stays.
TEST(RemoveFile, RemovesFilesAndLinksButNoDirectory) {
    struct Case {
        const char* name;
        bool removed;  // false: refused, and the entry stays
    };
    // "missing" and "file/below" count as removed because nothing is there afterwards, which is
    // all the caller asked for.
    const Case cases[] = {
        {"file", true}, {"link-to-file", true}, {"link-to-dir", true}, {"dangling", true},
        {"fifo", true}, {"missing", true},      {"file/below", true},  {"dir", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh set of entries, since the one before may have removed
        // something.
        TempDir dir;
        const stdfs::path base = dir.path();
        make_entries(base);
        Status removed = remove_file(base / c.name);
        EXPECT_EQ(removed.has_value(), c.removed);
        // The entry itself is queried, because through the link "dangling" would look gone even if
        // it had stayed.
        EXPECT_EQ(link_status(base / c.name)->type == FileType::None, c.removed);
        // For the case "file" the empty text stands for a file that is gone. The comparison goes
        // through std::string so that it compares characters and not pointers.
        EXPECT_EQ(read_text(base / "file"), c.name == std::string("file") ? "" : "12345");
        // Removing "link-to-dir" must not empty the directory behind it.
        EXPECT_EQ(read_text(base / "dir" / "inside"), "kept");
    }
}

TEST(RemoveFile, RemovesAReadOnlyFile) {
    TempDir dir;
    write_text(dir.path() / "file", "x");
    // On POSIX removing a name needs write permission on the directory, so the file's own mode
    // does not matter.
    ASSERT_EQ(::chmod((dir.path() / "file").c_str(), 0444), 0);
    ASSERT_TRUE(remove_file(dir.path() / "file"));
    EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{});
}

// Links at the top or inside the tree are removed as links: what they lead to stays.
TEST(RemoveTree, RemovesEverythingThereButNothingALinkLeadsTo) {
    TempDir dir;
    const stdfs::path base = dir.path();
    make_entries(base);
    stdfs::create_directories(base / "tree" / "a" / "b");
    write_text(base / "tree" / "a" / "b" / "deep", "x");
    // Seen from tree/a, "../../dir" is the "dir" directly under the base, outside the tree. A
    // removal that followed this link would delete dir/inside.
    stdfs::create_directory_symlink("../../dir", base / "tree" / "a" / "into-dir");
    stdfs::create_symlink("../file", base / "tree" / "into-file");
    // The links are removed while "dir" and "file" still exist, so following one of them would do
    // visible damage.
    for (const char* name :
         {"tree", "link-to-dir", "link-to-file", "dangling", "fifo", "missing", "file/below"}) {
        SCOPED_TRACE(name);
        Status removed = remove_tree(base / name);
        ASSERT_TRUE(removed) << removed.error().message;
        EXPECT_EQ(link_status(base / name)->type, FileType::None);
    }
    EXPECT_EQ(entry_names(base), (std::vector<std::string>{"dir", "file"}));
    EXPECT_EQ(read_text(base / "dir" / "inside"), "kept");
    EXPECT_EQ(read_text(base / "file"), "12345");
    // A directory with content and a plain file go through the same call when named directly.
    ASSERT_TRUE(remove_tree(base / "dir"));
    ASSERT_TRUE(remove_tree(base / "file"));
    EXPECT_EQ(entry_names(base), std::vector<std::string>{});
}

TEST(RemoveTree, FailureNamesThePathGiven) {
    TempDir dir;
    const stdfs::path tree = dir.path() / "tree";
    stdfs::create_directories(tree / "sub");
    write_text(tree / "sub" / "file", "x");
    // Without write permission on "sub" the file in it cannot be unlinked. The obstacle lies two
    // levels down, yet the message must end with the path of the tree itself.
    ASSERT_EQ(::chmod((tree / "sub").c_str(), 0555), 0);
    // All three directories change owner, so the mode 0555 of "sub" is the one obstacle. The file
    // needs no new owner, because its own permissions play no part in removing it.
    EXPECT_TRUE(as_ordinary_user({dir.path(), tree, tree / "sub"}, [&] {
        Status removed = remove_tree(tree);
        return !removed &&
               removed.error().message.rfind("I/O error: kind PermissionDenied", 0) == 0 &&
               removed.error().message.ends_with(", path \"" + tree.native() + "\"");
    }));
    ::chmod((tree / "sub").c_str(), 0755);
    EXPECT_EQ(read_text(tree / "sub" / "file"), "x");
}

TEST(Rename, ReplacesTheTargetAndNamesItOnFailure) {
    TempDir dir;
    write_text(dir.path() / "new", "new");
    write_text(dir.path() / "old", "old");
    ASSERT_TRUE(fs::rename(dir.path() / "new", dir.path() / "old"));
    EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{"old"});
    EXPECT_EQ(read_text(dir.path() / "old"), "new");

    // The source is what is missing here, but the error names the target, the file that was to be
    // replaced.
    Status failed = fs::rename(dir.path() / "gone", dir.path() / "old");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              "I/O error: kind NotFound, code 2, message \"No such file or directory\", path \"" +
                  (dir.path() / "old").native() + "\"");
}

// Builds the name create() is expected to choose. Given a full path it yields a full path, given a
// bare name an entry name, and the tests use both.
std::string part_name(const std::string& target, std::uint64_t serial, int attempt) {
    return target + "." + std::to_string(::getpid()) + "-" + std::to_string(serial) + "-" +
           std::to_string(attempt) + ".part";
}

// The target changes only on commit, and at once; leftovers of earlier runs are passed by.
TEST(TempFile, WrittenBesideTheTargetAndCommittedOntoIt) {
    TempDir dir;
    const stdfs::path target = dir.path() / "server.jar";
    write_text(target, "old");
    // This takes the name with n = 0 for the same process and serial, so create() has to move on
    // to n = 1 and leave the leftover's content alone.
    write_text(part_name(target, 7, 0), "leftover");

    Result<TempFile> file = TempFile::create(target, 7);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file->path().native(), part_name(target, 7, 1));
    EXPECT_EQ(file->target(), target);
    ASSERT_TRUE(file->write("new "));
    // The explicit length 8 keeps the NUL and the "tent" after it; a plain literal would end at
    // "con".
    ASSERT_TRUE(file->write(std::string("con\0tent", 8)));
    ASSERT_TRUE(file->close());
    // The second close must succeed as well, since commit() and the destructor both call it again.
    ASSERT_TRUE(file->close());
    EXPECT_EQ(read_text(target), "old");
    ASSERT_TRUE(file->commit()) << file->commit().error().message;
    EXPECT_TRUE(file->path().empty());
    // Replacing the value by an error destroys the TempFile. After a commit its path is empty, so
    // the target must survive this.
    file = std::unexpected(InstallerError{"destroyed"});

    // Four bytes from the first write and eight from the second make 12, in the order written.
    EXPECT_EQ(read_text(target), std::string("new con\0tent", 12));
    EXPECT_EQ(entry_names(dir.path()),
              (std::vector<std::string>{"server.jar", part_name("server.jar", 7, 0)}));
    EXPECT_EQ(read_text(part_name(target, 7, 0)), "leftover");
}

// Until committed, the file goes with its last owner; the target is never touched.
TEST(TempFile, RemovedUnlessCommitted) {
    TempDir dir;
    const stdfs::path target = dir.path() / "lib.jar";
    write_text(target, "old");
    {
        Result<TempFile> first = TempFile::create(target, 1);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->write("partial"));
        TempFile moved = std::move(*first);
        // Destroys the moved-from object, which must not take the file along: the target and one
        // temporary remain.
        first = std::unexpected(InstallerError{"moved from"});
        EXPECT_EQ(entry_names(dir.path()).size(), 2u);

        // Another serial gives another name, so two temporaries for one target can exist side by
        // side.
        Result<TempFile> second = TempFile::create(target, 2);
        ASSERT_TRUE(second);
        EXPECT_EQ(entry_names(dir.path()).size(), 3u);
        moved = std::move(*second);  // the first file goes
        EXPECT_EQ(entry_names(dir.path()),
                  (std::vector<std::string>{"lib.jar", part_name("lib.jar", 2, 0)}));
    }
    EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{"lib.jar"});
    EXPECT_EQ(read_text(target), "old");
}

TEST(TempFile, NewFileFollowsTheUmask) {
    TempDir dir;
    const mode_t previous = ::umask(027);
    Result<TempFile> file = TempFile::create(dir.path() / "f", 0);
    ::umask(previous);
    ASSERT_TRUE(file);
    // The bits are checked on the temporary, because the rename at commit carries them over to the
    // target.
    EXPECT_EQ(mode_of(file->path()), 0640u);
}

TEST(TempFile, FailuresNameTheTarget) {
    TempDir dir;
    const stdfs::path nowhere = dir.path() / "missing" / "f";
    Result<TempFile> none = TempFile::create(nowhere, 0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message,
              "I/O error: kind NotFound, code 2, message \"No such file or directory\", path \"" +
                  nowhere.native() + "\"");

    // A directory with content in the target's place cannot be replaced.
    const stdfs::path occupied = dir.path() / "occupied";
    stdfs::create_directory(occupied);
    write_text(occupied / "inside", "kept");
    {
        // Creating succeeds because the temporary stands beside the directory and not in it; only
        // the rename in commit() meets the obstacle.
        Result<TempFile> file = TempFile::create(occupied, 0);
        ASSERT_TRUE(file);
        Status committed = file->commit();
        ASSERT_FALSE(committed);
        EXPECT_TRUE(committed.error().message.ends_with(", path \"" + occupied.native() + "\""))
            << committed.error().message;
    }
    // The failed commit kept the temporary's path, so the destructor at the end of the block could
    // still remove the file.
    EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{"occupied"});
    EXPECT_EQ(read_text(occupied / "inside"), "kept");
}

TEST(EnsureDirectoryCanonical, CreatesMissingParentsAndResolvesLinks) {
    TempDir dir;
    // The temporary directory may itself be reached through a link, so the base is resolved first;
    // otherwise correct results could differ from the expected paths.
    const stdfs::path base = stdfs::canonical(dir.path());
    // The "y" before ".." has to exist for the path to resolve, so it is created too, although it
    // does not appear in the result.
    Result<stdfs::path> created = ensure_directory_canonical(base / "x" / "y" / ".." / "z");
    ASSERT_TRUE(created);
    EXPECT_EQ(*created, base / "x" / "z");
    EXPECT_TRUE(stdfs::is_directory(base / "x" / "y"));

    stdfs::create_directory_symlink(base / "x", base / "link");
    // This directory exists already, so nothing is created and only the link is resolved.
    Result<stdfs::path> linked = ensure_directory_canonical(base / "link" / "z");
    ASSERT_TRUE(linked);
    EXPECT_EQ(*linked, base / "x" / "z");
}

TEST(EnsureDirectoryCanonical, RelativePathBecomesAbsolute) {
    TempDir dir;
    const stdfs::path base = stdfs::canonical(dir.path());
    const stdfs::path previous = stdfs::current_path();
    stdfs::current_path(base);
    // The relative path is resolved while the base is the working directory. The result is
    // absolute, so it still holds after the old directory is restored on the next line.
    Result<stdfs::path> result = ensure_directory_canonical("rel/dir");
    stdfs::current_path(previous);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, base / "rel" / "dir");
}

TEST(EnsureDirectoryCanonical, FileInTheWayIsAnIoError) {
    TempDir dir;
    write_text(dir.path() / "file", "");
    // "file/sub" does not exist, so the failure comes from trying to create it and not from the
    // check for a non-directory.
    Result<stdfs::path> result = ensure_directory_canonical(dir.path() / "file" / "sub");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message.rfind("I/O error", 0), 0u) << result.error().message;
}

// Leftovers of killed runs beside a target go; what a live process may still be writing, and
// everything not of the two patterns, stays.
TEST(RemoveLeftoversOf, RemovesOnlyAbandonedTemporariesOfItsTarget) {
    TempDir dir;
    const stdfs::path target = dir.path() / "lib.jar";
    // No process has an id this high; 1 is always alive.
    const std::string dead = "4194305000";
    const std::string ours = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool removed_always;      // whatever the caller holds
        bool removed_under_lock;  // when the caller holds the target's lock
    };
    // The refused names each miss the pattern in one point, such as two numbers instead of three,
    // a letter for the process id, a longer ending, nothing after ".tmp-" or another target. The
    // target itself begins with its own name and must stay too.
    const std::vector<Case> cases = {
        {"lib.jar." + dead + "-0-0.part", true, true},
        {"lib.jar." + dead + "-12-3.part", true, true},
        {"lib.jar.1-0-0.part", false, false},
        {"lib.jar." + ours + "-0-0.part", false, false},
        {"lib.jar.tmp-a1B2c3", false, true},
        {"lib.jar.tmp-123456789", false, true},
        {"lib.jar." + dead + "-0.part", false, false},
        {"lib.jar." + dead + "-0-0.partial", false, false},
        {"lib.jar.x-0-0.part", false, false},
        {"lib.jar.tmp-", false, false},
        {"lib.jar.tmp-a/b", false, false},
        {"other.jar." + dead + "-0-0.part", false, false},
        {"lib.jar", false, false},
    };
    for (bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "under the lock" : "without the lock");
        // The files are written anew in each round, because the round before has removed some of
        // them.
        for (const Case& c : cases) {
            if (c.name.find('/') == std::string::npos)
                tamsel::testing::write_text(dir.path() / c.name, "x");
        }
        remove_leftovers_of(target, locked);
        for (const Case& c : cases) {
            if (c.name.find('/') != std::string::npos)
                continue;
            // Holding the lock adds only the ".tmp-" names to what goes; files of live processes
            // stay in both rounds.
            bool removed = locked ? c.removed_under_lock : c.removed_always;
            EXPECT_EQ(stdfs::exists(dir.path() / c.name), !removed) << c.name;
        }
    }
}

}  // namespace
}  // namespace tamsel::fs
