// The directory lookups that are the same on POSIX and Windows.
#include <system_error>

#include "platform/dirs.h"

namespace tamsel::dirs {

std::optional<std::filesystem::path> current() {
    std::error_code error;
    auto path = std::filesystem::current_path(error);
    if (error)
        return std::nullopt;
    return path;
}

}  // namespace tamsel::dirs
