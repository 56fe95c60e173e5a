/*
 * Builds the error for a stopped run: signal 15 gives exit status 143.
 */
#include <fmt/format.h>

#include "platform/signals.h"

namespace tamsel::signals {

InstallerError stopped_error(int signal) {
    return InstallerError{fmt::format("Stopped by signal {}", signal), 128 + signal};
}

}  // namespace tamsel::signals
