#pragma once
// Process ids for the names of the files an instance is built in.
#include <cstdint>

namespace tamsel::actions::mmc_pack {

// Our process id, as fs::TempFile writes it into its names.
std::uint64_t current_process_id();
// Whether a process with this id exists now, ours or another user's; 0 and ids no process can
// have are none.
bool process_exists(std::uint64_t pid);

}  // namespace tamsel::actions::mmc_pack
