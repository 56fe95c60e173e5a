// Child processes through CreateProcessW. The command line is quoted so that the child's
// CommandLineToArgvW (and the C runtime's parser) gives back exactly our arguments.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <vector>

#include "platform/process.h"
#include "platform/utf16_win.h"

namespace tamsel::process {
namespace {

struct Handle {
    HANDLE value = nullptr;
    Handle() = default;
    explicit Handle(HANDLE h) : value(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (value != nullptr && value != INVALID_HANDLE_VALUE)
            ::CloseHandle(value);
    }
};

struct AttributeList {
    std::vector<unsigned char> storage;
    LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
    ~AttributeList() {
        if (list != nullptr)
            ::DeleteProcThreadAttributeList(list);
    }
};

std::wstring quote_argument(std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
        return std::wstring(argument);
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows: then each is doubled and the quote
        // escaped.
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    // The closing quote follows: double the trailing backslashes.
    out.append(2 * backslashes, L'\\');
    out.push_back(L'"');
    return out;
}

}  // namespace

Result<Exit> run(const std::string& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& working_directory) {
    if (!working_directory.empty()) {
        // CreateProcessW reports a missing directory like a missing program; check it first
        // so that the error names the right path.
        DWORD attributes = ::GetFileAttributesW(working_directory.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return std::unexpected(io_error_from_errno(errno_from_win32(::GetLastError()),
                                                       working_directory.string()));
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            return std::unexpected(io_error_from_errno(ENOTDIR, working_directory.string()));
    }

    // A relative program path names a file from where we are, not from the child's directory.
    std::wstring executable = utf16::from_utf8(program);
    if (program.find_first_of("/\\") != std::string::npos && !working_directory.empty()) {
        std::error_code ec;
        std::filesystem::path absolute = std::filesystem::absolute(executable, ec);
        if (!ec)
            executable = absolute.native();
    }

    std::wstring command_line = quote_argument(executable);
    for (const std::string& argument : arguments) {
        command_line.push_back(L' ');
        command_line += quote_argument(utf16::from_utf8(argument));
    }

    // The child gets our standard streams and no other handle of ours.
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    HANDLE* slots[] = {&startup.StartupInfo.hStdInput, &startup.StartupInfo.hStdOutput,
                       &startup.StartupInfo.hStdError};
    DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    std::vector<HANDLE> inherited;
    for (int i = 0; i < 3; ++i) {
        HANDLE h = ::GetStdHandle(ids[i]);
        *slots[i] = h;
        if (h == nullptr || h == INVALID_HANDLE_VALUE)
            continue;
        ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        bool seen = false;
        for (HANDLE other : inherited)
            seen = seen || other == h;
        if (!seen)
            inherited.push_back(h);
    }
    AttributeList attributes;
    DWORD creation_flags = 0;
    if (!inherited.empty()) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes.storage.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.storage.data());
        if (::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            attributes.list = list;
            if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                            inherited.data(), inherited.size() * sizeof(HANDLE),
                                            nullptr, nullptr)) {
                startup.lpAttributeList = list;
                creation_flags |= EXTENDED_STARTUPINFO_PRESENT;
            }
        }
    }

    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, !inherited.empty(),
                          creation_flags, nullptr,
                          working_directory.empty() ? nullptr : working_directory.c_str(),
                          &startup.StartupInfo, &info)) {
        return std::unexpected(io_error_from_errno(errno_from_win32(::GetLastError()), program));
    }
    Handle process(info.hProcess);
    Handle thread(info.hThread);

    if (::WaitForSingleObject(process.value, INFINITE) != WAIT_OBJECT_0)
        return std::unexpected(io_error_from_errno(errno_from_win32(::GetLastError()), program));
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.value, &code))
        return std::unexpected(io_error_from_errno(errno_from_win32(::GetLastError()), program));
    Exit exit;
    exit.exited = true;
    exit.exit_code = static_cast<int>(code);
    return exit;
}

}  // namespace tamsel::process
