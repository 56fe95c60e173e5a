/*
 * Compresses and expands whole strings in memory with zlib, freeing its state before either
 * function returns or reports a failed stream.
 */
#include "support/gzip.h"

#include <zlib.h>

#include <stdexcept>

namespace tamsel::testing {

// 15 + 16: a gzip wrapper around the deflate stream.
constexpr int kGzipWindowBits = 15 + 16;

std::string gzip(std::string_view data) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // The bound covers the worst case, so a single `deflate` call can finish the stream; the
    // string is cut to the real length afterwards.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int result = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (result != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    return out;
}

std::string gunzip(std::string_view data) {
    z_stream stream{};
    if (inflateInit2(&stream, kGzipWindowBits) != Z_OK)
        throw std::runtime_error("inflateInit2 failed");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out;
    int result = Z_OK;
    // Each round empties one buffer: 150000 expanded bytes come as 65536, 65536 and 18928. When
    // the input ends too early, zlib can make no progress and returns an error instead of Z_OK,
    // which ends the loop and leads to the throw below.
    while (result == Z_OK) {
        char buffer[64 * 1024];
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw std::runtime_error("not a whole gzip stream");
    return out;
}

}  // namespace tamsel::testing
