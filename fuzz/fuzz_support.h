#pragma once
// Helpers shared by the fuzz targets.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A private directory for targets that read files, made once per process and removed at
// exit.
const std::filesystem::path& scratch_directory();

// Writes `bytes` to `path`, replacing it; aborts when the file cannot be written, which is
// a fault of the fuzz set-up rather than of the code under test.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Splits the input at each `separator`: several documents or arguments from one input.
std::vector<std::string> split(std::string_view text, char separator);

// Stops the run when an invariant of the code under test does not hold.
[[noreturn]] void fail(std::string_view what);

}  // namespace tamsel::fuzz
