#pragma once
// SHA-1 and Base64 on OpenSSL.
#include <span>
#include <string>
#include <string_view>

namespace tamsel::crypto {

// Lower-case hexadecimal SHA-1 digest (40 digits).
std::string sha1_hex(std::string_view data);

// Standard Base64 alphabet, one line, without "=" padding.
std::string base64_unpadded(std::span<const unsigned char> data);

}  // namespace tamsel::crypto
