#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tamsel {

// The one error type of the installer: a message text, either one of our own messages or
// the full diagnostic of a failure reported by a facility we use.
struct InstallerError {
    std::string message;
    // The process exit status this failure asks for; without one a failure exits with 1. Set
    // when the started server failed, whose outcome is ours.
    std::optional<int> exit_status = std::nullopt;
    // What the user can do about it, where the code that failed knows: shown on a line of its
    // own before the failure line.
    std::optional<std::string> hint = std::nullopt;
    // The log has told it already (a server stopped on request): the run ends with
    // `exit_status` and no failure line.
    bool logged = false;
};

template <class T>
using Result = std::expected<T, InstallerError>;
using Status = Result<void>;

inline std::unexpected<InstallerError> fail(std::string message) {
    return std::unexpected(InstallerError{std::move(message)});
}

inline std::unexpected<InstallerError> fail_with_hint(std::string message, std::string hint) {
    return std::unexpected(InstallerError{std::move(message), std::nullopt, std::move(hint)});
}

// Hands on the failure of another result unchanged: `return fail(details);`.
template <class T>
std::unexpected<InstallerError> fail(const Result<T>& failed) {
    return std::unexpected(failed.error());
}

// Conversions from the failures of the facilities we use. Each keeps every detail the
// failure carries so that the final line tells the user what happened and where.

// Operating-system error: kind, numeric code and the system's message; `context` names the
// path or operation concerned (may be empty).
InstallerError io_error(std::error_code code, std::string_view context = {});
InstallerError io_error_from_errno(int err, std::string_view context = {});

// JSON reader or writer error; `detail` is the reader's message including line and column.
InstallerError json_error(std::string_view detail);

// HTTP client error: `kind` is a short category ("connect", "status", "decode", "body", ...).
InstallerError http_error(std::string_view kind, std::string_view url, std::string_view cause);

// ZIP archive error: `kind` names the variant (for example "InvalidArchive", "Io").
InstallerError zip_error(std::string_view kind, std::string_view detail);

// `path` should lie inside `directory` and does not; both as they are shown in errors.
InstallerError path_prefix_error(std::string_view path, std::string_view directory);

}  // namespace tamsel
