// The file helpers that need no operating-system call, shared by the POSIX and Windows sides.
#include <cerrno>

#include "platform/fs.h"
#include "platform/text.h"
#ifdef _WIN32
#include "platform/utf16_win.h"
#endif

namespace tamsel::fs {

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

std::string path_for_error(const stdfs::path& path) {
#ifdef _WIN32
    return utf16::to_utf8(path.native());
#else
    return path.native();
#endif
}

Result<bool> is_regular_file(const stdfs::path& path) {
    Result<FileStatus> found = fs::status(path);
    if (!found)
        return fail(found);
    return found->type == FileType::Regular;
}

Result<bool> is_symlink(const stdfs::path& path) {
    Result<FileStatus> found = fs::link_status(path);
    if (!found)
        return fail(found);
    return found->type == FileType::Symlink;
}

TempFile::TempFile(TempFile&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::exchange(other.path_, {})),
      fd_(std::exchange(other.fd_, -1)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        discard();
        target_ = std::move(other.target_);
        path_ = std::exchange(other.path_, {});
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

TempFile::~TempFile() {
    discard();
}

Status TempFile::write(std::string_view data) {
    return write_all(fd_, data, path_for_error(target_));
}

Status TempFile::commit() {
    if (path_.empty())
        return std::unexpected(io_error_from_errno(EINVAL, path_for_error(target_)));
    if (Status closed = close(); !closed)
        return closed;
    if (Status renamed = fs::rename(path_, target_); !renamed)
        return renamed;
    path_.clear();
    return {};
}

// Failures here have nobody to report to; the target is not touched either way.
void TempFile::discard() noexcept {
    static_cast<void>(close());
    if (!path_.empty())
        static_cast<void>(fs::remove_file(path_));
    path_.clear();
}

}  // namespace tamsel::fs
