#pragma once
// Process ids: ours, and whether another is alive (for the names of files built beside
// their targets, which carry the id of the process writing them).
#include <cstdint>

namespace tamsel::process {

// Our process id, as fs::TempFile writes it into its names.
std::uint64_t current_process_id();
// Whether a process with this id exists now, ours or another user's; 0 and ids no process can
// have are none.
bool process_exists(std::uint64_t pid);

}  // namespace tamsel::process
