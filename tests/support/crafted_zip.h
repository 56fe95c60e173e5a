#pragma once
// Hand-made ZIP archives for tests of hostile input: entries whose headers declare any size,
// and deflate streams that expand far beyond their length.
#include <cstdint>
#include <string>
#include <string_view>

namespace tamsel::testing {

struct Deflated {
    std::string data;        // raw deflate
    std::uint32_t crc = 0;   // of the expanded bytes
    std::uint64_t size = 0;  // expanded
};

// `text` as one raw deflate stream.
Deflated deflate_text(std::string_view text);

// `mebibytes` MiB of line feeds in about a thousandth of that: one MiB deflated and ended by a
// full flush (so it refers to nothing before it), repeated, then an empty final block.
Deflated line_feed_bomb(std::size_t mebibytes);

// An archive of one entry stored with `method` whose headers declare `declared_size` as its
// uncompressed size, whatever `data` expands to. With `zip64` the sizes go into ZIP64 extra
// fields, so the declared size may exceed 32 bits.
std::string single_entry_zip(std::string_view name, std::uint16_t method, std::string_view data,
                             std::uint32_t crc, std::uint64_t declared_size, bool zip64);

}  // namespace tamsel::testing
