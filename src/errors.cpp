/*
 * Builds the InstallerError values for failures of the system, JSON, HTTP and ZIP facilities, and
 * for a path outside its directory. Each function formats its arguments into the message and
 * leaves exit_status, hint and logged at their defaults. System errors take the longest way:
 * io_error_from_errno wraps the number in an error_code, and io_error looks its kind up before
 * formatting.
 */
#include "errors.h"

#include <fmt/format.h>

#include <cerrno>

namespace tamsel {
namespace {

// Returns views of string literals, so the result stays valid for the whole run. EACCES and EPERM
// share one name; the numeric code in the final message still tells them apart.
std::string_view errno_kind(int code) {
    switch (code) {
        case ENOENT:
            return "NotFound";
        case EACCES:
        case EPERM:
            return "PermissionDenied";
        case EEXIST:
            return "AlreadyExists";
        case ENOTDIR:
            return "NotADirectory";
        case EISDIR:
            return "IsADirectory";
        case ENOTEMPTY:
            return "DirectoryNotEmpty";
        case EROFS:
            return "ReadOnlyFilesystem";
        case ENOSPC:
            return "StorageFull";
        case EPIPE:
            return "BrokenPipe";
        case EINVAL:
            return "InvalidInput";
        case ELOOP:
            return "FilesystemLoop";
        case ENAMETOOLONG:
            return "InvalidFilename";
        case EXDEV:
            return "CrossesDevices";
        case EBUSY:
            return "ResourceBusy";
        case ETXTBSY:
            return "ExecutableFileBusy";
        case EILSEQ:
            return "InvalidData";
        default:
            return "Other";
    }
}

}  // namespace

InstallerError io_error(std::error_code code, std::string_view context) {
    // Error numbers have a meaning only within their category. A code of another category may
    // carry the same number as ENOENT, so it gets "Other" instead of a lookup.
    std::string kind{code.category() == std::generic_category() ||
                             code.category() == std::system_category()
                         ? errno_kind(code.value())
                         : "Other"};
    std::string text = fmt::format("I/O error: kind {}, code {}, message \"{}\"", kind,
                                   code.value(), code.message());
    // Without a context the text ends after the system's message, rather than with an empty pair
    // of quotes.
    if (!context.empty())
        text += fmt::format(", path \"{}\"", context);
    return {std::move(text)};
}

// The generic category marks the number as an errno value, which lets io_error look up its kind.
InstallerError io_error_from_errno(int err, std::string_view context) {
    return io_error(std::error_code(err, std::generic_category()), context);
}

InstallerError json_error(std::string_view detail) {
    return {fmt::format("JSON error: {}", detail)};
}

InstallerError http_error(std::string_view kind, std::string_view url, std::string_view cause) {
    return {fmt::format("HTTP error: kind {}, url {}: {}", kind, url, cause)};
}

InstallerError zip_error(std::string_view kind, std::string_view detail) {
    return {fmt::format("ZIP error: {}: {}", kind, detail)};
}

InstallerError path_prefix_error(std::string_view path, std::string_view directory) {
    return {fmt::format("Path error: {} is not inside {}", path, directory)};
}

}  // namespace tamsel
