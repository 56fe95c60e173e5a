#pragma once
// The signatures of the ZIP records, for the writer and the reader of archives.
#include <cstdint>

namespace tamsel::zip::format {

inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t kEndOfCentralDirectorySignature = 0x06054b50;

}  // namespace tamsel::zip::format
