#pragma once
// File-system helpers with InstallerError results.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "errors.h"

namespace tamsel::fs {

namespace stdfs = std::filesystem;

// True when `name` is one safe path component: not empty, not "." or "..", and without
// "/", "\\" or control characters (NUL among them; text::contains_control). Remote text must
// pass this before it becomes a file or directory name; a name that passes also shows on a
// terminal as it is.
bool is_safe_component(std::string_view name);
// The same check as a Status: fails with a message naming `what` and the value.
Status require_safe_component(std::string_view name, std::string_view what);

// The path as UTF-8 text, or `fallback` when it is not valid UTF-8.
std::string display(const stdfs::path& path, std::string_view fallback);
// The path as error texts show it, on every platform the whole path and never a fallback: on
// POSIX its bytes as they are, also when they are not UTF-8 (the name the file really has);
// on Windows its UTF-16 as UTF-8, an unpaired surrogate as U+FFFD.
std::string path_for_error(const stdfs::path& path);

Result<std::string> read_file(const stdfs::path& path);
// Reads a regular file, or the regular file a symbolic link leads to. Anything else (a
// directory, a FIFO, a device) is refused without opening it for long: a FIFO would block
// the read for ever, a device would never end.
Result<std::string> read_regular_file(const stdfs::path& path);
// Writes all bytes to an open descriptor, continuing after short writes and interrupts.
// `context` names the file in the error.
Status write_all(int fd, std::string_view data, std::string_view context = {});
// The same, giving 0 or the errno value of the failure.
int write_all_errno(int fd, std::string_view data);
// As write_all, for output its reader may stop reading early (`completions bash | head`):
// false when the reader has closed the pipe, which ends such output without a failure.
Result<bool> write_unless_reader_left(int fd, std::string_view data);
// Creates or truncates the file and writes all bytes.
Status write_file(const stdfs::path& path, std::string_view data);
// Writes a new file beside `path` (beside the link target when `path` is a symbolic link)
// with the same permission bits and owner, flushes it and renames it over the old one; where
// there is no old file, the new one gets the bits a file created in place would get. A file
// we may not write is refused like a write in place would be. On any failure the old file is
// left as it was (or there is still none) and the new file is removed; the error names the
// file being replaced. Readers never see a partly written file.
Status replace_file_atomically(const stdfs::path& path, std::string_view data);

// An exclusive lock (flock; LockFileEx on Windows) on a lock file, held until the object is
// destroyed. Processes that lock the same file take turns. The file is created when missing and is
// never removed: a waiter that gets the lock on a removed file shares it with nobody.
class FileLock {
  public:
    // Waits until the lock is ours. A symbolic link or anything but a regular file in place of
    // the lock file is refused.
    static Result<FileLock> acquire(const stdfs::path& lock_file);

    FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

  private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

enum class FileType {
    None,  // nothing there: no entry, a dangling link, or a parent that is no directory
    Regular,
    Directory,
    Symlink,  // only from link_status; on Windows any reparse point (link or junction)
    Other,    // a FIFO, a socket, a device
};

struct FileStatus {
    FileType type = FileType::None;
    std::uint64_t size = 0;  // of a regular file
};

// What is at `path`, through symbolic links. Nothing there is FileType::None, not a failure;
// a failure is a status that cannot be read (a parent we may not search).
Result<FileStatus> status(const stdfs::path& path);
// The same for the entry itself: a symbolic link is FileType::Symlink, wherever it leads.
Result<FileStatus> link_status(const stdfs::path& path);
// Whether a regular file is at `path`, through symbolic links.
Result<bool> is_regular_file(const stdfs::path& path);
// Whether a symbolic link is at `path`, wherever it leads.
Result<bool> is_symlink(const stdfs::path& path);

// Removes the file or symbolic link at `path`, never what a link leads to; a directory is
// refused. Nothing there is no failure. On Windows a read-only file goes too, as on POSIX.
Status remove_file(const stdfs::path& path);
// Removes whatever is at `path`: a file, a symbolic link (itself, never what it leads to) or a
// directory with everything in it, links inside removed as links. Nothing there is no
// failure. The error names `path`.
Status remove_tree(const stdfs::path& path);
// Renames `from` onto `to`, replacing a file there (also on Windows). The error names `to`, the
// file being replaced.
Status rename(const stdfs::path& from, const stdfs::path& to);

// Removes what killed runs left beside `target`: files named as TempFile names them
// ("<target>.<pid>-<serial>-<n>.part") whose process is gone, and with `replaced_under_lock`
// also those replace_file_atomically names ("<target>.tmp-..."), which only a writer holding
// the target's lock may take for leftovers. Nothing else is touched; what cannot be removed
// stays, for a later run.
void remove_leftovers_of(const stdfs::path& target, bool replaced_under_lock = false);

// A file written beside `target` and put in its place only once complete, so that the target
// is never seen partly written. Its name is "<target>.<pid>-<serial>-<n>.part": `serial` keeps
// a process's files for one target apart, n counts past leftovers of earlier runs. Until
// commit() succeeds, destroying it closes and removes the file; the target is not touched.
// Failures name the target.
class TempFile {
  public:
    // Creates the file exclusively, with 0666 less the umask as a file created in place gets.
    // The target's directory must exist.
    static Result<TempFile> create(const stdfs::path& target, std::uint64_t serial);

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    // All of `data`, after what was written before: at most 1 GiB a call, and again after an
    // interrupted or short write.
    Status write(std::string_view data);
    // Closes the file, which stays until commit() or destruction; closing again does nothing.
    Status close();
    // Closes the file if still open and renames it onto the target.
    Status commit();
    // Makes the temporary the file at `source`: a hard link to it where the file system allows
    // (both names are then one file, so nothing is copied), else a copy. True when linked.
    // Never a symbolic link, which would follow later changes of `source`.
    Result<bool> take_contents_of(const stdfs::path& source);

    const stdfs::path& path() const { return path_; }  // empty once committed
    const stdfs::path& target() const { return target_; }

  private:
    TempFile(stdfs::path target, stdfs::path path, int fd)
        : target_(std::move(target)), path_(std::move(path)), fd_(fd) {}
    void discard() noexcept;

    stdfs::path target_;
    stdfs::path path_;
    int fd_ = -1;
};

Status create_directories(const stdfs::path& path);
Result<stdfs::path> canonical(const stdfs::path& path);
// Creates `path` with all parents when its metadata cannot be read, then canonicalises it. A
// path that is there but is no directory fails as NotADirectory, with a hint saying so.
Result<stdfs::path> ensure_directory_canonical(const stdfs::path& path);

}  // namespace tamsel::fs
