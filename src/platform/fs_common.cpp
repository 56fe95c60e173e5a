// The file helpers that need no operating-system call, shared by the POSIX and Windows sides.
#include "platform/fs.h"
#include "platform/text.h"

namespace tamsel::fs {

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

}  // namespace tamsel::fs
