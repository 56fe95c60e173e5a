#pragma once
// gzip bodies for the tests of compressed transfers, with zlib.
#include <string>
#include <string_view>

namespace tamsel::testing {

// `data` as one gzip stream; throws when zlib fails.
std::string gzip(std::string_view data);
// The data of one whole gzip stream; throws when `data` is not one.
std::string gunzip(std::string_view data);

}  // namespace tamsel::testing
