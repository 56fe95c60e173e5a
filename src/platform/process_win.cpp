// Child processes through CreateProcessW. The command line is quoted so that the child's
// CommandLineToArgvW (and the C runtime's parser) gives back exactly our arguments.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/signals.h"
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

std::unexpected<Failure> failure(int error_number, std::string_view context = {}) {
    return std::unexpected(Failure{error_number, io_error_from_errno(error_number, context)});
}

std::unexpected<Failure> last_failure(std::string_view context = {}) {
    return failure(errno_from_win32(::GetLastError()), context);
}

// The NUL device, inheritable, for a stream the child gets no data on or whose output is
// dropped.
Result<HANDLE> open_null(DWORD access) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE h = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::unexpected(io_error_from_errno(errno_from_win32(::GetLastError()), "NUL"));
    return h;
}

// Writes all of `data`; a child that ended without reading gives EPIPE.
int write_all(HANDLE pipe, std::string_view data) {
    while (!data.empty()) {
        DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
        DWORD written = 0;
        if (!::WriteFile(pipe, data.data(), piece, &written, nullptr))
            return errno_from_win32(::GetLastError());
        data.remove_prefix(written);
    }
    return 0;
}

// Ctrl-C and Ctrl-Break reach every process on the console, the child too: while a child
// that stands in for us runs, we leave them to it and wait for its outcome. A handler, not
// SetConsoleCtrlHandler(nullptr, TRUE), whose ignoring the child would inherit.
BOOL WINAPI leave_to_child(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

class ConsoleEventsLeftToChild {
  public:
    explicit ConsoleEventsLeftToChild(bool enabled)
        : enabled_(enabled && ::SetConsoleCtrlHandler(leave_to_child, TRUE)) {}
    ~ConsoleEventsLeftToChild() {
        if (enabled_)
            ::SetConsoleCtrlHandler(leave_to_child, FALSE);
    }
    ConsoleEventsLeftToChild(const ConsoleEventsLeftToChild&) = delete;
    ConsoleEventsLeftToChild& operator=(const ConsoleEventsLeftToChild&) = delete;

  private:
    bool enabled_;
};

constexpr std::size_t kMaxCaptured = std::size_t{1} << 20;

// Reads a pipe until every writer closed it; past the limit it is still read, so that the
// child does not block.
void read_until_closed(HANDLE pipe, std::string& text) {
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        std::size_t room = kMaxCaptured - text.size();
        text.append(buffer, std::min<std::size_t>(room, got));
    }
}

}  // namespace

std::expected<Exit, Failure> run(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const Settings& settings) {
    const std::filesystem::path& working_directory = settings.working_directory;
    if (!working_directory.empty()) {
        // CreateProcessW reports a missing directory like a missing program; check it first
        // so that the error names the right path.
        DWORD attributes = ::GetFileAttributesW(working_directory.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return last_failure(working_directory.string());
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            return failure(ENOTDIR, working_directory.string());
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

    // The standard streams: ours, the NUL device, or a pipe we feed.
    Handle input_read, input_write, null_input, null_output;
    HANDLE streams[3] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                         ::GetStdHandle(STD_ERROR_HANDLE)};
    if (settings.input == Input::Data) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (!::CreatePipe(&input_read.value, &input_write.value, &inheritable, 0))
            return last_failure();
        // Only the child's end is inherited.
        ::SetHandleInformation(input_write.value, HANDLE_FLAG_INHERIT, 0);
        streams[0] = input_read.value;
    } else if (settings.input == Input::Null) {
        Result<HANDLE> null = open_null(GENERIC_READ);
        if (!null)
            return std::unexpected(Failure{ENOENT, std::move(null.error())});
        null_input.value = *null;
        streams[0] = null_input.value;
    }
    Handle captured_read, captured_write;
    if (settings.error == Output::Capture) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (!::CreatePipe(&captured_read.value, &captured_write.value, &inheritable, 0))
            return last_failure();
        ::SetHandleInformation(captured_read.value, HANDLE_FLAG_INHERIT, 0);
        streams[2] = captured_write.value;
    }
    if (settings.output == Output::Null || settings.error == Output::Null) {
        Result<HANDLE> null = open_null(GENERIC_WRITE);
        if (!null)
            return std::unexpected(Failure{ENOENT, std::move(null.error())});
        null_output.value = *null;
        if (settings.output == Output::Null)
            streams[1] = null_output.value;
        if (settings.error == Output::Null)
            streams[2] = null_output.value;
    }

    // The child gets these three and no other handle of ours.
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = streams[0];
    startup.StartupInfo.hStdOutput = streams[1];
    startup.StartupInfo.hStdError = streams[2];
    std::vector<HANDLE> inherited;
    for (HANDLE h : streams) {
        if (h == nullptr || h == INVALID_HANDLE_VALUE)
            continue;
        ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        if (std::find(inherited.begin(), inherited.end(), h) == inherited.end())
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
    ConsoleEventsLeftToChild console_events(settings.forward_signals);
    // A stop that came before the child's handler took over ends the run instead of starting it.
    if (settings.forward_signals) {
        if (int stopped = signals::stop_signal(); stopped != 0)
            return std::unexpected(Failure{EINTR, signals::stopped_error(stopped)});
    }
    // A child with a time limit runs in a job, so that what it started is killed with it; it
    // is put there before it runs.
    Handle job;
    if (settings.time_limit) {
        job.value = ::CreateJobObjectW(nullptr, nullptr);
        if (job.value == nullptr)
            return last_failure();
        creation_flags |= CREATE_SUSPENDED;
    }
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, !inherited.empty(),
                          creation_flags, nullptr,
                          working_directory.empty() ? nullptr : working_directory.c_str(),
                          &startup.StartupInfo, &info)) {
        return last_failure(program);
    }
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    if (job.value != nullptr) {
        if (!::AssignProcessToJobObject(job.value, process.value)) {
            ::TerminateProcess(process.value, 1);
            return last_failure(program);
        }
        ::ResumeThread(thread.value);
    }

    Exit exit;
    // Our copy of the child's end would keep the pipe open after the child ended.
    ::CloseHandle(std::exchange(captured_write.value, nullptr));
    std::thread reader;
    if (captured_read.value != nullptr)
        reader = std::thread(read_until_closed, captured_read.value, std::ref(exit.captured_error));
    if (settings.input == Input::Data) {
        // Our copy of the child's end would keep the pipe open after the child ended.
        ::CloseHandle(std::exchange(input_read.value, nullptr));
        exit.input_error = write_all(input_write.value, settings.input_data);
        ::CloseHandle(std::exchange(input_write.value, nullptr));
    }

    DWORD limit = settings.time_limit ? static_cast<DWORD>(settings.time_limit->count()) : INFINITE;
    DWORD waited = ::WaitForSingleObject(process.value, limit);
    if (waited == WAIT_TIMEOUT) {
        ::TerminateJobObject(job.value, 1);
        exit.timed_out = true;
        waited = ::WaitForSingleObject(process.value, INFINITE);
    }
    if (reader.joinable())
        reader.join();
    if (waited != WAIT_OBJECT_0)
        return last_failure(program);
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.value, &code))
        return last_failure(program);
    exit.exited = true;
    exit.exit_code = static_cast<int>(code);
    return exit;
}

}  // namespace tamsel::process
