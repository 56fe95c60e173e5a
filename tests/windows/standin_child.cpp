// A child for the Windows process tests: writes its working directory and then each argument
// it got from CommandLineToArgvW, each ended by a NUL, to the file named by its first argument,
// and exits with the status in TAMSEL_STANDIN_EXIT (0 when unset). With TAMSEL_STANDIN_STDIN
// set it first reads its standard input to the end and records it as one more field; with
// TAMSEL_STANDIN_PRINT set it writes "out" to its standard output and "err" to its standard
// error.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string utf8(const wchar_t* wide) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::string read_standard_input() {
    std::string data;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
           got > 0)
        data.append(buffer, got);
    return data;
}

void write_to(DWORD stream, const char* text) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(stream), text, static_cast<DWORD>(std::strlen(text)), &written,
                nullptr);
}

}  // namespace

int main() {
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (argv == nullptr || count < 2)
        return 100;
    std::FILE* out = ::_wfopen(argv[1], L"wb");
    if (out == nullptr)
        return 101;
    wchar_t cwd[MAX_PATH * 4];
    ::GetCurrentDirectoryW(MAX_PATH * 4, cwd);
    std::string text = utf8(cwd);
    std::fwrite(text.c_str(), 1, text.size() + 1, out);
    for (int i = 2; i < count; ++i) {
        text = utf8(argv[i]);
        std::fwrite(text.c_str(), 1, text.size() + 1, out);
    }
    if (std::getenv("TAMSEL_STANDIN_STDIN") != nullptr) {
        text = read_standard_input();
        std::fwrite(text.c_str(), 1, text.size() + 1, out);
    }
    std::fclose(out);
    if (std::getenv("TAMSEL_STANDIN_PRINT") != nullptr) {
        write_to(STD_OUTPUT_HANDLE, "out");
        write_to(STD_ERROR_HANDLE, "err");
    }
    const char* status = std::getenv("TAMSEL_STANDIN_EXIT");
    return status != nullptr ? std::atoi(status) : 0;
}
