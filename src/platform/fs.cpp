#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tamsel::fs {
namespace {

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xE  ? 3
                     : (c >> 3) == 0x1E ? 4
                                        : 0;
        if (len == 0 || i + len > s.size())
            return false;
        for (size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += len;
    }
    return true;
}

Status write_all(int fd, std::string_view data, const stdfs::path& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(io_error_from_errno(errno, path.string()));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

bool is_safe_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Status require_safe_component(std::string_view name, std::string_view what) {
    if (is_safe_component(name))
        return {};
    return fail("Refusing unsafe " + std::string(what) + " '" + std::string(name) +
                "': it must be a single path component");
}

std::string display(const stdfs::path& path, std::string_view fallback) {
    const std::string& s = path.native();
    return valid_utf8(s) ? s : std::string(fallback);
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

Status write_file(const stdfs::path& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::unexpected(io_error_from_errno(errno, path.string()));
    Status written = write_all(fd, data, path);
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
    struct stat st {};
    mode_t mode = 0644;
    if (::stat(target.c_str(), &st) == 0)
        mode = st.st_mode & 07777;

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
    if (Status s = write_all(fd, data, temp); !s)
        return abandon(s.error());
    if (::fchmod(fd, mode) != 0)
        return abandon(io_error_from_errno(errno, temp.string()));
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
