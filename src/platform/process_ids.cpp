#include "platform/process_ids.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace tamsel::process {

std::uint64_t current_process_id() {
    return static_cast<std::uint64_t>(::getpid());
}

bool process_exists(std::uint64_t pid) {
    // kill() takes 0 and negative ids for process groups.
    if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()))
        return false;
    // EPERM: it exists but belongs to someone else.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace tamsel::process
