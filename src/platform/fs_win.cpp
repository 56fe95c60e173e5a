// The file helpers on the C runtime's wide-character functions and MoveFileExW.
#include <windows.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fs.h"
#include "platform/text.h"
#include "platform/utf16_win.h"

namespace tamsel::fs {
namespace {

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    int get() const { return fd_; }
    // The C runtime's close error, or 0.
    int close() {
        int err = 0;
        if (fd_ >= 0 && ::_close(fd_) != 0)
            err = errno;
        fd_ = -1;
        return err;
    }

  private:
    int fd_;
};

bool has_unpaired_surrogate(std::wstring_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        wchar_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return true;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string display(const stdfs::path& path, std::string_view fallback) {
    const std::wstring& s = path.native();
    return has_unpaired_surrogate(s) ? std::string(fallback) : utf16::to_utf8(s);
}

namespace {

// Appends everything up to the end of the file to `data`.
Status read_all(int fd, std::string& data, const stdfs::path& path) {
    char buffer[65536];
    for (;;) {
        int n = ::_read(fd, buffer, sizeof buffer);
        if (n == 0)
            return {};
        if (n < 0)
            return std::unexpected(io_error_from_errno(errno, path_for_error(path)));
        data.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

Result<std::string> read_file(const stdfs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::unexpected(io_error_from_errno(errno, path_for_error(path)));
    std::string data;
    if (Status read = read_all(fd.get(), data, path); !read)
        return std::unexpected(read.error());
    return data;
}

Result<std::string> read_regular_file(const stdfs::path& path) {
    // Checked before opening, so that a device (NUL, CON) is never opened, and again on the
    // open descriptor, as the entry may have been swapped in between.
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
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::unexpected(io_error_from_errno(errno, path_for_error(path)));
    if (::_fstat64i32(fd.get(), reinterpret_cast<struct _stat64i32*>(&st)) != 0)
        return std::unexpected(io_error_from_errno(errno, path_for_error(path)));
    if (Status regular = refuse_unless_regular(st); !regular)
        return std::unexpected(regular.error());
    std::string data;
    if (Status read = read_all(fd.get(), data, path); !read)
        return std::unexpected(read.error());
    return data;
}

int write_all_errno(int fd, std::string_view data) {
    // WriteFile rather than the C runtime's write, which reports a closed pipe as EINVAL.
    HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE)
        return EBADF;
    while (!data.empty()) {
        DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle, data.data(), piece, &written, nullptr)) {
            DWORD error = ::GetLastError();
            // A stream not open for writing, as POSIX reports it.
            return error == ERROR_ACCESS_DENIED ? EBADF : errno_from_win32(error);
        }
        data.remove_prefix(written);
    }
    return 0;
}

Status write_file(const stdfs::path& path, std::string_view data) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, _S_IREAD | _S_IWRITE));
    if (fd.get() < 0)
        return std::unexpected(io_error_from_errno(errno, path_for_error(path)));
    Status written = write_all(fd.get(), data, path_for_error(path));
    if (int err = fd.close(); err != 0 && written)
        return std::unexpected(io_error_from_errno(err, path_for_error(path)));
    return written;
}

Status replace_file_atomically(const stdfs::path& path, std::string_view data) {
    std::error_code ec;
    stdfs::path target = path;
    if (stdfs::is_symlink(path, ec)) {
        target = stdfs::canonical(path, ec);
        if (ec)
            return std::unexpected(io_error(ec, path_for_error(path)));
    }
    // Refuse a read-only file as writing in place would. The attribute is checked itself: an
    // open for writing is not refused everywhere (Wine run as root), and MoveFileExW's refusal
    // would come only after the new file was written.
    if (DWORD attributes = ::GetFileAttributesW(target.c_str());
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return std::unexpected(io_error_from_errno(EACCES, path_for_error(target)));
    if (int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC); probe >= 0) {
        ::_close(probe);
    } else if (errno != ENOENT) {
        return std::unexpected(io_error_from_errno(errno, path_for_error(target)));
    }

    // A unique name: a fixed one could collide with a leftover of an interrupted run.
    // Failures name the file being replaced, as they would for a write in place.
    auto failure = [&](int err) -> Status {
        return std::unexpected(io_error_from_errno(err, path_for_error(target)));
    };
    std::random_device random;
    stdfs::path temp;
    int raw_fd = -1;
    for (int attempt = 0; attempt < 100 && raw_fd < 0; ++attempt) {
        temp = target.native() + L".tmp-" + std::to_wstring(random());
        raw_fd =
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, _S_IREAD | _S_IWRITE);
        if (raw_fd < 0 && errno != EEXIST)
            break;
    }
    if (raw_fd < 0)
        return failure(errno);
    Fd fd(raw_fd);
    auto abandon = [&](int err) -> Status {
        fd.close();
        ::unlink(temp.c_str());
        return failure(err);
    };
    if (Status s = write_all(fd.get(), data, path_for_error(target)); !s) {
        fd.close();
        ::unlink(temp.c_str());
        return s;
    }
    if (::fsync(fd.get()) != 0)
        return abandon(errno);
    if (int err = fd.close(); err != 0)
        return abandon(err);
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return abandon(errno);
    return {};
}

Result<FileLock> FileLock::acquire(const stdfs::path& lock_file) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which is then refused: a planted link
    // must not make us create files elsewhere. Sharing every access lets other runs open the
    // file and wait for the lock instead of failing on a sharing violation.
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE handle = ::CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr,
                                  OPEN_ALWAYS, kFlags, nullptr);
    if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
        // A read-only lock file (left by another account) still locks.
        handle = ::CreateFileW(lock_file.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING,
                               kFlags, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            ::SetLastError(ERROR_ACCESS_DENIED);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        DWORD attributes = ::GetFileAttributesW(lock_file.c_str());
        bool directory = error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
                         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        return std::unexpected(io_error_from_errno(directory ? EISDIR : errno_from_win32(error),
                                                   path_for_error(lock_file)));
    }
    // The descriptor owns the handle from here on; closing it releases the lock.
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY);
    if (fd < 0) {
        ::CloseHandle(handle);
        return std::unexpected(io_error_from_errno(EMFILE, path_for_error(lock_file)));
    }
    FileLock lock(fd);
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return std::unexpected(io_error_from_errno(EINVAL, path_for_error(lock_file)));
    // The whole file, whatever its length; waits until no other run holds it.
    OVERLAPPED from_start{};
    if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &from_start))
        return std::unexpected(
            io_error_from_errno(errno_from_win32(::GetLastError()), path_for_error(lock_file)));
    return lock;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::_close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Closing the handle releases the lock.
FileLock::~FileLock() {
    if (fd_ >= 0)
        ::_close(fd_);
}

namespace {

// Nothing is there: no entry, or a parent that is no directory.
bool is_absent(int err) {
    return err == ENOENT || err == ENOTDIR;
}

constexpr bool has(DWORD attributes, DWORD flag) {
    return (attributes & flag) != 0;
}

// Through links: the handle is of what a link leads to. Opened with no access rights, for the
// metadata only, which also serves for a file we may not read.
Result<FileStatus> status_through_links(const stdfs::path& path) {
    // Without opening the file where no link is in the way: a handle open here, even one that
    // shares deletion, makes another process's rename over the file fail under Wine.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
        !has(data.dwFileAttributes, FILE_ATTRIBUTE_REPARSE_POINT)) {
        if (has(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY))
            return FileStatus{FileType::Directory};
        if (has(data.dwFileAttributes, FILE_ATTRIBUTE_DEVICE))
            return FileStatus{FileType::Other};
        return FileStatus{FileType::Regular,
                          (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow};
    }
    HANDLE handle =
        ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        int err = errno_from_win32(::GetLastError());
        if (is_absent(err))
            return FileStatus{};
        return std::unexpected(io_error_from_errno(err, path_for_error(path)));
    }
    FileStatus found{FileType::Other};
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileInformationByHandle(handle, &info)) {
        if (has(info.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY)) {
            found = {FileType::Directory};
        } else {
            found = {FileType::Regular,
                     (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow};
        }
    }
    ::CloseHandle(handle);
    return found;
}

// The errno value of removing the file or link at `path`, 0 when it is gone.
int remove_file_entry(const stdfs::path& path) {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    auto outcome = [](DWORD error) {
        int err = errno_from_win32(error);
        return is_absent(err) ? 0 : err;
    };
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return outcome(::GetLastError());
    bool link = has(attributes, FILE_ATTRIBUTE_REPARSE_POINT);
    bool directory = has(attributes, FILE_ATTRIBUTE_DIRECTORY);
    if (directory && !link)
        return EISDIR;
    // The read-only attribute keeps a file from deletion here; on POSIX a file's own bits
    // do not. A link to a directory goes with RemoveDirectoryW, which leaves its target.
    bool read_only = !link && has(attributes, FILE_ATTRIBUTE_READONLY);
    if (read_only)
        ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    if (directory ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str()))
        return 0;
    DWORD error = ::GetLastError();
    if (read_only)
        ::SetFileAttributesW(path.c_str(), attributes);
    return outcome(error);
}

// Removing the entry at `path` with all it holds; no error when it is gone.
std::error_code remove_entry(const stdfs::path& path) {
    auto errno_code = [](int err) { return std::error_code(err, std::generic_category()); };
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        int err = errno_from_win32(::GetLastError());
        return errno_code(is_absent(err) ? 0 : err);
    }
    if (!has(attributes, FILE_ATTRIBUTE_DIRECTORY) ||
        has(attributes, FILE_ATTRIBUTE_REPARSE_POINT)) {
        return errno_code(remove_file_entry(path));
    }
    // The names first, then the removals: the directory does not change while it is listed.
    std::vector<stdfs::path> entries;
    std::error_code ec;
    for (stdfs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    if (ec)
        return ec;
    for (const stdfs::path& entry : entries) {
        if (std::error_code failed = remove_entry(entry))
            return failed;
    }
    if (has(attributes, FILE_ATTRIBUTE_READONLY))
        ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    if (::RemoveDirectoryW(path.c_str()))
        return {};
    int err = errno_from_win32(::GetLastError());
    return errno_code(is_absent(err) ? 0 : err);
}

}  // namespace

Result<FileStatus> status(const stdfs::path& path) {
    return status_through_links(path);
}

// A reparse point is taken for a link, as lstat does here (posix_win.cpp).
Result<FileStatus> link_status(const stdfs::path& path) {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        int err = errno_from_win32(::GetLastError());
        if (is_absent(err))
            return FileStatus{};
        return std::unexpected(io_error_from_errno(err, path_for_error(path)));
    }
    if (has(attributes, FILE_ATTRIBUTE_REPARSE_POINT))
        return FileStatus{FileType::Symlink};
    return status_through_links(path);
}

Status remove_file(const stdfs::path& path) {
    if (int err = remove_file_entry(path); err != 0)
        return std::unexpected(io_error_from_errno(err, path_for_error(path)));
    return {};
}

// By hand: the C++ library takes no reparse point here for a link and would remove what a
// link or junction leads to.
Status remove_tree(const stdfs::path& path) {
    if (std::error_code failed = remove_entry(path))
        return std::unexpected(io_error(failed, path_for_error(path)));
    return {};
}

Status rename(const stdfs::path& from, const stdfs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected(io_error_from_errno(errno, path_for_error(to)));
    return {};
}

Result<TempFile> TempFile::create(const stdfs::path& target, std::uint64_t serial) {
    const std::wstring prefix =
        L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(serial) + L"-";
    for (int attempt = 0;; ++attempt) {
        stdfs::path candidate = target.native() + prefix + std::to_wstring(attempt) + L".part";
        // Writable, the counterpart of 0666 less the umask.
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        _S_IREAD | _S_IWRITE);
        if (fd >= 0)
            return TempFile(target, std::move(candidate), fd);
        if (errno != EEXIST || attempt >= 100)
            return std::unexpected(io_error_from_errno(errno, path_for_error(target)));
    }
}

Status TempFile::close() {
    if (fd_ < 0)
        return {};
    if (::_close(std::exchange(fd_, -1)) != 0)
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
