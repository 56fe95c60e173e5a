#pragma once
// ZIP archives. Writing is our own small writer on zlib: libarchive's writer stores local
// time, adds extra fields and data descriptors and reports write errors only at close.
// Reading uses libarchive, which handles stored, deflate, bzip2, LZMA, xz and zstd entries.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"

namespace tamsel::zip {

// Appends entries to a ZIP file in call order. The central directory and end record are
// written by finish(), or by the destructor when finish() was not called (a failure there
// is noted on standard error), so an archive left by a failed run is still valid.
//
// A writer from create_replacing() instead writes a file beside its target that takes the
// target's place only at commit(): until then the target stays as it was, and destroying the
// writer removes the file without a word.
class Writer {
  public:
    // Creates the file; with `exclusive` it must not exist yet.
    static Result<Writer> create(const std::filesystem::path& path, bool exclusive);
    // Creates "<target>.<pid>-<serial>-<n>.part" exclusively, named as fs::TempFile names its
    // files (`serial` keeps a process's files for one target apart, n counts past leftovers),
    // with 0666 less the umask. The target's directory must exist; failures name the target.
    static Result<Writer> create_replacing(const std::filesystem::path& target,
                                           std::uint64_t serial);

    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    ~Writer();

    // A file entry: Deflate level 6, Unix mode 0100644, modification time = now (UTC).
    Status add_file(std::string_view name, std::string_view data);
    // A directory entry: stored, no data, Unix mode 040755. `name` must end with "/".
    Status add_directory(std::string_view name);
    // Writes the central directory and end record and closes the file. On a replacing writer
    // the file stays beside the target (removed at destruction) until commit().
    Status finish();
    // Only for a writer from create_replacing(): finishes the archive if needed, flushes it to
    // the disk and renames it onto the target. On failure the file is removed, the target is
    // left as it was, and the error names the target.
    Status commit();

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
//
// The archive is read as Java reads a jar: the central directory that Java's end record search
// finds decides which entries there are, their names and where they start. Where another
// reader could see something else, the archive is refused with an archive error
// (InvalidArchive) rather than read one way: more than one entry named `name`, a local header
// whose name, method or encryption differs from its central entry, an Info-ZIP Unicode path
// field that renames the entry, two entries that share one local header, or an end record,
// ZIP64 record or central directory that libarchive would find or read otherwise. A central
// directory over 64 MiB is refused too.
Result<std::string> read_entry(const std::filesystem::path& archive, std::string_view name,
                               std::uint64_t max_size = kDefaultMaxEntrySize);

// The names of the entries, as their central directory records them (the raw bytes), in its
// order; duplicates kept. Fails as read_entry does for the archive as a whole.
Result<std::vector<std::string>> entry_names(const std::filesystem::path& archive);

}  // namespace tamsel::zip
