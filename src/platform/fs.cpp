#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/text.h"

namespace tamsel::fs {
namespace {}  // namespace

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
    const std::string& s = path.native();
    return text::is_valid_utf8(s) ? s : std::string(fallback);
}

Result<std::string> read_file(const stdfs::path& path) {
    // Plain reads: an ifstream on a directory throws from its iterator instead of failing.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(io_error_from_errno(errno, path.string()));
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
            return std::unexpected(io_error_from_errno(err, path.string()));
        }
        data.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

Status write_all(int fd, std::string_view data, std::string_view context) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(io_error_from_errno(errno, context));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Status write_file(const stdfs::path& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::unexpected(io_error_from_errno(errno, path.string()));
    Status written = write_all(fd, data, path.native());
    if (::close(fd) != 0 && written)
        return std::unexpected(io_error_from_errno(errno, path.string()));
    return written;
}

Status replace_file_atomically(const stdfs::path& path, std::string_view data) {
    std::error_code ec;
    stdfs::path target = path;
    if (stdfs::is_symlink(path, ec)) {
        target = stdfs::canonical(path, ec);
        if (ec)
            return std::unexpected(io_error(ec, path.string()));
    }
    // Rename needs only the directory to be writable: honour the file's own write protection
    // as writing it in place would.
    if (int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC); probe >= 0) {
        ::close(probe);
    } else if (errno != ENOENT) {
        return std::unexpected(io_error_from_errno(errno, target.string()));
    }
    struct stat st {};
    bool existed = ::stat(target.c_str(), &st) == 0;
    mode_t mode = existed ? st.st_mode & 07777 : 0644;

    // A unique name: a fixed one could collide with a leftover of an interrupted run.
    std::string temp_name = target.native() + ".tmp-XXXXXX";
    int fd = ::mkostemp(temp_name.data(), O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(io_error_from_errno(errno, temp_name));
    const stdfs::path temp = temp_name;
    auto abandon = [&](InstallerError error) -> Status {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(std::move(error));
    };
    if (Status s = write_all(fd, data, temp.native()); !s)
        return abandon(s.error());
    if (::fchmod(fd, mode) != 0)
        return abandon(io_error_from_errno(errno, temp.string()));
    // The player's file stays the player's when we run as another user (sudo). Where we may
    // not change the owner, the new file is ours.
    if (existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
        ::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) {
        return abandon(io_error_from_errno(errno, temp.string()));
    }
    if (::fsync(fd) != 0)
        return abandon(io_error_from_errno(errno, temp.string()));
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(io_error_from_errno(err, temp.string()));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(io_error_from_errno(err, target.string()));
    }
    return {};
}

Status create_directories(const stdfs::path& path) {
    std::error_code ec;
    stdfs::create_directories(path, ec);
    if (ec)
        return std::unexpected(io_error(ec, path.string()));
    return {};
}

Result<stdfs::path> canonical(const stdfs::path& path) {
    std::error_code ec;
    stdfs::path result = stdfs::canonical(path, ec);
    if (ec)
        return std::unexpected(io_error(ec, path.string()));
    return result;
}

Result<stdfs::path> ensure_directory_canonical(const stdfs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (Status s = fs::create_directories(path); !s)
            return std::unexpected(s.error());
    }
    return fs::canonical(path);
}

}  // namespace tamsel::fs
