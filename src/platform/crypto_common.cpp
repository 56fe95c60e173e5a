// The digest helpers built on Sha1, shared by the OpenSSL and Windows sides.
#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/crypto.h"

namespace tamsel::crypto {

Result<std::string> sha1_file_hex(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file)
        return std::unexpected(io_error_from_errno(errno, path.string()));
    Sha1 hash;
    char block[1 << 16];
    while (std::size_t n = std::fread(block, 1, sizeof block, file.get()))
        hash.update({block, n});
    if (std::ferror(file.get()))
        return std::unexpected(io_error_from_errno(EIO, path.string()));
    return hash.finish_hex();
}

}  // namespace tamsel::crypto
