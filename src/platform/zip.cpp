// Reading archives as Java reads jars: the central directory decides, libarchive decompresses.
#include "platform/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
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

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};

// libarchive converts entry names through the locale's character set; in the "C" locale a
// UTF-8 name comes back as a warning and no name. A thread-local UTF-8 locale while we read
// makes the reader independent of what the process set.
class Utf8LocaleScope {
  public:
    // If the system has no C.UTF-8 locale, newlocale returns 0 and the thread keeps its current
    // one.
    Utf8LocaleScope() : utf8_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
        if (utf8_)
            previous_ = uselocale(utf8_);
    }
    ~Utf8LocaleScope() {
        if (utf8_) {
            // The previous locale goes back first; freeing a locale that is still in use is
            // undefined.
            uselocale(previous_);
            freelocale(utf8_);
        }
    }
    Utf8LocaleScope(const Utf8LocaleScope&) = delete;
    Utf8LocaleScope& operator=(const Utf8LocaleScope&) = delete;

  private:
    locale_t utf8_;
    locale_t previous_ = static_cast<locale_t>(0);
};

std::string archive_message(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The central directory, read as Java reads it

namespace {

constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint64_t kEndRecordSize = 22;
constexpr std::uint64_t kMaxCommentSize = 0xFFFF;
constexpr std::uint64_t kZip64LocatorSize = 20;
constexpr std::uint64_t kZip64EndRecordSize = 56;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::uint64_t kMaxCentralDirectorySize = 64 * 1024 * 1024;
// libarchive's seekable reader looks for the end record in the last 16 KiB only, and takes the
// last signature there.
constexpr std::uint64_t kLibarchiveEndSearch = 16 * 1024;
constexpr std::uint16_t kExtraZip64 = 0x0001;
constexpr std::uint16_t kExtraUnicodePath = 0x7075;  // Info-ZIP: a UTF-8 name for the entry
constexpr std::uint16_t kFlagEncrypted = 1 << 0;
constexpr std::uint16_t kFlagStrongEncryption = 1 << 6;

std::uint16_t get16(std::string_view s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      static_cast<unsigned char>(s[at + 1]) << 8);
}

std::uint32_t get32(std::string_view s, std::size_t at) {
    return static_cast<std::uint32_t>(get16(s, at)) | static_cast<std::uint32_t>(get16(s, at + 2))
                                                          << 16;
}

std::uint64_t get64(std::string_view s, std::size_t at) {
    return static_cast<std::uint64_t>(get32(s, at)) | static_cast<std::uint64_t>(get32(s, at + 4))
                                                          << 32;
}

// An open archive file read at offsets: through its own position, which nothing else uses
// until libarchive gets the descriptor.
class ArchiveFile {
  public:
    ArchiveFile(int fd, std::string shown) : fd_(fd), shown_(std::move(shown)) {}

    // The size, found by seeking to the end.
    Result<std::uint64_t> size() {
#ifdef _WIN32
        __int64 end = ::_lseeki64(fd_, 0, SEEK_END);
#else
        off_t end = ::lseek(fd_, 0, SEEK_END);
#endif
        if (end < 0)
            return std::unexpected(io_error_from_errno(errno, shown_));
        return static_cast<std::uint64_t>(end);
    }

    // Up to `size` bytes at `offset`: fewer where the file ends before.
    Result<std::string> read(std::uint64_t offset, std::size_t size) {
#ifdef _WIN32
        bool sought = ::_lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) >= 0;
#else
        bool sought = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
#endif
        if (!sought)
            return std::unexpected(io_error_from_errno(errno, shown_));
        std::string out(size, '\0');
        std::size_t done = 0;
        while (done < size) {
            std::size_t piece = std::min<std::size_t>(size - done, 1 << 30);
#ifdef _WIN32
            int n = ::_read(fd_, out.data() + done, static_cast<unsigned>(piece));
#else
            ssize_t n = ::read(fd_, out.data() + done, piece);
#endif
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return std::unexpected(io_error_from_errno(errno, shown_));
            if (n == 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        out.resize(done);
        return out;
    }

    // Back to the start, where libarchive begins.
    Status rewind() {
        auto start = read(0, 0);
        if (!start)
            return fail(start);
        return {};
    }

  private:
    int fd_;
    std::string shown_;
};

struct DirectoryEntry {
    std::string name;  // the raw bytes
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint64_t local_offset = 0;  // from the start of the file
    std::string extra;
};

struct CentralDirectory {
    std::vector<DirectoryEntry> entries;  // in directory order
};

// The data of the extra field with `id` (the first one), if there is one that fits.
std::optional<std::string_view> find_extra(std::string_view extra, std::uint16_t id) {
    std::size_t at = 0;
    while (at + 4 <= extra.size()) {
        std::uint16_t field = get16(extra, at);
        std::size_t size = get16(extra, at + 2);
        if (at + 4 + size > extra.size())
            return std::nullopt;
        if (field == id)
            return extra.substr(at + 4, size);
        at += 4 + size;
    }
    return std::nullopt;
}

// True when some Info-ZIP Unicode path field of `extra` gives a name other than `name`:
// libarchive takes that name for the entry, Java never does.
bool renamed_by_unicode_path(std::string_view extra, std::string_view name) {
    std::size_t at = 0;
    while (at + 4 <= extra.size()) {
        std::uint16_t field = get16(extra, at);
        std::size_t size = get16(extra, at + 2);
        std::string_view data = extra.substr(at + 4, std::min(size, extra.size() - at - 4));
        // Version (1 byte), CRC-32 of the header's name (4 bytes), the UTF-8 name.
        if (field == kExtraUnicodePath && (data.size() < 5 || data.substr(5) != name))
            return true;
        at += 4 + size;
    }
    return false;
}

// The central directory as java.util.zip.ZipFile finds it: the end record is the last one
// within the final 64 KiB whose comment reaches the end of the file (or, failing that, that
// points at a central and a local header); a ZIP64 locator right before it leads to the ZIP64
// end record, whose values count where it agrees with the end record; the directory ends
// where that record starts, and entry offsets count from where the directory's own offset
// puts the archive's start (data may come before it). libarchive finds the end record and
// the directory in its own way: where it would read another directory, the archive is
// refused.
Result<CentralDirectory> read_central_directory(ArchiveFile& file, const std::string& shown) {
    auto invalid = [&](std::string_view what) {
        return std::unexpected(zip_error("InvalidArchive", fmt::format("{}: {}", shown, what)));
    };
    auto file_size = file.size();
    if (!file_size)
        return fail(file_size);
    const std::uint64_t size = *file_size;
    if (size < kEndRecordSize)
        return invalid("no end of central directory record");
    const std::uint64_t tail_start =
        size > kEndRecordSize + kMaxCommentSize ? size - kEndRecordSize - kMaxCommentSize : 0;
    auto tail = file.read(tail_start, static_cast<std::size_t>(size - tail_start));
    if (!tail)
        return fail(tail);
    if (tail->size() != size - tail_start)
        return invalid("the file ended while it was read");
    auto signature_at = [&](std::uint64_t offset, std::uint32_t signature) -> Result<bool> {
        auto bytes = file.read(offset, 4);
        if (!bytes)
            return fail(bytes);
        return bytes->size() == 4 && get32(*bytes, 0) == signature;
    };

    std::optional<std::uint64_t> end_position;  // where Java's end record starts
    std::optional<std::uint64_t> libarchive_end;
    for (std::uint64_t i = tail->size() - kEndRecordSize + 1; i-- > 0;) {
        if (get32(*tail, static_cast<std::size_t>(i)) != kEndOfCentralDirectorySignature)
            continue;
        const std::uint64_t position = tail_start + i;
        if (!libarchive_end && size - position <= kLibarchiveEndSearch)
            libarchive_end = position;
        const std::string_view record = std::string_view(*tail).substr(static_cast<std::size_t>(i));
        if (position + kEndRecordSize + get16(record, 20) != size) {
            // A comment that does not reach the end: Java still takes the record when it
            // points at a central and a local header.
            std::uint64_t directory_size = get32(record, 12);
            std::uint64_t directory_offset = get32(record, 16);
            if (directory_size > position || directory_offset > position - directory_size)
                continue;
            auto central = signature_at(position - directory_size, kCentralHeaderSignature);
            if (!central)
                return fail(central);
            auto local =
                signature_at(position - directory_size - directory_offset, kLocalHeaderSignature);
            if (!local)
                return fail(local);
            if (!*central || !*local)
                continue;
        }
        end_position = position;
        break;
    }
    if (!end_position)
        return invalid("no end of central directory record");
    if (libarchive_end != end_position)
        return invalid("more than one end of central directory record");

    const std::string_view end =
        std::string_view(*tail).substr(static_cast<std::size_t>(*end_position - tail_start));
    std::uint64_t count = get16(end, 10);
    std::uint64_t directory_size = get32(end, 12);
    std::uint64_t directory_offset = get32(end, 16);
    std::uint64_t directory_end = *end_position;  // where the records that follow it start
    bool zip64 = false;
    if (get16(end, 4) != 0 || get16(end, 6) != 0 || get16(end, 8) != get16(end, 10))
        return invalid("archive spans more than one disk");
    if (*end_position >= kZip64LocatorSize) {
        auto locator = file.read(*end_position - kZip64LocatorSize, kZip64LocatorSize);
        if (!locator)
            return fail(locator);
        if (locator->size() == kZip64LocatorSize && get32(*locator, 0) == kZip64LocatorSignature) {
            // Java and libarchive take the ZIP64 record whenever its locator is there.
            const std::uint64_t record_position = get64(*locator, 8);
            auto record = file.read(record_position, kZip64EndRecordSize);
            if (!record)
                return fail(record);
            if (record->size() != kZip64EndRecordSize || get32(*record, 0) != kZip64EndSignature ||
                get32(*locator, 4) != 0 || get32(*locator, 16) != 1 || get32(*record, 16) != 0 ||
                get32(*record, 20) != 0 || get64(*record, 24) != get64(*record, 32) ||
                get64(*record, 4) + 12 < kZip64EndRecordSize || get64(*record, 4) + 12 > 16384 ||
                record_position > *end_position - kZip64LocatorSize ||
                *end_position - kZip64LocatorSize - record_position < kZip64EndRecordSize) {
                return invalid("damaged ZIP64 end of central directory record");
            }
            const std::uint64_t count64 = get64(*record, 32);
            const std::uint64_t size64 = get64(*record, 40);
            const std::uint64_t offset64 = get64(*record, 48);
            if ((count != 0xFFFF && count != count64) ||
                (directory_size != 0xFFFFFFFF && directory_size != size64) ||
                (directory_offset != 0xFFFFFFFF && directory_offset != offset64)) {
                return invalid("the ZIP64 end record disagrees with the end record");
            }
            count = count64;
            directory_size = size64;
            directory_offset = offset64;
            directory_end = record_position;
            zip64 = true;
        }
    }
    if (!zip64 &&
        (count == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF)) {
        return invalid("ZIP64 end of central directory record missing");
    }
    if (directory_size > directory_end || directory_offset > directory_end - directory_size)
        return invalid("central directory outside the file");
    const std::uint64_t directory_start = directory_end - directory_size;
    const std::uint64_t base = directory_start - directory_offset;
    // libarchive counts a ZIP64 archive's offsets from the start of the file.
    if (zip64 && base != 0)
        return invalid("data before a ZIP64 archive");
    if (directory_size > kMaxCentralDirectorySize)
        return invalid("central directory larger than 64 MiB");
    if (count > directory_size / kCentralHeaderSize)
        return invalid("more entries than the central directory holds");

    auto directory = file.read(directory_start, static_cast<std::size_t>(directory_size));
    if (!directory)
        return fail(directory);
    if (directory->size() != directory_size)
        return invalid("the file ended while it was read");
    CentralDirectory result;
    result.entries.reserve(static_cast<std::size_t>(count));
    std::size_t at = 0;
    const std::string_view bytes = *directory;
    while (at < bytes.size()) {
        if (at + kCentralHeaderSize > bytes.size() || get32(bytes, at) != kCentralHeaderSignature) {
            return invalid("damaged central directory");
        }
        const std::size_t name_length = get16(bytes, at + 28);
        const std::size_t extra_length = get16(bytes, at + 30);
        const std::size_t comment_length = get16(bytes, at + 32);
        const std::size_t record_end =
            at + kCentralHeaderSize + name_length + extra_length + comment_length;
        if (record_end > bytes.size())
            return invalid("damaged central directory");
        DirectoryEntry entry;
        entry.name = std::string(bytes.substr(at + kCentralHeaderSize, name_length));
        entry.flags = get16(bytes, at + 8);
        entry.method = get16(bytes, at + 10);
        entry.extra =
            std::string(bytes.substr(at + kCentralHeaderSize + name_length, extra_length));
        std::uint64_t offset = get32(bytes, at + 42);
        if (offset == 0xFFFFFFFF) {
            // The ZIP64 field holds the 64-bit values of the fields that are all ones, in the
            // order uncompressed size, compressed size, offset.
            std::size_t skip = 0;
            if (get32(bytes, at + 24) == 0xFFFFFFFF)
                skip += 8;
            if (get32(bytes, at + 20) == 0xFFFFFFFF)
                skip += 8;
            std::optional<std::string_view> field = find_extra(entry.extra, kExtraZip64);
            if (!field || field->size() < skip + 8)
                return invalid("damaged ZIP64 field in the central directory");
            offset = get64(*field, skip);
        }
        if (offset > size - base)
            return invalid("central directory entry outside the file");
        entry.local_offset = base + offset;
        result.entries.push_back(std::move(entry));
        at = record_end;
    }
    if (result.entries.size() != count)
        return invalid("the end record's entry count disagrees with the central directory");
    return result;
}

// The one entry of `directory` named `name`, checked against its local header: fails when
// there is none (FileNotFound) and when the archive is ambiguous about it (InvalidArchive).
// Gives its place in the order libarchive reads the entries: by local header offset.
Result<std::size_t> locate_entry(ArchiveFile& file, const CentralDirectory& directory,
                                 std::string_view name, const std::string& shown) {
    auto invalid = [&](std::string_view what) {
        return std::unexpected(zip_error(
            "InvalidArchive", fmt::format("{}: {}: {}", shown, text::escape_control(name), what)));
    };
    const DirectoryEntry* found = nullptr;
    for (const DirectoryEntry& entry : directory.entries) {
        if (entry.name != name)
            continue;
        if (found)
            return invalid("more than one entry has this name");
        found = &entry;
    }
    if (!found) {
        return std::unexpected(
            zip_error("FileNotFound", fmt::format("{}: no entry named {}", shown, name)));
    }
    std::size_t place = 0;
    for (const DirectoryEntry& entry : directory.entries) {
        if (&entry == found)
            continue;
        if (entry.local_offset == found->local_offset)
            return invalid("another entry shares its local header");
        if (entry.local_offset < found->local_offset)
            ++place;
    }
    if (renamed_by_unicode_path(found->extra, name))
        return invalid("a Unicode path field in the central directory gives another name");

    auto header = file.read(found->local_offset, kLocalHeaderSize);
    if (!header)
        return fail(header);
    if (header->size() != kLocalHeaderSize || get32(*header, 0) != kLocalHeaderSignature)
        return invalid("no local header where the central directory puts it");
    const std::size_t name_length = get16(*header, 26);
    const std::size_t extra_length = get16(*header, 28);
    auto rest = file.read(found->local_offset + kLocalHeaderSize, name_length + extra_length);
    if (!rest)
        return fail(rest);
    if (rest->size() != name_length + extra_length)
        return invalid("local header cut short");
    const std::string_view local_name = std::string_view(*rest).substr(0, name_length);
    if (local_name != name) {
        return invalid(fmt::format("the local header names {}", text::escape_control(local_name)));
    }
    if (get16(*header, 8) != found->method) {
        return invalid(
            fmt::format("the local header gives compression method {}, the central "
                        "directory {}",
                        get16(*header, 8), found->method));
    }
    constexpr std::uint16_t kEncryption = kFlagEncrypted | kFlagStrongEncryption;
    if ((get16(*header, 6) & kEncryption) != (found->flags & kEncryption))
        return invalid("the local header and the central directory differ on encryption");
    if (renamed_by_unicode_path(std::string_view(*rest).substr(name_length), name))
        return invalid("a Unicode path field in the local header gives another name");
    return place;
}

Result<std::string> read_located_entry(archive* reader, std::size_t place, std::string_view name,
                                       std::uint64_t max_size, const std::string& shown) {
    for (std::size_t index = 0;; ++index) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(reader, &entry);
        if (rc == ARCHIVE_EOF) {
            return std::unexpected(zip_error(
                "InvalidArchive",
                fmt::format("{}: libarchive reads fewer entries than the central directory lists",
                            shown)));
        }
        if (rc < ARCHIVE_OK) {
            return std::unexpected(
                zip_error("InvalidArchive", fmt::format("{}: {}", shown, archive_message(reader))));
        }
        if (index < place)
            continue;  // the reader skips unread data
        // libarchive reads the entries by the offsets of their local headers; the one at this
        // place is ours, with the name its local header gives.
        const char* entry_name = archive_entry_pathname_utf8(entry);
        if (!entry_name || name != entry_name) {
            return std::unexpected(zip_error(
                "InvalidArchive", fmt::format("{}: {}: libarchive reads another entry in its place",
                                              shown, text::escape_control(name))));
        }

        if (archive_entry_is_encrypted(entry)) {
            return std::unexpected(
                zip_error("UnsupportedArchive",
                          fmt::format("{}: {}: encrypted entries cannot be read", shown, name)));
        }
        auto too_large = [&] {
            return std::unexpected(io_error_from_errno(
                EFBIG, fmt::format("{} ({}: more than {} bytes)", shown, name, max_size)));
        };
        // The declared size is only a hint that lets us refuse early; the data decides.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
            static_cast<std::uint64_t>(archive_entry_size(entry)) > max_size) {
            return too_large();
        }
        std::string data;
        char buffer[64 * 1024];
        for (;;) {
            la_ssize_t n = archive_read_data(reader, buffer, sizeof buffer);
            if (n == 0)
                return data;
            if (n > 0) {
                if (static_cast<std::uint64_t>(n) > max_size - data.size())
                    return too_large();
                data.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            // Every negative return is a failure: a bad CRC only comes back as a warning.
            std::string detail = archive_message(reader);
            if (detail.starts_with("Unsupported ZIP compression method")) {
                return std::unexpected(zip_error("UnsupportedArchive",
                                                 fmt::format("{}: {}: {}", shown, name, detail)));
            }
            int err = detail.find("CRC") != std::string::npos ? EILSEQ : EIO;
            return std::unexpected(
                io_error_from_errno(err, fmt::format("{} ({}: {})", shown, name, detail)));
        }
    }
}

}  // namespace

Result<std::string> read_entry(const std::filesystem::path& path, std::string_view name,
                               std::uint64_t max_size) {
    Utf8LocaleScope locale;
    const std::string shown = path.string();
    FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return std::unexpected(io_error_from_errno(errno, shown));

    // Our reading of the directory and the entry's local header first, through the
    // descriptor's own position; libarchive then starts from the beginning and owns the
    // position. A file libarchive cannot open fails with its message.
    ArchiveFile archive_file(file.fd, shown);
    Result<std::size_t> place = [&]() -> Result<std::size_t> {
        auto directory = read_central_directory(archive_file, shown);
        if (!directory)
            return fail(directory);
        return locate_entry(archive_file, *directory, name, shown);
    }();
    if (Status rewound = archive_file.rewind(); !rewound)
        return fail(rewound);

    ArchivePtr reader(archive_read_new());
    if (!reader)
        return std::unexpected(zip_error("Io", "cannot allocate the archive reader"));
    archive_read_support_format_zip_seekable(reader.get());
    if (archive_read_open_fd(reader.get(), file.fd, 64 * 1024) != ARCHIVE_OK) {
        return std::unexpected(zip_error(
            "InvalidArchive", fmt::format("{}: {}", shown, archive_message(reader.get()))));
    }
    if (!place)
        return fail(place);
    return read_located_entry(reader.get(), *place, name, max_size, shown);
}

Result<std::vector<std::string>> entry_names(const std::filesystem::path& path) {
    const std::string shown = path.string();
    FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return std::unexpected(io_error_from_errno(errno, shown));
    ArchiveFile archive_file(file.fd, shown);
    auto directory = read_central_directory(archive_file, shown);
    if (!directory)
        return fail(directory);
    std::vector<std::string> names;
    names.reserve(directory->entries.size());
    for (DirectoryEntry& entry : directory->entries)
        names.push_back(std::move(entry.name));
    return names;
}

}  // namespace tamsel::zip
