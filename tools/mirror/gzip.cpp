/*
 * Compresses text into gzip members held in memory and reads Accept-Encoding values. gzip_compress
 * and gzip_bomb each build a Deflater, feed it pieces in order, mark the last one and then take
 * the collected output. Nothing may be fed after the last piece, because that one ends the gzip
 * member. accepts_gzip shares no state with them and cuts the header with the list helpers.
 */
#include "gzip.h"
#include "lists.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace tamsel::mirror {
namespace {

// windowBits 15 + 16: a gzip wrapper instead of zlib's own.
constexpr int kGzipWindowBits = 15 + 16;

// zlib's internal state points back to the z_stream it was set up with, so a Deflater must stay
// where it was built; hence no copies.
class Deflater {
  public:
    explicit Deflater(int level) {
        if (deflateInit2(&stream_, level, Z_DEFLATED, kGzipWindowBits, 9, Z_DEFAULT_STRATEGY) !=
            Z_OK)
            throw std::runtime_error("deflateInit2 failed");
    }
    ~Deflater() { deflateEnd(&stream_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    void feed(std::string_view data, bool last) {
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        stream_.avail_in = static_cast<uInt>(data.size());
        int flush = last ? Z_FINISH : Z_NO_FLUSH;
        int result = Z_OK;
        // Repeats while the buffer comes back full, since more output may be waiting. When a
        // piece's output ends exactly at the buffer's edge, the extra round adds nothing and
        // returns Z_BUF_ERROR, which is harmless.
        do {
            unsigned char buffer[64 * 1024];
            stream_.next_out = buffer;
            stream_.avail_out = sizeof buffer;
            result = deflate(&stream_, flush);
            if (result == Z_STREAM_ERROR)
                throw std::runtime_error("deflate failed");
            out_.append(reinterpret_cast<char*>(buffer), sizeof buffer - stream_.avail_out);
        } while (stream_.avail_out == 0 || (last && result != Z_STREAM_END));
    }
    std::string take() { return std::move(out_); }

  private:
    z_stream stream_{};
    std::string out_;
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

std::string gzip_compress(std::string_view data, int level) {
    Deflater deflater(level);
    // avail_in is 32 bits wide: larger inputs go in pieces.
    constexpr std::size_t kPiece = 1u << 30;
    // Runs at least once, so empty data still gets a final feed and gives a complete member.
    do {
        std::string_view piece = data.substr(0, kPiece);
        data.remove_prefix(piece.size());
        deflater.feed(piece, data.empty());
    } while (!data.empty());
    return deflater.take();
}

std::string gzip_bomb(std::size_t expanded_size) {
    const std::string_view head = "{\"versions\":[";
    const std::string_view tail = "]}";
    if (expanded_size < head.size() + tail.size())
        throw std::invalid_argument("bomb size too small");
    Deflater deflater(9);
    deflater.feed(head, false);
    const std::string spaces(1u << 20, ' ');
    // For 73400320 bytes: 15 go to head and tail, so 73400305 spaces are fed as 69 full pieces and
    // one of 1048561.
    std::size_t padding = expanded_size - head.size() - tail.size();
    while (padding > 0) {
        std::size_t n = std::min(padding, spaces.size());
        deflater.feed(std::string_view(spaces).substr(0, n), false);
        padding -= n;
    }
    deflater.feed(tail, true);
    return deflater.take();
}

bool accepts_gzip(std::string_view accept_encoding) {
    // Kept apart so that a named coding beats the wildcard in either order: "gzip;q=0, *" sets
    // false here and true in any, and the answer is false.
    std::optional<bool> explicit_gzip;
    std::optional<bool> any;
    for (std::string_view item : split_list(accept_encoding)) {
        auto semicolon = item.find(';');
        std::string coding = lower(trim(item.substr(0, semicolon)));
        bool wanted = true;
        // Parameters: only q matters; q=0 refuses the coding.
        while (semicolon != std::string_view::npos) {
            item.remove_prefix(semicolon + 1);
            semicolon = item.find(';');
            std::string param = lower(trim(item.substr(0, semicolon)));
            if (param.starts_with("q="))
                wanted = std::strtod(param.c_str() + 2, nullptr) > 0;
        }
        if (coding == "gzip" || coding == "x-gzip")
            explicit_gzip = wanted;
        else if (coding == "*")
            any = wanted;
    }
    return explicit_gzip.value_or(any.value_or(false));
}

}  // namespace tamsel::mirror
