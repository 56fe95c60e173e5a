#pragma once
// Force-included into every source file on Windows. The portable modules call a few POSIX
// file functions with std::filesystem paths, which are wide there: these overloads map them
// onto the C runtime's wide-character functions, always in binary mode.
// gmtime_r and localtime_r.
#ifndef _POSIX_THREAD_SAFE_FUNCTIONS
#define _POSIX_THREAD_SAFE_FUNCTIONS 200112L
#endif
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#ifndef S_IFLNK
// The C runtime does not report symbolic links; lstat reports a reparse point (symbolic link
// or junction) with the POSIX link type.
#define S_IFLNK 0xA000
#define S_ISLNK(mode) (((mode)&S_IFMT) == S_IFLNK)
#endif

int open(const wchar_t* path, int flags, int mode = 0);
int stat(const wchar_t* path, struct stat* st);
int lstat(const wchar_t* path, struct stat* st);
// Also removes a link to a directory (which needs RemoveDirectoryW), never its target.
int unlink(const wchar_t* path);
// Replaces an existing target as POSIX rename does (the C runtime's refuses to).
int rename(const wchar_t* from, const wchar_t* to);
int fsync(int fd);
FILE* fopen(const wchar_t* path, const char* mode);
// Writes at an offset without moving the file position.
ssize_t pwrite(int fd, const void* data, size_t size, off_t offset);

// Name and value in UTF-8, through _wputenv_s, which also sets the variable for
// GetEnvironmentVariable (libcurl's reader) and for child processes.
int setenv(const char* name, const char* value, int overwrite);

// libarchive converts entry names through the Windows API, not the C locale: the per-thread
// locale calls made around reading are no-ops (a null locale tells the caller so).
typedef struct tamsel_no_locale* locale_t;
#define LC_CTYPE_MASK 0
inline locale_t newlocale(int, const char*, locale_t) {
    return nullptr;
}
inline locale_t uselocale(locale_t) {
    return nullptr;
}
inline void freelocale(locale_t) {}

// The errno value closest to a Windows error code, so that messages read as on POSIX.
int errno_from_win32(unsigned long error);
