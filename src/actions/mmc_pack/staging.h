#pragma once
// An instance is built beside its final name and renamed there once complete, so that a run
// that stops part way, killed too, leaves the earlier instance (or none) and never a partly
// written one. The place it is built in is named "<target>.<pid>-<serial>-<n>.part", as
// fs::TempFile names its files; a later run removes what a killed one left there.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "errors.h"

namespace tamsel::actions::mmc_pack {

// The process id in `name` when it is a staging name of `target_name`: that name followed by
// ".<pid>-<serial>-<n>.part", each number in decimal digits.
std::optional<std::uint64_t> staging_process_id(const std::filesystem::path& name,
                                                const std::filesystem::path& target_name);

// Removes, beside `target`, the entries staging `target` that no other run can be building
// now: those whose process id is ours (left by an earlier process of the same id) or no
// process's. A live process may be another run writing the same instance; its entry stays.
// An entry that cannot be removed is reported as a warning and left.
void remove_abandoned_staging(const std::filesystem::path& target);

// `error` naming `target` where it named the staging path `staged`: the staging path is gone
// once the run ends, the instance is what the user asked for.
InstallerError naming_target(InstallerError error, const std::filesystem::path& staged,
                             const std::filesystem::path& target);

// A directory made beside `target` that takes its name once complete. Until commit()
// succeeds, destroying it removes it with everything in it.
class StagedDirectory {
  public:
    // Creates "<target>.<pid>-0-<n>.part" with the first free n.
    static Result<StagedDirectory> create(const std::filesystem::path& target);

    StagedDirectory(StagedDirectory&& other) noexcept
        : target_(std::move(other.target_)), path_(std::exchange(other.path_, {})) {}
    StagedDirectory& operator=(StagedDirectory&&) = delete;
    StagedDirectory(const StagedDirectory&) = delete;
    StagedDirectory& operator=(const StagedDirectory&) = delete;
    ~StagedDirectory();

    const std::filesystem::path& path() const { return path_; }  // empty once committed

    // Renames the directory to the target. Anything already there is left alone and the
    // commit fails with "Instance already exists".
    Status commit();

  private:
    StagedDirectory(std::filesystem::path target, std::filesystem::path path)
        : target_(std::move(target)), path_(std::move(path)) {}

    std::filesystem::path target_;
    std::filesystem::path path_;
};

}  // namespace tamsel::actions::mmc_pack
