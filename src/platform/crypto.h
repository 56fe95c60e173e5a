#pragma once
// SHA-1 and Base64 on OpenSSL.
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "errors.h"

namespace tamsel::crypto {

// Lower-case hexadecimal SHA-1 digest (40 digits).
std::string sha1_hex(std::string_view data);

// Incremental SHA-1 over data that arrives in pieces (a streamed download).
class Sha1 {
  public:
    Sha1();
    void update(std::string_view data);
    // Lower-case hexadecimal digest of everything passed to update; ends the hashing.
    std::string finish_hex();

    struct ContextDeleter {
        void operator()(void* context) const;
    };

  private:
    std::unique_ptr<void, ContextDeleter> context_;
};

// SHA-1 of a file's contents, read in blocks.
Result<std::string> sha1_file_hex(const std::filesystem::path& path);

// Standard Base64 alphabet, one line, without "=" padding.
std::string base64_unpadded(std::span<const unsigned char> data);

namespace detail {
// Lower-case hexadecimal form of a digest, for both SHA-1 backends.
std::string lower_hex(std::span<const unsigned char> digest);
}  // namespace detail

}  // namespace tamsel::crypto
