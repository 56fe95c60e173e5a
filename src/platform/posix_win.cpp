/*
 * Implements POSIX-style file and environment calls on the C runtime and the Windows API. Most
 * report failure through errno: the runtime's functions set it themselves, while failures of
 * direct Windows calls are translated by errno_from_win32. lstat and unlink first look at the
 * path's own attributes, because links need different handling there.
 */
#include <windows.h>

#include <cerrno>
#include <string>

#include "platform/utf16_win.h"

// stat below lets the runtime fill the caller's structure through a cast pointer; a size mismatch
// would corrupt memory, so it stops the build.
static_assert(sizeof(struct stat) == sizeof(struct _stat64i32),
              "struct stat must match the C runtime's _stat64i32");

int open(const wchar_t* path, int flags, int mode) {
    return ::_wopen(path, flags | _O_BINARY, mode);
}

int stat(const wchar_t* path, struct stat* st) {
    return ::_wstat64i32(path, reinterpret_cast<struct _stat64i32*>(st));
}

namespace {

// The attributes are handed out even on failure, when they have all bits set, so test the result
// before using them. A missing path counts as no link.
bool is_reparse_point(const wchar_t* path, DWORD* attributes_out = nullptr) {
    DWORD attributes = ::GetFileAttributesW(path);
    if (attributes_out != nullptr)
        *attributes_out = attributes;
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

int lstat(const wchar_t* path, struct stat* st) {
    // Missing paths also go this way, and stat then reports the error.
    if (!is_reparse_point(path))
        return stat(path, st);
    // The link itself; its target may be missing.
    *st = {};
    // Only the mode is filled in; size and times of a link stay zero.
    st->st_mode = S_IFLNK | 0777;
    return 0;
}

int unlink(const wchar_t* path) {
    DWORD attributes = 0;
    // The order matters: the directory bit means something only once the first test has succeeded.
    if (is_reparse_point(path, &attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (::RemoveDirectoryW(path))
            return 0;
        errno = errno_from_win32(::GetLastError());
        return -1;
    }
    return ::_wunlink(path);
}

int errno_from_win32(unsigned long error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_BAD_EXE_FORMAT:
        case ERROR_EXE_MACHINE_TYPE_MISMATCH:
            return ENOEXEC;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
        case ERROR_PIPE_NOT_CONNECTED:
            return EPIPE;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        // Unlisted codes, zero included, become a general I/O error.
        default:
            return EIO;
    }
}

int rename(const wchar_t* from, const wchar_t* to) {
    // Copying is not permitted, so a move to another volume fails and surfaces as EXDEV.
    if (::MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    errno = errno_from_win32(::GetLastError());
    return -1;
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    HANDLE file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (file == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    OVERLAPPED at{};
    auto position = static_cast<unsigned long long>(offset);
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD written = 0;
    // One call writes at most 1 GiB, so the returned count can be below size and the caller has to
    // continue from there.
    DWORD piece = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    if (!::WriteFile(file, data, piece, &written, &at)) {
        errno = errno_from_win32(::GetLastError());
        return -1;
    }
    return static_cast<ssize_t>(written);
}

// Wide, so that a UTF-8 value reaches the environment intact whatever the code page.
int setenv(const char* name, const char* value, int overwrite) {
    const std::wstring wide_name = tamsel::utf16::from_utf8(name);
    if (!overwrite && ::_wgetenv(wide_name.c_str()) != nullptr)
        return 0;
    // The error code comes back as the return value, so it is copied into errno.
    if (int err = ::_wputenv_s(wide_name.c_str(), tamsel::utf16::from_utf8(value).c_str());
        err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

FILE* fopen(const wchar_t* path, const char* mode) {
    wchar_t wide_mode[16] = {};
    // Stops at 15 characters, which leaves the terminating zero in place.
    for (int i = 0; i < 15 && mode[i] != '\0'; ++i)
        wide_mode[i] = static_cast<wchar_t>(static_cast<unsigned char>(mode[i]));
    return ::_wfopen(path, wide_mode);
}

int fsync(int fd) {
    return ::_commit(fd);
}
