#include "actions/client/version_directories.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "actions/client/client.h"
#include "platform/log.h"

namespace tamsel::actions::client {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kTarget = "tamsel_installer::actions::client";
// In "versions" itself: the launcher lists only the directories there.
constexpr std::string_view kVersionsLock = ".versions.lock";
constexpr std::string_view kBuiltSuffix = ".part";
constexpr std::string_view kMovedAsideSuffix = ".old.part";

bool is_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What cannot be removed stays for a later run to remove.
void remove_temporary(const stdfs::path& path) {
    if (Status removed = fs::remove_tree(path); !removed)
        log::warn(kTarget, "Could not remove a temporary directory: {}", removed.error().message);
}

// A directory of ours under a temporary name, removed with all it holds unless kept.
class OwnedDirectory {
  public:
    explicit OwnedDirectory(stdfs::path path) : path_(std::move(path)) {}
    OwnedDirectory(OwnedDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    OwnedDirectory& operator=(OwnedDirectory&&) = delete;
    OwnedDirectory(const OwnedDirectory&) = delete;
    OwnedDirectory& operator=(const OwnedDirectory&) = delete;
    ~OwnedDirectory() {
        if (!path_.empty())
            remove_temporary(path_);
    }

    const stdfs::path& path() const { return path_; }
    // Renamed to where it stays.
    void keep() { path_.clear(); }

  private:
    stdfs::path path_;
};

// "<name>.<pid>-<serial>-<n><suffix>" in `versions`, at the first n where nothing is.
Result<stdfs::path> free_name(const stdfs::path& versions, const std::string& name,
                              std::size_t serial, std::string_view suffix) {
    for (int n = 0; n < 100; ++n) {
        const stdfs::path candidate =
            versions / fmt::format("{}.{}-{}-{}{}", name, ::getpid(), serial, n, suffix);
        Result<fs::FileStatus> there = fs::link_status(candidate);
        if (!there)
            return fail(there);
        if (there->type == fs::FileType::None)
            return candidate;
    }
    return std::unexpected(io_error_from_errno(EEXIST, fs::path_for_error(versions / name)));
}

// The directory with its jar and description under a name of its own beside the final one.
Result<OwnedDirectory> build(const stdfs::path& versions, const VersionFiles& files,
                             std::size_t serial) {
    Result<stdfs::path> path = free_name(versions, files.name, serial, kBuiltSuffix);
    if (!path)
        return fail(path);
    OwnedDirectory built(*path);
    if (Status s = create_empty_jar(built.path(), files.name); !s)
        return fail(s);
    // Flushed before it is renamed into place with its directory.
    if (Status s =
            fs::replace_file_atomically(built.path() / (files.name + ".json"), files.description);
        !s) {
        return fail(s);
    }
    return built;
}

// The entries of `directory`, sorted; a listing that fails part way gives what it read.
std::vector<stdfs::path> entries_of(const stdfs::path& directory) {
    std::vector<stdfs::path> entries;
    std::error_code ec;
    for (stdfs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    if (ec)
        log::warn(kTarget, "Could not list {}: {}", fs::path_for_error(directory), ec.message());
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Only runs holding the lock make these names, so every one found under it is a leftover.
void deal_with_leftovers(const stdfs::path& versions) {
    for (const stdfs::path& entry : entries_of(versions)) {
        const std::string name = fs::display(entry.filename(), "");
        std::optional<Leftover> leftover = parse_leftover(name);
        if (!leftover)
            continue;
        if (leftover->moved_aside) {
            // The suffix is ASCII: as many characters in the native name as bytes in UTF-8.
            stdfs::path::string_type target_name = entry.filename().native();
            target_name.resize(target_name.size() - (name.size() - leftover->name_length));
            const stdfs::path target = versions / target_name;
            if (auto there = fs::link_status(target); there && there->type == fs::FileType::None) {
                // Killed between moving the old directory aside and renaming the new one in.
                if (Status restored = fs::rename(entry, target); !restored)
                    log::warn(kTarget, "Could not put back a version directory: {}",
                              restored.error().message);
                continue;
            }
        }
        remove_temporary(entry);
    }
}

}  // namespace

std::optional<Leftover> parse_leftover(std::string_view entry) {
    if (!entry.ends_with(kBuiltSuffix))
        return std::nullopt;
    Leftover leftover;
    leftover.moved_aside = entry.ends_with(kMovedAsideSuffix);
    std::string_view rest = entry.substr(
        0, entry.size() - (leftover.moved_aside ? kMovedAsideSuffix : kBuiltSuffix).size());
    // ".<pid>-<serial>-<n>", read from the end.
    for (char separator : {'-', '-', '.'}) {
        std::size_t at = rest.rfind(separator);
        if (at == std::string_view::npos || !is_digits(rest.substr(at + 1)))
            return std::nullopt;
        rest = rest.substr(0, at);
    }
    if (!fs::is_safe_component(rest))
        return std::nullopt;
    leftover.name_length = rest.size();
    return leftover;
}

Result<VersionsDirectory> VersionsDirectory::open(const stdfs::path& path) {
    if (Status created = fs::create_directories(path); !created)
        return fail(created);
    Result<fs::FileLock> lock = fs::FileLock::acquire(path / kVersionsLock);
    if (!lock)
        return fail(lock);
    deal_with_leftovers(path);
    return VersionsDirectory(path, std::move(*lock));
}

Status VersionsDirectory::replace(std::span<const VersionFiles> directories) {
    std::vector<OwnedDirectory> built;
    for (std::size_t i = 0; i < directories.size(); ++i) {
        Result<OwnedDirectory> directory = build(path_, directories[i], i);
        if (!directory)
            return fail(directory);
        built.push_back(std::move(*directory));
    }
    // Removed once every new directory is in place, or on the way out of a failure. A directory
    // cannot be renamed onto another that holds anything (on Windows onto any), hence the two
    // renames.
    std::vector<OwnedDirectory> moved_aside;
    for (std::size_t i = 0; i < directories.size(); ++i) {
        const stdfs::path target = path_ / directories[i].name;
        Result<fs::FileStatus> there = fs::link_status(target);
        if (!there)
            return fail(there);
        std::optional<OwnedDirectory> aside;
        if (there->type != fs::FileType::None) {
            Result<stdfs::path> aside_path =
                free_name(path_, directories[i].name, i, kMovedAsideSuffix);
            if (!aside_path)
                return fail(aside_path);
            if (Status moved = fs::rename(target, *aside_path); !moved)
                return moved;
            aside.emplace(*aside_path);
        }
        if (Status placed = fs::rename(built[i].path(), target); !placed) {
            if (aside) {
                // Back to its name; should that fail too, the next run puts it back.
                static_cast<void>(fs::rename(aside->path(), target));
                aside->keep();
            }
            return placed;
        }
        built[i].keep();
        if (aside)
            moved_aside.push_back(std::move(*aside));
    }
    return {};
}

}  // namespace tamsel::actions::client
