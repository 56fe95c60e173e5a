// The file helpers on the C runtime's wide-character functions and MoveFileExW.
#include <windows.h>

#include <cerrno>
#include <random>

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

bool is_safe_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\", 2)) == std::string_view::npos &&
           !text::contains_control(name);
}

Status require_safe_component(std::string_view name, std::string_view what) {
    if (is_safe_component(name))
        return {};
    return fail("Refusing unsafe " + std::string(what) + " '" + std::string(name) +
                "': it must be a single path component");
}

std::string display(const stdfs::path& path, std::string_view fallback) {
    const std::wstring& s = path.native();
    return has_unpaired_surrogate(s) ? std::string(fallback) : utf16::to_utf8(s);
}

Result<std::string> read_file(const stdfs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::unexpected(io_error_from_errno(errno, display(path, "?")));
    std::string data;
    char buffer[65536];
    for (;;) {
        int n = ::_read(fd.get(), buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0)
            return std::unexpected(io_error_from_errno(errno, display(path, "?")));
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

Status write_all(int fd, std::string_view data, std::string_view context) {
    // WriteFile rather than the C runtime's write, which reports a closed pipe as EINVAL.
    HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE)
        return std::unexpected(io_error_from_errno(EBADF, context));
    while (!data.empty()) {
        DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle, data.data(), piece, &written, nullptr)) {
            DWORD error = ::GetLastError();
            // A stream not open for writing, as POSIX reports it.
            int err = error == ERROR_ACCESS_DENIED ? EBADF : errno_from_win32(error);
            return std::unexpected(io_error_from_errno(err, context));
        }
        data.remove_prefix(written);
    }
    return {};
}

Status write_file(const stdfs::path& path, std::string_view data) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, _S_IREAD | _S_IWRITE));
    if (fd.get() < 0)
        return std::unexpected(io_error_from_errno(errno, display(path, "?")));
    Status written = write_all(fd.get(), data, display(path, "?"));
    if (int err = fd.close(); err != 0 && written)
        return std::unexpected(io_error_from_errno(err, display(path, "?")));
    return written;
}

Status replace_file_atomically(const stdfs::path& path, std::string_view data) {
    std::error_code ec;
    stdfs::path target = path;
    if (stdfs::is_symlink(path, ec)) {
        target = stdfs::canonical(path, ec);
        if (ec)
            return std::unexpected(io_error(ec, display(path, "?")));
    }
    // Refuse a read-only file as writing in place would. The attribute is checked itself: an
    // open for writing is not refused everywhere (Wine run as root), and MoveFileExW's refusal
    // would come only after the new file was written.
    if (DWORD attributes = ::GetFileAttributesW(target.c_str());
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return std::unexpected(io_error_from_errno(EACCES, display(target, "?")));
    if (int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC); probe >= 0) {
        ::_close(probe);
    } else if (errno != ENOENT) {
        return std::unexpected(io_error_from_errno(errno, display(target, "?")));
    }

    // A unique name: a fixed one could collide with a leftover of an interrupted run.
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
        return std::unexpected(io_error_from_errno(errno, display(temp, "?")));
    Fd fd(raw_fd);
    auto abandon = [&](InstallerError error) -> Status {
        fd.close();
        ::unlink(temp.c_str());
        return std::unexpected(std::move(error));
    };
    if (Status s = write_all(fd.get(), data, display(temp, "?")); !s)
        return abandon(s.error());
    if (::fsync(fd.get()) != 0)
        return abandon(io_error_from_errno(errno, display(temp, "?")));
    if (int err = fd.close(); err != 0)
        return abandon(io_error_from_errno(err, display(temp, "?")));
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return abandon(io_error_from_errno(errno, display(target, "?")));
    return {};
}

Status create_directories(const stdfs::path& path) {
    std::error_code ec;
    stdfs::create_directories(path, ec);
    if (ec)
        return std::unexpected(io_error(ec, display(path, "?")));
    return {};
}

Result<stdfs::path> canonical(const stdfs::path& path) {
    std::error_code ec;
    stdfs::path result = stdfs::canonical(path, ec);
    if (ec)
        return std::unexpected(io_error(ec, display(path, "?")));
    return result;
}

Result<stdfs::path> ensure_directory_canonical(const stdfs::path& path) {
    std::error_code ec;
    if (!stdfs::exists(path, ec)) {
        if (Status s = fs::create_directories(path); !s)
            return std::unexpected(s.error());
    }
    return fs::canonical(path);
}

}  // namespace tamsel::fs
