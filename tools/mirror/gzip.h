#pragma once
// gzip bodies for the mirror: documents compressed once at start-up, and the bomb fault.
#include <cstddef>
#include <string>
#include <string_view>

namespace tamsel::mirror {

// `data` as one gzip member (no name, time 0: the same bytes on every run).
std::string gzip_compress(std::string_view data, int level = 9);

// A gzip member that expands to exactly `expanded_size` bytes (at least 16) of valid JSON:
// `{"versions":[`, spaces, `]}`. Built in pieces, so the expanded text is never held whole.
std::string gzip_bomb(std::size_t expanded_size);

// True when an Accept-Encoding value takes gzip: a "gzip", "x-gzip" or "*" token whose q is
// not 0. Tokens are case-insensitive.
bool accepts_gzip(std::string_view accept_encoding);

}  // namespace tamsel::mirror
