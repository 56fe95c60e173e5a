/*
 * Produces raw deflate streams and wraps bytes in a minimal ZIP archive written field by field.
 * deflate_text and line_feed_bomb return a stream together with its true checksum and expanded
 * size; single_entry_zip writes whatever checksum and size it is handed and compares neither with
 * the data, which is how a test gets headers that lie.
 */
#include "support/crafted_zip.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace tamsel::testing {
namespace {

// Low byte first, so 0x21 in two bytes becomes 21 00. Bits beyond the given width are dropped.
void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Raw deflate with one flush mode: Z_FINISH for a whole text, Z_FULL_FLUSH for a block that
// refers to nothing before it.
std::string deflate_raw(std::string_view text, int flush) {
    // Large enough for a single deflate call to take the whole input and write all its output.
    std::string out(compressBound(static_cast<uLong>(text.size())) + 64, '\0');
    z_stream stream{};
    // Negative window bits leave out the zlib header and trailer, which ZIP entries do not have.
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, flush), flush == Z_FINISH ? Z_STREAM_END : Z_OK);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::uint32_t crc_of(std::string_view text) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

}  // namespace

std::string single_entry_zip(std::string_view name, std::uint16_t method, std::string_view data,
                             std::uint32_t crc, std::uint64_t declared_size, bool zip64) {
    std::string extra;
    // Two 8-byte sizes, the uncompressed one first, which is the reverse of the header's order.
    if (zip64) {
        put_le(extra, 0x0001, 2);
        put_le(extra, 16, 2);
        put_le(extra, declared_size, 8);
        put_le(extra, data.size(), 8);
    }
    // With all bits set, a reader has to take the size from the ZIP64 field.
    auto size32 = [&](std::uint64_t size) { return zip64 ? 0xFFFFFFFFu : size; };
    auto common = [&](std::string& out) {
        put_le(out, zip64 ? 45 : 20, 2);  // version needed
        put_le(out, 0, 2);                // flags
        put_le(out, method, 2);
        put_le(out, 0, 2);     // time
        put_le(out, 0x21, 2);  // date: 1980-01-01
        put_le(out, crc, 4);
        put_le(out, size32(data.size()), 4);
        put_le(out, size32(declared_size), 4);
        put_le(out, name.size(), 2);
        put_le(out, extra.size(), 2);
    };
    std::string zip;
    put_le(zip, 0x04034b50, 4);
    common(zip);
    zip += name;
    zip += extra;
    zip += data;
    std::size_t directory_offset = zip.size();
    put_le(zip, 0x02014b50, 4);
    put_le(zip, (3 << 8) | 45, 2);  // made by
    common(zip);
    put_le(zip, 0, 2);  // comment length
    put_le(zip, 0, 2);  // disk
    put_le(zip, 0, 2);  // internal attributes
    put_le(zip, 0100644u << 16, 4);
    put_le(zip, 0, 4);  // local header offset
    zip += name;
    zip += extra;
    std::size_t directory_size = zip.size() - directory_offset;
    put_le(zip, 0x06054b50, 4);
    put_le(zip, 0, 4);  // disks
    put_le(zip, 1, 2);
    put_le(zip, 1, 2);
    put_le(zip, directory_size, 4);
    put_le(zip, directory_offset, 4);
    put_le(zip, 0, 2);
    return zip;
}

Deflated deflate_text(std::string_view text) {
    return {deflate_raw(text, Z_FINISH), crc_of(text), text.size()};
}

Deflated line_feed_bomb(std::size_t mebibytes) {
    const std::string mebibyte(1 << 20, '\n');
    const std::string block = deflate_raw(mebibyte, Z_FULL_FLUSH);
    const uLong block_crc = crc_of(mebibyte);
    Deflated bomb;
    uLong crc = crc32(0, nullptr, 0);
    for (std::size_t i = 0; i < mebibytes; ++i) {
        bomb.data += block;
        // Derives the checksum of the joined text from those of its parts, without going over the
        // repeated bytes.
        crc = crc32_combine(crc, block_crc, 1 << 20);
    }
    // The explicit length keeps the zero byte, at which a plain literal would end.
    bomb.data += std::string("\x03\x00", 2);  // final fixed-Huffman block, no symbols
    bomb.crc = static_cast<std::uint32_t>(crc);
    bomb.size = static_cast<std::uint64_t>(mebibytes) << 20;
    return bomb;
}

}  // namespace tamsel::testing
