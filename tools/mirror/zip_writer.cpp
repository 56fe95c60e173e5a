/*
 * Assembles a ZIP archive in one string, with a second string collecting the central directory
 * alongside. Each entry is checksummed and compressed, then described twice: in a local header
 * before its data and in a directory record pointing back to that header. The directory and the
 * end record follow the last entry. Fixed dates and attributes keep timestamps and file modes of
 * the host out of the result.
 */
#include "zip_writer.h"

#include <zlib.h>

#include <cstdint>
#include <stdexcept>

namespace tamsel::mirror {
namespace {

// Year since 1980 from bit 9, month from bit 5, day in the low bits: 0, 1, 1 gives 0x21.
constexpr uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;  // 1980-01-01

// Low byte first, as ZIP requires; put32 builds on this, so 0x04034b50 comes out as 50 4b 03 04,
// which begins with "PK".
void put16(std::string& out, uint16_t value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>(value >> 8);
}

void put32(std::string& out, uint32_t value) {
    put16(out, static_cast<uint16_t>(value & 0xffff));
    put16(out, static_cast<uint16_t>(value >> 16));
}

std::string raw_deflate(const std::string& data) {
    z_stream stream{};
    // Negative window bits select a raw deflate stream without zlib's header and checksum, which
    // is the form ZIP stores.
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // The bound is the worst-case size for these settings, so a single Z_FINISH call can complete;
    // it needs the initialised stream.
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    out.resize(stream.total_out);
    return out;
}

}  // namespace

std::string write_zip(const std::vector<ZipEntry>& entries) {
    std::string archive;
    std::string central;
    for (const auto& entry : entries) {
        auto crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()),
                                               static_cast<uInt>(entry.data.size())));
        auto compressed = raw_deflate(entry.data);
        // Taken before the local header is appended, so it marks where that header starts.
        auto offset = static_cast<uint32_t>(archive.size());
        auto name_length = static_cast<uint16_t>(entry.name.size());

        put32(archive, 0x04034b50);
        put16(archive, 20);  // version needed: deflate
        put16(archive, 0);   // flags
        put16(archive, 8);   // method: deflate
        put16(archive, 0);   // time 00:00
        put16(archive, kDosDate1980);
        put32(archive, crc);
        // Compression has already run, so the real sizes go in the header and no data descriptor
        // is needed after the data.
        put32(archive, static_cast<uint32_t>(compressed.size()));
        put32(archive, static_cast<uint32_t>(entry.data.size()));
        put16(archive, name_length);
        put16(archive, 0);  // extra length
        archive += entry.name;
        archive += compressed;

        put32(central, 0x02014b50);
        put16(central, 0x0314);  // made by: Unix, 2.0
        put16(central, 20);
        put16(central, 0);
        put16(central, 8);
        put16(central, 0);
        put16(central, kDosDate1980);
        put32(central, crc);
        put32(central, static_cast<uint32_t>(compressed.size()));
        put32(central, static_cast<uint32_t>(entry.data.size()));
        put16(central, name_length);
        put16(central, 0);               // extra length
        put16(central, 0);               // comment length
        put16(central, 0);               // disk number
        put16(central, 0);               // internal attributes
        // The mode sits in the upper 16 bits, where readers look when the "made by" host is Unix:
        // octal 100644 is 0x81A4, giving 0x81A40000.
        put32(central, 0100644u << 16);  // external attributes: regular file, rw-r--r--
        put32(central, offset);
        central += entry.name;
    }
    // Must be read before the directory is appended, since the end record stores where the
    // directory begins.
    auto central_offset = static_cast<uint32_t>(archive.size());
    archive += central;
    put32(archive, 0x06054b50);
    put16(archive, 0);
    put16(archive, 0);
    // The count appears twice, for this disk and for the whole archive, which are equal in a
    // single-disk archive. With no entries both are 0 and the result is just the 22-byte end
    // record.
    put16(archive, static_cast<uint16_t>(entries.size()));
    put16(archive, static_cast<uint16_t>(entries.size()));
    put32(archive, static_cast<uint32_t>(central.size()));
    put32(archive, central_offset);
    put16(archive, 0);  // comment length
    return archive;
}

}  // namespace tamsel::mirror
