#pragma once
// The version directories a client installation puts under the launcher's "versions".
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "errors.h"
#include "platform/fs.h"

namespace tamsel::actions::client {

// One version directory: <name>/<name>.jar, empty, and <name>/<name>.json holding `description`.
struct VersionFiles {
    std::string name;
    std::string description;
};

// A version directory is built as "<name>.<pid>-<serial>-<n>.part" and an earlier one is moved
// aside to "<name>.<pid>-<serial>-<n>.old.part", so that no moment leaves <name> emptied or half
// written. A killed run can leave either behind.
struct Leftover {
    std::size_t name_length = 0;  // of <name>, the version directory it was made for
    bool moved_aside = false;     // an earlier <name>, whole
};
// What `entry`, a name in "versions", is left of; nothing when it does not match either pattern
// or <name> is no safe path component.
std::optional<Leftover> parse_leftover(std::string_view entry);

// The launcher's "versions" directory, locked for as long as the object lives: installs into one
// launcher directory take turns replacing version directories, and find only the leftovers of
// runs that were killed.
class VersionsDirectory {
  public:
    // Creates `path` when missing, waits for the lock file in it and deals with what killed runs
    // left: a directory moved aside whose replacement never arrived goes back to its name, every
    // other leftover is removed. Leftovers that cannot be dealt with are logged and left.
    static Result<VersionsDirectory> open(const std::filesystem::path& path);

    // Puts each directory in place whole: built beside its final name and renamed to it, with
    // what was there renamed aside first and removed once the new one is in place. Until all are
    // built nothing in place changes; a failure after that leaves each either as it was or new.
    Status replace(std::span<const VersionFiles> directories);

    const std::filesystem::path& path() const { return path_; }

  private:
    VersionsDirectory(std::filesystem::path path, fs::FileLock lock)
        : path_(std::move(path)), lock_(std::move(lock)) {}

    std::filesystem::path path_;
    fs::FileLock lock_;
};

}  // namespace tamsel::actions::client
