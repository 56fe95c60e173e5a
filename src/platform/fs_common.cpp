// The file helpers that need no operating-system call, shared by the POSIX and Windows sides.
#include "platform/fs.h"
#include "platform/text.h"
#ifdef _WIN32
#include "platform/utf16_win.h"
#endif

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

std::string path_for_error(const stdfs::path& path) {
#ifdef _WIN32
    return utf16::to_utf8(path.native());
#else
    return path.native();
#endif
}

}  // namespace tamsel::fs
