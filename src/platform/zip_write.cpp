// Writing archives: our own small writer on zlib (libarchive's stamps local times, adds extra
// fields and reports write errors only at close).
#include "platform/zip.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <vector>

#include "platform/fs.h"
#include "platform/text.h"
#include "platform/zip_format.h"

namespace tamsel::zip {
namespace {

using format::kCentralHeaderSignature;
using format::kEndOfCentralDirectorySignature;
using format::kLocalHeaderSignature;
constexpr std::uint16_t kVersionNeeded = 20;             // 2.0: deflate and directories
// The high byte names the system whose attributes the central directory carries. 3 tells readers
// that the upper half of that field is a Unix mode, which is how finish() writes it.
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | 20;  // Unix, 2.0
constexpr std::uint16_t kFlagUtf8Name = 1 << 11;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint32_t kFileMode = 0100644;
constexpr std::uint32_t kDirectoryMode = 040755;
// Held in 64 bits so that sums of offsets and sizes are compared before they are narrowed to the
// 32-bit fields.
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// ZIP fields are little-endian whatever the host is, so the bytes go out one by one, low byte
// first: 8 becomes 08 00.
void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Packed fields as ZIP headers store them: hours, minutes and half-seconds in `time`; years since
// 1980, month and day in `date`.
struct DosTime {
    std::uint16_t time = 0;
    std::uint16_t date = 0;
};

// The current time in UTC in the two-second DOS form; times before 1980 (the earliest the
// form can hold) are clamped to its start.
DosTime dos_time_now() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    int year = utc.tm_year + 1900;
    if (year < 1980)
        return {0, (1 << 5) | 1};
    // The year offset has seven bits, so 127 (2107) is the last that fits; a larger one would
    // overflow the 16-bit field.
    if (year > 2107)
        year = 2107;
    // 13:45:30 gives 13 << 11 | 45 << 5 | 15 = 28079. Halving the seconds lets them fit five bits.
    return {static_cast<std::uint16_t>(utc.tm_hour << 11 | utc.tm_min << 5 | utc.tm_sec / 2),
            static_cast<std::uint16_t>((year - 1980) << 9 | (utc.tm_mon + 1) << 5 | utc.tm_mday)};
}

bool is_ascii(std::string_view s) {
    for (char c : s) {
        // Plain char may be signed, in which case bytes from 0x80 up would compare as negative
        // without the cast.
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// Compresses everything in one call. Empty input still yields a short, non-empty stream, so an
// empty file has a compressed size above zero.
Result<std::string> deflate_raw(std::string_view data) {
    z_stream stream{};
    // Negative window bits select a raw deflate stream without zlib's header and checksum, as ZIP
    // requires; the entry's own headers carry the CRC and sizes.
    if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::unexpected(zip_error("Deflate", "cannot initialise the compressor"));
    }
    // deflateBound gives the worst-case size for these settings, which is what lets a single
    // deflate call with Z_FINISH do the job without an output loop.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&stream, Z_FINISH);
    // total_out has to be read before deflateEnd, which runs on success and failure alike so the
    // compressor's memory is released before any return.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    // Only Z_STREAM_END means the whole stream was written; even Z_OK here would mean truncated
    // output.
    if (rc != Z_STREAM_END) {
        return std::unexpected(zip_error("Deflate", fmt::format("compressor returned {}", rc)));
    }
    return out;
}

// What the central directory must repeat about an entry. It is kept in memory until finish(), and
// `offset` is where the entry's local header starts.
struct CentralRecord {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    DosTime time;
    std::uint32_t crc = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t size = 0;
    std::uint32_t mode = 0;
    std::uint32_t offset = 0;
};

}  // namespace

// Bytes before `offset` belong to completed entries; anything after it is disposable and may be
// overwritten. `temp_path` doubles as a flag: while it is non-empty, there is a file that
// discard() must remove.
struct Writer::State {
    int fd = -1;
    std::string path_text;
    std::uint64_t offset = 0;  // where the next entry or the central directory goes
    std::vector<CentralRecord> entries;
    bool finished = false;
    bool truncate_at_finish = false;  // a failed entry left bytes past `offset`
    // A replacing writer: the file beside `target` (empty once committed or removed).
    bool replacing = false;
    std::filesystem::path target;
    std::filesystem::path temp_path;

    ~State() { discard(); }

    // Closes the file and, for a replacing writer, removes it. Nobody hears of a failure here;
    // the target is not touched either way.
    void discard() noexcept {
        if (fd >= 0)
            ::close(fd);
        // Resetting both members makes a second call harmless, which matters because commit() may
        // discard before the destructor does so again.
        fd = -1;
        if (!temp_path.empty())
            static_cast<void>(fs::remove_file(temp_path));
        temp_path.clear();
    }

    // Writes at `offset` and advances it; on failure the bytes written count for nothing.
    Status write_at_offset(std::string_view bytes, bool entry_data) {
        std::uint64_t at = offset;
        // pwrite may write less than asked, so the loop goes on with the rest. `at` moves along
        // while `offset` stays put until everything is written.
        while (!bytes.empty()) {
            ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // A zero-byte write sets no errno and would loop forever if retried, so it is
                // reported as an I/O error.
                int err = n < 0 ? errno : EIO;
                truncate_at_finish = true;
                // Failures while writing entry contents go through io_error_from_errno; those for
                // headers and the directory become a ZIP "Io" error.
                if (entry_data)
                    return std::unexpected(io_error_from_errno(err, path_text));
                return std::unexpected(zip_error(
                    "Io", fmt::format("{}: {}", path_text, std::generic_category().message(err))));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
            at += static_cast<std::uint64_t>(n);
        }
        offset = at;
        return {};
    }

    // `stored` is the data as it goes into the file, while `crc` and `size` describe it
    // uncompressed. All limits are checked before anything is written, so a rejected entry leaves
    // the archive as it was.
    Status add(std::string_view name, std::uint16_t method, std::string_view stored,
               std::uint32_t crc, std::uint64_t size, std::uint32_t mode) {
        if (finished)
            return std::unexpected(zip_error("InvalidArchive", "archive already finished"));
        if (name.size() > 0xFFFF) {
            return std::unexpected(
                zip_error("InvalidArchive", "entry name longer than 65535 bytes"));
        }
        if (entries.size() >= 0xFFFF) {
            return std::unexpected(zip_error("LargeFile", "more than 65535 entries need ZIP64"));
        }
        // 30 is the fixed part of the local header. Testing both sizes first keeps the 64-bit sum
        // from wrapping, and the sum keeps the next offset within 32 bits. A 5-byte name with 7
        // stored bytes at offset 0 moves it to 42.
        if (size > kMax32 || stored.size() > kMax32 ||
            offset + 30 + name.size() + stored.size() > kMax32) {
            return std::unexpected(
                zip_error("LargeFile", "entry needs ZIP64: " + std::string(name)));
        }
        CentralRecord record{std::string(name),
                             is_ascii(name) ? std::uint16_t{0} : kFlagUtf8Name,
                             method,
                             dos_time_now(),
                             crc,
                             static_cast<std::uint32_t>(stored.size()),
                             static_cast<std::uint32_t>(size),
                             mode,
                             static_cast<std::uint32_t>(offset)};
        std::string header;
        put32(header, kLocalHeaderSignature);
        put16(header, kVersionNeeded);
        put16(header, record.flags);
        put16(header, record.method);
        put16(header, record.time.time);
        put16(header, record.time.date);
        put32(header, record.crc);
        put32(header, record.compressed_size);
        put32(header, record.size);
        put16(header, static_cast<std::uint16_t>(name.size()));
        put16(header, 0);  // no extra fields
        header += name;

        // A failed header write leaves `offset` alone, but a failed data write comes after the
        // header has advanced it. With a start of 100 and a 35-byte header it would stay at 135,
        // so it is put back to 100.
        std::uint64_t entry_start = offset;
        if (Status s = write_at_offset(header, false); !s)
            return s;
        if (Status s = write_at_offset(stored, true); !s) {
            offset = entry_start;  // the next entry overwrites the broken one
            return s;
        }
        // Recorded only once header and data are both written, so the central directory never
        // lists a broken entry.
        entries.push_back(std::move(record));
        return {};
    }

    // Writes the central directory and end record, then closes the file. Once finished, further
    // calls succeed without doing anything. With no entries the archive is just the 22-byte end
    // record.
    Status finish() {
        if (finished)
            return {};
        std::string directory;
        for (const CentralRecord& e : entries) {
            put32(directory, kCentralHeaderSignature);
            put16(directory, kVersionMadeBy);
            put16(directory, kVersionNeeded);
            put16(directory, e.flags);
            put16(directory, e.method);
            put16(directory, e.time.time);
            put16(directory, e.time.date);
            put32(directory, e.crc);
            put32(directory, e.compressed_size);
            put32(directory, e.size);
            put16(directory, static_cast<std::uint16_t>(e.name.size()));
            put16(directory, 0);  // extra field length
            put16(directory, 0);  // comment length
            put16(directory, 0);  // disk number
            put16(directory, 0);  // internal attributes
            // The Unix mode belongs in the upper 16 bits: 0100644 is 0x81A4 and becomes
            // 0x81A40000.
            put32(directory, e.mode << 16);
            put32(directory, e.offset);
            directory += e.name;
        }
        if (offset + directory.size() + 22 > kMax32) {
            return std::unexpected(zip_error("LargeFile", "central directory needs ZIP64"));
        }
        std::string end;
        put32(end, kEndOfCentralDirectorySignature);
        put16(end, 0);  // this disk
        put16(end, 0);  // disk with the central directory
        put16(end, static_cast<std::uint16_t>(entries.size()));
        put16(end, static_cast<std::uint16_t>(entries.size()));
        // Directory size and start must be taken here: appending `end` changes the first, and the
        // write below advances `offset` past the second.
        put32(end, static_cast<std::uint32_t>(directory.size()));
        put32(end, static_cast<std::uint32_t>(offset));
        put16(end, 0);  // comment length
        directory += end;
        if (Status s = write_at_offset(directory, false); !s)
            return s;
        // `offset` is now the archive's final length, so this cuts off leftovers of a failed entry
        // that reach beyond the end record.
        if (truncate_at_finish && ::ftruncate(fd, static_cast<off_t>(offset)) != 0) {
            return std::unexpected(zip_error(
                "Io", fmt::format("{}: {}", path_text, std::generic_category().message(errno))));
        }
        // What replaces the target is on the disk before it takes the target's name.
        if (replacing && ::fsync(fd) != 0) {
            return std::unexpected(zip_error(
                "Io", fmt::format("{}: {}", path_text, std::generic_category().message(errno))));
        }
        finished = true;
        // The descriptor is forgotten before close, even if close fails, so that discard() cannot
        // close the same number again.
        int fd_to_close = fd;
        fd = -1;
        if (::close(fd_to_close) != 0) {
            return std::unexpected(zip_error(
                "Io", fmt::format("{}: {}", path_text, std::generic_category().message(errno))));
        }
        return {};
    }
};

// Moving from a writer leaves its `state_` null, which is why the public operations test it first.
Writer::Writer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Writer::Writer(Writer&&) noexcept = default;

Writer& Writer::operator=(Writer&& other) noexcept {
    if (this != &other) {
        // `previous` is destroyed at the end of this block, which finishes a plain archive or
        // removes an uncommitted replacement. Dropping the old state directly would close a plain
        // archive without its central directory. The self-assignment test keeps a writer from
        // ending its own archive.
        Writer previous(std::move(*this));  // completes the archive this writer held
        state_ = std::move(other.state_);
    }
    return *this;
}

Writer::~Writer() {
    // A replacing writer that was not committed leaves nothing: State removes its file.
    if (!state_ || state_->finished || state_->replacing)
        return;
    // A destructor can't return the error, so it goes to stderr. Callers who need to know must
    // call finish() themselves.
    if (Status s = state_->finish(); !s) {
        std::fflush(stdout);
        std::fprintf(stderr, "Failed to finish ZIP archive: %s", s.error().message.c_str());
        std::fflush(stderr);
    }
}

// With `exclusive` an existing file makes the call fail; otherwise its contents are gone as soon
// as it is opened.
Result<Writer> Writer::create(const std::filesystem::path& path, bool exclusive) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0)
        return std::unexpected(io_error_from_errno(errno, path.string()));
    auto state = std::make_unique<State>();
    state->fd = fd;
    state->path_text = path.string();
    return Writer(std::move(state));
}

// Writes to a new file beside the target, which stays untouched until commit() renames over it.
// Errors name the target rather than the temporary file.
Result<Writer> Writer::create_replacing(const std::filesystem::path& target, std::uint64_t serial) {
    const std::string shown = fs::path_for_error(target);
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path candidate = target;
        // Appends to the file name without a separator: target out.zip, process 412 and serial 7
        // first give out.zip.412-7-0.part.
        candidate += fmt::format(".{}-{}-{}.part", ::getpid(), serial, attempt);
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            auto state = std::make_unique<State>();
            state->fd = fd;
            state->path_text = shown;
            state->replacing = true;
            state->target = target;
            state->temp_path = std::move(candidate);
            return Writer(std::move(state));
        }
        // Only a name already in use is worth another attempt. Numbers 0 to 100 are tried before
        // giving up.
        if (errno != EEXIST || attempt >= 100)
            return std::unexpected(io_error_from_errno(errno, shown));
    }
}

Status Writer::add_file(std::string_view name, std::string_view data) {
    if (!state_)
        return std::unexpected(zip_error("InvalidArchive", "writer was moved from"));
    // Checked before compressing because zlib's input length and the CRC call below take 32-bit
    // counts.
    if (data.size() > kMax32) {
        return std::unexpected(zip_error("LargeFile", "entry needs ZIP64: " + std::string(name)));
    }
    auto compressed = deflate_raw(data);
    if (!compressed)
        return fail(compressed);
    // The CRC covers the original bytes, not the compressed ones, since readers check it after
    // unpacking.
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    return state_->add(name, kMethodDeflate, *compressed, crc, data.size(), kFileMode);
}

Status Writer::add_directory(std::string_view name) {
    if (!state_)
        return std::unexpected(zip_error("InvalidArchive", "writer was moved from"));
    // A directory has no data, so its CRC and sizes are zero. The name is stored as given; no
    // trailing slash is added.
    return state_->add(name, kMethodStored, {}, 0, 0, kDirectoryMode);
}

Status Writer::finish() {
    if (!state_)
        return std::unexpected(zip_error("InvalidArchive", "writer was moved from"));
    return state_->finish();
}

// Finishes the archive if that hasn't happened yet, then renames it over the target. Any failure
// removes the temporary file, so a commit can't be retried.
Status Writer::commit() {
    if (!state_)
        return std::unexpected(zip_error("InvalidArchive", "writer was moved from"));
    if (!state_->replacing) {
        return std::unexpected(
            zip_error("InvalidArchive", "only a writer that replaces a file can be committed"));
    }
    if (state_->temp_path.empty()) {
        return std::unexpected(zip_error(
            "InvalidArchive", state_->path_text + ": archive already committed or discarded"));
    }
    Status done = state_->finish();
    if (done)
        done = fs::rename(state_->temp_path, state_->target);
    if (!done) {
        state_->discard();
        return done;
    }
    // Marks the file as handed over: the destructor has nothing to remove, and a second commit is
    // refused.
    state_->temp_path.clear();
    return {};
}

}  // namespace tamsel::zip
