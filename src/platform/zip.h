#pragma once
// ZIP archives. Writing is our own small writer on zlib: libarchive's writer stores local
// time, adds extra fields and data descriptors and reports write errors only at close.
// Reading uses libarchive, which handles stored, deflate, bzip2, LZMA, xz and zstd entries.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "errors.h"

namespace tamsel::zip {

// Appends entries to a ZIP file in call order. The central directory and end record are
// written by finish(), or by the destructor when finish() was not called (a failure there
// is noted on standard error), so an archive left by a failed run is still valid.
class Writer {
  public:
    // Creates the file; with `exclusive` it must not exist yet.
    static Result<Writer> create(const std::filesystem::path& path, bool exclusive);

    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    ~Writer();

    // A file entry: Deflate level 6, Unix mode 0100644, modification time = now (UTC).
    Status add_file(std::string_view name, std::string_view data);
    // A directory entry: stored, no data, Unix mode 040755. `name` must end with "/".
    Status add_directory(std::string_view name);
    Status finish();

  private:
    struct State;
    explicit Writer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// What an entry may expand to unless the caller says otherwise: far above any text entry
// of a jar, far below what a declared size or a compression bomb could ask for.
inline constexpr std::uint64_t kDefaultMaxEntrySize = 64 * 1024 * 1024;

// Reads the whole entry named exactly `name` (libarchive; stored, deflate, bzip2, LZMA, xz
// and zstd entries). Opening the file fails with a file-system error; a file that is not a
// ZIP archive, a missing or encrypted entry and an unsupported method fail with an archive
// error; a damaged entry (bad CRC, broken stream) fails with a file-system error, and so does
// an entry that declares or expands to more than `max_size` bytes (EFBIG). Memory is taken
// as data arrives, never from the size the archive declares.
Result<std::string> read_entry(const std::filesystem::path& archive, std::string_view name,
                               std::uint64_t max_size = kDefaultMaxEntrySize);

}  // namespace tamsel::zip
