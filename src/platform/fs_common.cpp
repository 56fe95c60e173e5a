// The file helpers that need no operating-system call, shared by the POSIX and Windows sides.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/fs.h"
#include "platform/process_ids.h"
#include "platform/text.h"
#ifdef _WIN32
#include "platform/utf16_win.h"
#endif

namespace tamsel::fs {

Status write_all(int fd, std::string_view data, std::string_view context) {
    // The errno value travels as the return value, so no call between the failed write and this
    // line can overwrite it.
    if (int err = write_all_errno(fd, data); err != 0)
        return std::unexpected(io_error_from_errno(err, context));
    return {};
}

Result<bool> write_unless_reader_left(int fd, std::string_view data) {
    int err = write_all_errno(fd, data);
    // EPIPE is tested before the general check because it is non-zero too; the other way round,
    // `completions bash | head` would end in an error. On POSIX a writer sees EPIPE only while
    // SIGPIPE is ignored or blocked, since the signal otherwise ends the process first.
    if (err == EPIPE)
        return false;
    if (err != 0)
        return std::unexpected(io_error_from_errno(err));
    return true;
}

Result<stdfs::path> ensure_directory_canonical(const stdfs::path& path) {
    std::error_code ec;
    // With an error code this call does not throw. A status that cannot be read counts as "does
    // not exist" below, so the creation is tried and its failure is what the caller sees.
    stdfs::file_status status = stdfs::status(path, ec);
    if (!stdfs::exists(status)) {
        if (Status s = fs::create_directories(path); !s)
            return std::unexpected(s.error());
    } else if (!stdfs::is_directory(status)) {
        // Said at once, rather than by a later failure under a path inside it.
        InstallerError error = io_error_from_errno(ENOTDIR, path_for_error(path));
        error.hint = path_for_error(path) + " is not a directory";
        return std::unexpected(std::move(error));
    }
    return fs::canonical(path);
}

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

namespace {

// The process id of a TempFile name "<name>.<pid>-<serial>-<n>.part", when `entry` is one.
std::optional<std::uint64_t> part_file_process(std::string_view entry, std::string_view name) {
    if (!entry.starts_with(name) || entry.size() <= name.size() + 1 || entry[name.size()] != '.' ||
        !entry.ends_with(".part"))
        return std::nullopt;
    std::string_view middle = entry.substr(name.size() + 1);
    middle.remove_suffix(5);
    // For "4194305000-12-3" the rounds take 4194305000, then 12, then 3. The first two numbers
    // must end at a dash and the last runs to the end, so "4194305000-0" fails in the second
    // round.
    std::uint64_t numbers[3] = {};
    for (std::size_t i = 0; i < 3; ++i) {
        std::size_t dash = i < 2 ? middle.find('-') : middle.size();
        if (dash == std::string_view::npos || dash == 0)
            return std::nullopt;
        // from_chars stops at the first character that is no digit, so "1x" is caught by comparing
        // `end`, and a number beyond 64 bits by the error.
        auto [end, error] = std::from_chars(middle.data(), middle.data() + dash, numbers[i]);
        if (error != std::errc() || end != middle.data() + dash)
            return std::nullopt;
        // After the last number dash + 1 lies one past the end, and removing more than the view
        // holds is undefined, hence the min.
        middle.remove_prefix(std::min(dash + 1, middle.size()));
    }
    return numbers[0];
}

// Whether `entry` is a temporary of replace_file_atomically for `name`: "<name>.tmp-" and
// letters or digits.
bool is_replace_temporary(std::string_view entry, std::string_view name) {
    std::string_view rest = entry;
    if (!rest.starts_with(name) || !rest.substr(name.size()).starts_with(".tmp-"))
        return false;
    rest.remove_prefix(name.size() + 5);
    return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

}  // namespace

void remove_leftovers_of(const stdfs::path& target, bool replaced_under_lock) {
    const std::string name = path_for_error(target.filename());
    // An unreadable directory sets `ec`, and the loop never starts. If a later step fails, the
    // leftovers found so far are still removed.
    std::error_code ec;
    stdfs::directory_iterator entries(
        target.parent_path().empty() ? stdfs::path(".") : target.parent_path(), ec);
    // Names are collected first and removed afterwards, because whether a running directory
    // iteration notices a removal is unspecified.
    std::vector<stdfs::path> leftovers;
    for (; !ec && entries != stdfs::directory_iterator(); entries.increment(ec)) {
        const std::string entry = path_for_error(entries->path().filename());
        // Files with our own process id stay, as another TempFile of this process may still be
        // writing them.
        auto pid = part_file_process(entry, name);
        bool abandoned =
            pid && *pid != process::current_process_id() && !process::process_exists(*pid);
        if (abandoned || (replaced_under_lock && is_replace_temporary(entry, name)))
            leftovers.push_back(entries->path());
    }
    for (const stdfs::path& leftover : leftovers) {
        // The entry itself is looked at, so a link or directory that merely bears a matching name
        // stays.
        if (auto found = link_status(leftover); found && found->type == FileType::Regular)
            [[maybe_unused]]
            Status removed = remove_file(leftover);
    }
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

Result<bool> TempFile::take_contents_of(const stdfs::path& source) {
    // Whatever was written before is dropped with the old file. A descriptor left open would still
    // refer to that removed file.
    if (Status closed = close(); !closed)
        return fail(closed);
    std::error_code ec;
    // A hard link cannot be created over an existing name, so the temporary has to go first.
    stdfs::remove(path_, ec);
    if (ec)
        return std::unexpected(io_error(ec, path_for_error(target_)));
    stdfs::create_hard_link(source, path_, ec);
    if (!ec)
        return true;
    stdfs::copy_file(source, path_, stdfs::copy_options::overwrite_existing, ec);
    if (ec)
        return std::unexpected(io_error(ec, path_for_error(source)));
    return false;
}

// A moved-from path has an unspecified value, so `path_` is exchanged for an empty one; otherwise
// the destructor of `other` could remove the file that now belongs to this object.
TempFile::TempFile(TempFile&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::exchange(other.path_, {})),
      fd_(std::exchange(other.fd_, -1)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        // The file held so far is closed and removed before its name and descriptor are
        // overwritten. Without the self-check, a self-move would delete its own file.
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
    // An empty path means already committed or moved from, so a second commit fails with EINVAL.
    if (path_.empty())
        return std::unexpected(io_error_from_errno(EINVAL, path_for_error(target_)));
    // A write error may surface only at close, so closing comes before the rename. On either
    // failure `path_` stays set and the destructor removes the temporary.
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
