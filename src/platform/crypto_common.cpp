// The digest helpers built on Sha1, shared by the OpenSSL and Windows sides.
#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/crypto.h"

namespace tamsel::crypto {

// The high four bits of each byte come first and leading zeros stay, so 0x0A becomes "0a" and the
// result is always twice as long as the digest.
std::string detail::lower_hex(std::span<const unsigned char> digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (unsigned char byte : digest) {
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
    }
    return out;
}

Result<std::string> sha1_file_hex(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file)
        return std::unexpected(io_error_from_errno(errno, path.string()));
    Sha1 hash;
    char block[1 << 16];
    // fread returns 0 both at the end of the file and on an error, so the loop stops for either
    // and ferror has to tell them apart afterwards. An empty file never enters the loop and gives
    // the digest of no data.
    while (std::size_t n = std::fread(block, 1, sizeof block, file.get()))
        hash.update({block, n});
    if (std::ferror(file.get()))
        return std::unexpected(io_error_from_errno(EIO, path.string()));
    return hash.finish_hex();
}

}  // namespace tamsel::crypto
