/*
 * Recognises, clears and creates the staging entries that stand beside a target until it is
 * complete. The name is the only record of who owns an entry: StagedDirectory::create writes the
 * process id into it, and staging_process_id reads it back so that remove_abandoned_staging can
 * tell a live run's entry from a leftover. A StagedDirectory owns its entry as long as path_ is
 * set, and commit() gives that up by renaming. Clean up before create: the cleanup takes entries
 * bearing this process's own id, so it would delete a directory still being built for the same
 * target.
 */
#include "actions/mmc_pack/staging.h"

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/process_ids.h"
#include "platform/text.h"

namespace tamsel::actions::mmc_pack {
namespace {

constexpr std::string_view kTarget = "tamsel_installer::actions::mmc_pack";

namespace stdfs = std::filesystem;
using Native = stdfs::path::string_type;
using Char = stdfs::path::value_type;

// The decimal number at `at`, which is moved past it; a value beyond 64 bits reads as the
// largest one, which no process has.
std::optional<std::uint64_t> read_number(const Native& text, std::size_t& at) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::size_t start = at;
    std::uint64_t value = 0;
    for (; at < text.size() && text[at] >= Char('0') && text[at] <= Char('9'); ++at) {
        auto digit = static_cast<std::uint64_t>(text[at] - Char('0'));
        // The test comes before the multiplication, so nothing wraps. With 1844674407370955161
        // read so far, a next digit 5 gives exactly the maximum and a 6 is caught and gives the
        // maximum too. Once there, the value stays there however many digits follow.
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    // No digit at this position is a failure, not a zero, so "pack.-0-0.part" is refused.
    if (at == start)
        return std::nullopt;
    return value;
}

// Moves `at` only on a match; the bounds test comes first because a name may end at any point.
bool read_char(const Native& text, std::size_t& at, Char c) {
    if (at >= text.size() || text[at] != c)
        return false;
    ++at;
    return true;
}

}  // namespace

// Reads the name strictly from left to right: for the target "pack", "pack.12-0-3.part" gives 12,
// while "pack2.12-0-3.part" stops at the "2" where a dot must stand.
std::optional<std::uint64_t> staging_process_id(const stdfs::path& name,
                                                const stdfs::path& target_name) {
    const Native& text = name.native();
    const Native& prefix = target_name.native();
    // An empty target name would be a prefix of everything, so ".12-0-3.part" would pass as its
    // staging entry. A name shorter than the prefix just compares unequal.
    if (prefix.empty() || text.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    std::size_t at = prefix.size();
    if (!read_char(text, at, Char('.')))
        return std::nullopt;
    std::optional<std::uint64_t> pid = read_number(text, at);
    // The second and third numbers are checked for their form only; their values are dropped.
    if (!pid || !read_char(text, at, Char('-')) || !read_number(text, at) ||
        !read_char(text, at, Char('-')) || !read_number(text, at)) {
        return std::nullopt;
    }
    // The whole remainder has to match, so "pack.12-0-3.part.bak" is not taken for a staging entry
    // and is left alone.
    if (text.substr(at) != stdfs::path(".part").native())
        return std::nullopt;
    return pid;
}

void remove_abandoned_staging(const stdfs::path& target) {
    const stdfs::path directory = target.parent_path();
    const stdfs::path target_name = target.filename();
    const std::uint64_t ours = process::current_process_id();
    // Listed first, removed after: removing while reading a directory may skip entries.
    std::vector<stdfs::path> abandoned;
    std::error_code failed;
    // The error_code overloads keep a directory that cannot be read from throwing. After a failure
    // the loop stops, a warning is logged, and what was found up to then is still removed.
    for (stdfs::directory_iterator it(directory, failed), end; !failed && it != end;
         it.increment(failed)) {
        std::optional<std::uint64_t> pid = staging_process_id(it->path().filename(), target_name);
        // Our own id needs its own test: this process exists, so the second condition alone would
        // keep an entry left by an earlier holder of the id.
        if (pid && (*pid == ours || !process::process_exists(*pid)))
            abandoned.push_back(it->path());
    }
    if (failed) {
        log::warn(kTarget, "Could not look for files left by an earlier run in {}: {}",
                  fs::path_for_error(directory), failed.message());
    }
    for (const stdfs::path& path : abandoned) {
        if (Status removed = fs::remove_tree(path); !removed) {
            log::warn(kTarget, "Could not remove {} left by an earlier run: {}",
                      fs::path_for_error(path), removed.error().message);
        }
    }
}

// Only the message changes, and only where it contains the staged path exactly as path_for_error
// writes it.
InstallerError naming_target(InstallerError error, const stdfs::path& staged,
                             const stdfs::path& target) {
    error.message =
        text::replace_all(error.message, fs::path_for_error(staged), fs::path_for_error(target));
    return error;
}

Result<StagedDirectory> StagedDirectory::create(const stdfs::path& target) {
    // Tries n from 0 to 100; when the last of these 101 names is taken as well, the result is
    // EEXIST, reported for the target.
    for (int attempt = 0;; ++attempt) {
        stdfs::path candidate = target;
        // Appends to the file name itself, where "/" would start a new component. The directory is
        // thus a sibling of the target, and commit() renames within one parent.
        candidate += fmt::format(".{}-0-{}.part", process::current_process_id(), attempt);
        Result<fs::FileStatus> found = fs::link_status(candidate);
        if (!found)
            return std::unexpected(naming_target(found.error(), candidate, target));
        if (found->type != fs::FileType::None) {
            if (attempt >= 100)
                return std::unexpected(io_error_from_errno(EEXIST, fs::path_for_error(target)));
            continue;
        }
        // The name holds our process id: no other process makes this directory meanwhile.
        if (Status made = fs::create_directories(candidate); !made)
            return std::unexpected(naming_target(made.error(), candidate, target));
        return StagedDirectory(target, std::move(candidate));
    }
}

// A failure here has nobody to report to; the next run removes what stays.
StagedDirectory::~StagedDirectory() {
    // Empty after a commit or a move, when this object no longer owns anything to delete.
    if (!path_.empty())
        static_cast<void>(fs::remove_tree(path_));
}

// Each failure return leaves path_ as it was, so the destructor still removes the staged
// directory.
Status StagedDirectory::commit() {
    if (path_.empty())
        return std::unexpected(io_error_from_errno(EINVAL, fs::path_for_error(target_)));
    // Another run may have completed the instance while this one was built; a rename would
    // replace an empty directory there.
    Result<fs::FileStatus> found = fs::link_status(target_);
    if (!found)
        return fail(found);
    if (found->type != fs::FileType::None)
        return fail("Instance already exists");
    if (Status renamed = fs::rename(path_, target_); !renamed)
        return renamed;
    // Gives up ownership only after the rename has succeeded; a second commit() then ends in
    // EINVAL.
    path_.clear();
    return {};
}

}  // namespace tamsel::actions::mmc_pack
