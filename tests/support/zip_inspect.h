#pragma once
// ZIP archives read back in the tests: as zipinfo and unzip see them, and as their central
// directory records them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tamsel::testing {

struct ZipListing {
    std::string mode, method, name;
};

// Entries as zipinfo lists them: permission string, method and name; expects zipinfo to pass.
std::vector<ZipListing> zipinfo_listing(const std::filesystem::path& archive);
// Expects `unzip -t` to find no errors in the archive.
void expect_valid_zip(const std::filesystem::path& archive);

struct ZipEntry {
    std::string name;
    int method = 0;  // 0 stored, 8 deflate, ...
    std::uint32_t unix_mode = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t size = 0;
};

// The entries as the central directory records them, in directory order. Reads the records
// directly (no decompression), so it also shows the method, mode and CRC a writer chose.
// Fails with a message naming the archive when it cannot be read or its directory is damaged.
std::expected<std::vector<ZipEntry>, std::string> zip_entries(const std::filesystem::path& archive);

}  // namespace tamsel::testing
