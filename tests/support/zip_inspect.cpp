/*
 * Checks ZIP archives in two independent ways. The first runs external tools and turns their
 * output into listings or test expectations; the second decodes the archive's bytes itself,
 * finding the end record from the back, then walking the central directory it points to. Tool
 * failures are reported as non-fatal gtest expectations, while the decoder returns its error as a
 * value for the caller to handle.
 */
#include "support/zip_inspect.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "support/files.h"
#include "support/processes.h"

namespace tamsel::testing {

std::vector<ZipListing> zipinfo_listing(const std::filesystem::path& archive) {
    RunResult listing = run_program("zipinfo", {archive.string()});
    EXPECT_EQ(listing.exit_status, 0) << archive << ": " << listing.err;
    std::vector<ZipListing> entries;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string mode, version, os, size, kind, method, date, time, name;
        // Entry lines have eight fields before the name. Lines with fewer are skipped here; longer
        // summary lines, such as "Zip file size: ...", fail the "unx" test below.
        if (!(fields >> mode >> version >> os >> size >> kind >> method >> date >> time))
            continue;
        if (os != "unx")
            continue;
        // Takes the rest of the line, so a name containing spaces stays whole.
        std::getline(fields >> std::ws, name);
        entries.push_back({mode, method, name});
    }
    return entries;
}

void expect_valid_zip(const std::filesystem::path& archive) {
    RunResult test = run_program_merged("unzip", {"-t", archive.string()});
    EXPECT_EQ(test.exit_status, 0) << test.out;
    EXPECT_NE(test.out.find("No errors detected"), std::string::npos) << test.out;
}

namespace {

// Little-endian: bytes 50 4b give 0x4b50. The casts to unsigned char keep bytes from 0x80 up from
// being sign-extended into the high bits. The caller must have checked the bounds.
std::uint16_t get16(std::string_view s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      static_cast<unsigned char>(s[at + 1]) << 8);
}

std::uint32_t get32(std::string_view s, std::size_t at) {
    return static_cast<std::uint32_t>(get16(s, at)) | static_cast<std::uint32_t>(get16(s, at + 2))
                                                          << 16;
}

}  // namespace

std::expected<std::vector<ZipEntry>, std::string> zip_entries(
    const std::filesystem::path& archive) {
    constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
    constexpr std::uint32_t kEndOfCentralDirectorySignature = 0x06054b50;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(archive, ec))
        return std::unexpected(archive.string() + ": not a readable file");
    const std::string bytes = read_text(archive);
    auto invalid = [&](std::string_view what) {
        return std::unexpected(archive.string() + ": " + std::string(what));
    };
    // The end record sits in the last 22 bytes plus at most a 65535-byte comment.
    if (bytes.size() < 22)
        return invalid("no end of central directory record");
    std::size_t end = bytes.size() - 22;
    std::size_t lowest = bytes.size() > 22 + 0xFFFF ? bytes.size() - 22 - 0xFFFF : 0;
    // Scans backwards from the last position where the 22-byte record fits, so a record without a
    // comment is found on the first try.
    while (get32(bytes, end) != kEndOfCentralDirectorySignature) {
        if (end == lowest)
            return invalid("no end of central directory record");
        --end;
    }
    std::size_t count = get16(bytes, end + 10);
    std::size_t at = get32(bytes, end + 16);
    std::vector<ZipEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        // 46 bytes is the fixed part of a central header; the size test comes first so that get32
        // stays within the data.
        if (at + 46 > bytes.size() || get32(bytes, at) != kCentralHeaderSignature)
            return invalid("damaged central directory");
        std::size_t name_length = get16(bytes, at + 28);
        std::size_t extra_length = get16(bytes, at + 30);
        std::size_t comment_length = get16(bytes, at + 32);
        if (at + 46 + name_length > bytes.size())
            return invalid("damaged central directory");
        ZipEntry entry;
        entry.name = bytes.substr(at + 46, name_length);
        entry.method = get16(bytes, at + 10);
        entry.crc32 = get32(bytes, at + 16);
        entry.size = get32(bytes, at + 24);
        // A high byte of 3 marks a Unix writer, whose mode is in the upper half of the external
        // attributes: 0x81a40000 gives 0x81a4, octal 100644. Entries from other systems get 0.
        entry.unix_mode = get16(bytes, at + 4) >> 8 == 3 ? get32(bytes, at + 38) >> 16 : 0;
        entries.push_back(std::move(entry));
        at += 46 + name_length + extra_length + comment_length;
    }
    return entries;
}

}  // namespace tamsel::testing
