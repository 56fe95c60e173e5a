#include <windows.h>

#include <limits>
#include <memory>

#include "platform/process_ids.h"

namespace tamsel::process {
namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

}  // namespace

std::uint64_t current_process_id() {
    return ::GetCurrentProcessId();
}

bool process_exists(std::uint64_t pid) {
    if (pid == 0 || pid > std::numeric_limits<DWORD>::max())
        return false;
    Handle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!process)
        return ::GetLastError() == ERROR_ACCESS_DENIED;  // someone else's
    // An ended process stays openable while anyone holds a handle to it.
    DWORD code = 0;
    return !::GetExitCodeProcess(process.get(), &code) || code == STILL_ACTIVE;
}

}  // namespace tamsel::process
