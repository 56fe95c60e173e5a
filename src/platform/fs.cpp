#include "platform/fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/text.h"

namespace tamsel::fs {

std::string display(const stdfs::path& path, std::string_view fallback) {
    const std::string& s = path.native();
    return text::is_valid_utf8(s) ? s : std::string(fallback);
}

namespace {

// Everything up to the end of the file open at `fd`, which it closes.
Result<std::string> read_all_and_close(int fd, const stdfs::path& path) {
    std::string data;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(io_error_from_errno(err, path_for_error(path)));
        }
        data.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace

Result<std::string> read_file(const stdfs::path& path) {
    // Plain reads: an ifstream on a directory throws from its iterator instead of failing.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(io_error_from_errno(errno, path_for_error(path)));
    return read_all_and_close(fd, path);
}

Result<std::string> read_regular_file(const stdfs::path& path) {
    // Checked before opening, so that a device is never opened at all, and again on the open
    // descriptor, as the entry may have been swapped in between. O_NONBLOCK keeps the open
    // of a FIFO from waiting for a writer.
    auto refuse_unless_regular = [&](const struct stat& st) -> Status {
        if (S_ISREG(st.st_mode))
            return {};
        return std::unexpected(
            io_error_from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path_for_error(path)));
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(io_error_from_errno(errno, path_for_error(path)));
    if (Status regular = refuse_unless_regular(st); !regular)
        return std::unexpected(regular.error());
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(io_error_from_errno(errno, path_for_error(path)));
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(io_error_from_errno(err, path_for_error(path)));
    }
    if (Status regular = refuse_unless_regular(st); !regular) {
        ::close(fd);
        return std::unexpected(regular.error());
    }
    return read_all_and_close(fd, path);
}

int write_all_errno(int fd, std::string_view data) {
    while (!data.empty()) {
        // At most 1 GiB a call, as on Windows, whose calls take an unsigned int count.
        std::size_t piece = std::min<std::size_t>(data.size(), std::size_t{1} << 30);
        ssize_t n = ::write(fd, data.data(), piece);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

Status write_file(const stdfs::path& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::unexpected(io_error_from_errno(errno, path_for_error(path)));
    Status written = write_all(fd, data, path_for_error(path));
    if (::close(fd) != 0 && written)
        return std::unexpected(io_error_from_errno(errno, path_for_error(path)));
    return written;
}

namespace {

// Creates a new file named `base` + ".tmp-" + six random letters or digits, exclusively: a
// fixed name could collide with a leftover of an interrupted run or with another install.
int create_temporary_beside(const std::string& base, mode_t mode, std::string& name) {
    static constexpr std::string_view kAlphabet =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return -1;
        name = base + ".tmp-";
        for (unsigned char byte : random)
            name += kAlphabet[byte % kAlphabet.size()];
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

Status replace_file_atomically(const stdfs::path& path, std::string_view data) {
    std::error_code ec;
    stdfs::path target = path;
    if (stdfs::is_symlink(path, ec)) {
        target = stdfs::canonical(path, ec);
        if (ec)
            return std::unexpected(io_error(ec, path_for_error(path)));
    }
    // Rename needs only the directory to be writable: honour the file's own write protection
    // as writing it in place would. O_NONBLOCK: a FIFO without a reader must not hold us.
    if (int probe = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); probe >= 0) {
        ::close(probe);
    } else if (errno != ENOENT) {
        return std::unexpected(io_error_from_errno(errno, path_for_error(target)));
    }
    struct stat st {};
    bool existed = ::stat(target.c_str(), &st) == 0;

    // Failures name the file being replaced, as they would for a write in place. A new file
    // is created with 0666 so that the umask and default ACLs apply as they would to it.
    auto failure = [&](int err) -> Status {
        return std::unexpected(io_error_from_errno(err, path_for_error(target)));
    };
    std::string temp_name;
    int fd = create_temporary_beside(target.native(), existed ? 0600 : 0666, temp_name);
    if (fd < 0)
        return failure(errno);
    const stdfs::path temp = temp_name;
    auto abandon = [&](int err) -> Status {
        ::close(fd);
        ::unlink(temp.c_str());
        return failure(err);
    };
    if (Status s = write_all(fd, data, path_for_error(target)); !s) {
        ::close(fd);
        ::unlink(temp.c_str());
        return s;
    }
    if (existed && ::fchmod(fd, st.st_mode & 07777) != 0)
        return abandon(errno);
    // The player's file stays the player's when we run as another user (sudo). Where we may
    // not change the owner, the new file is ours.
    if (existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
        ::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) {
        return abandon(errno);
    }
    if (::fsync(fd) != 0)
        return abandon(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return failure(err);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return failure(err);
    }
    return {};
}

Result<FileLock> FileLock::acquire(const stdfs::path& lock_file) {
    // O_NOFOLLOW: run with sudo, a planted link must not make us create files elsewhere.
    // O_NONBLOCK: a FIFO in its place must not hold the open.
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | kFlags, 0666);
    if (fd < 0 && errno == EACCES) {
        // A lock file left by another user (an earlier run with sudo) we may only read;
        // flock works on a read-only descriptor all the same.
        int err = errno;
        fd = ::open(lock_file.c_str(), O_RDONLY | kFlags);
        if (fd < 0)
            errno = err;
    }
    if (fd < 0)
        return std::unexpected(io_error_from_errno(errno, path_for_error(lock_file)));
    FileLock lock(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::unexpected(io_error_from_errno(errno, path_for_error(lock_file)));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(io_error_from_errno(EINVAL, path_for_error(lock_file)));
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return std::unexpected(io_error_from_errno(errno, path_for_error(lock_file)));
    }
    return lock;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Closing the only descriptor of the open file releases the lock.
FileLock::~FileLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

namespace {

// Nothing is there: no entry, or a parent that is no directory.
bool is_absent(int err) {
    return err == ENOENT || err == ENOTDIR;
}

Result<FileStatus> status_from(int result, const struct stat& st, const stdfs::path& path) {
    if (result != 0) {
        if (is_absent(errno))
            return FileStatus{};
        return std::unexpected(io_error_from_errno(errno, path_for_error(path)));
    }
    if (S_ISREG(st.st_mode))
        return FileStatus{FileType::Regular, static_cast<std::uint64_t>(st.st_size)};
    if (S_ISDIR(st.st_mode))
        return FileStatus{FileType::Directory};
    if (S_ISLNK(st.st_mode))
        return FileStatus{FileType::Symlink};
    return FileStatus{FileType::Other};
}

}  // namespace

Result<FileStatus> status(const stdfs::path& path) {
    struct stat st {};
    int result = ::stat(path.c_str(), &st);
    return status_from(result, st, path);
}

Result<FileStatus> link_status(const stdfs::path& path) {
    struct stat st {};
    int result = ::lstat(path.c_str(), &st);
    return status_from(result, st, path);
}

Status remove_file(const stdfs::path& path) {
    // unlink refuses a directory (EISDIR) and removes a link, not its target.
    if (::unlink(path.c_str()) == 0 || is_absent(errno))
        return {};
    return std::unexpected(io_error_from_errno(errno, path_for_error(path)));
}

Status remove_tree(const stdfs::path& path) {
    // remove_all would report a parent that is no directory.
    Result<FileStatus> found = link_status(path);
    if (!found)
        return fail(found);
    if (found->type == FileType::None)
        return {};
    // remove_all takes a link, at the top or inside, for the link: it never follows one.
    std::error_code ec;
    stdfs::remove_all(path, ec);
    if (ec)
        return std::unexpected(io_error(ec, path_for_error(path)));
    return {};
}

Status rename(const stdfs::path& from, const stdfs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected(io_error_from_errno(errno, path_for_error(to)));
    return {};
}

Result<TempFile> TempFile::create(const stdfs::path& target, std::uint64_t serial) {
    for (int attempt = 0;; ++attempt) {
        stdfs::path candidate = target;
        candidate += fmt::format(".{}-{}-{}.part", ::getpid(), serial, attempt);
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            return TempFile(target, std::move(candidate), fd);
        if (errno != EEXIST || attempt >= 100)
            return std::unexpected(io_error_from_errno(errno, path_for_error(target)));
    }
}

Status TempFile::close() {
    if (fd_ < 0)
        return {};
    if (::close(std::exchange(fd_, -1)) != 0)
        return std::unexpected(io_error_from_errno(errno, path_for_error(target_)));
    return {};
}

Status create_directories(const stdfs::path& path) {
    std::error_code ec;
    stdfs::create_directories(path, ec);
    if (ec)
        return std::unexpected(io_error(ec, path_for_error(path)));
    return {};
}

Result<stdfs::path> canonical(const stdfs::path& path) {
    std::error_code ec;
    stdfs::path result = stdfs::canonical(path, ec);
    if (ec)
        return std::unexpected(io_error(ec, path_for_error(path)));
    return result;
}

}  // namespace tamsel::fs
