/*
 * Keeps downloaded documents and files on disk between runs, in two subdirectories of one cache
 * directory. A document is stored under the SHA-1 of its URL behind a descriptive header, a file
 * under the SHA-1 of its own contents. New entries are written as temporaries and committed last,
 * and contents are checked against their digest before they are handed out. An entry's
 * modification time stands for its last use: storing and using refresh it, and
 * remove_unused_if_written judges by it. Storing or placing an entry that fails is logged at debug
 * level and otherwise treated as a miss, so callers can go on without the cache.
 */
#include "net/cache.h"

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "net/transfer_errors.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text.h"

namespace tamsel::net {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kTarget = "tamsel_installer::cache";
constexpr std::string_view kDocuments = "documents";
constexpr std::string_view kFiles = "files";
// Everything the installer keeps in the cache directory; nothing else there is touched.
constexpr std::array<std::string_view, 3> kOwnEntries = {kDocuments, kFiles, "java-runtimes.json"};
// A temporary this old was left by a run that ended before renaming it.
constexpr std::chrono::hours kTemporaryLimit{24};

// A document entry is one line of JSON saying what the body is, then the body as it was
// received (decoded).
constexpr std::string_view kDocumentFormat = "tamsel-cache-document 1";

// The atomic counter gives each temporary of this process its own number, even when several
// threads write the same target at once.
std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> serial{1};
    return serial++;
}

// Accepts lower-case digits only, so callers lower the text first. What passes is also a plain
// file name, with no separator or dot that could lead out of the files directory.
bool is_sha1(std::string_view text) {
    return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == text.npos;
}

// Errors are dropped on purpose: an entry that could not be touched merely looks older to the
// clean-up.
void touch(const stdfs::path& path) {
    std::error_code ec;
    stdfs::last_write_time(path, stdfs::file_time_type::clock::now(), ec);
}

// Writes `data` at `target` beside and renamed, creating the directory when missing.
Status write_entry(const stdfs::path& target, std::string_view header, std::string_view data) {
    std::error_code ec;
    // The error code is not looked at, because creating the temporary in a directory that is still
    // missing fails and reports the problem.
    stdfs::create_directories(target.parent_path(), ec);
    auto file = fs::TempFile::create(target, next_serial());
    if (!file)
        return fail(file);
    if (Status written = file->write(header); !written)
        return written;
    if (Status written = file->write(data); !written)
        return written;
    // Reached only after both writes succeeded, so a half-written entry does not get its final
    // name.
    return file->commit();
}

// Checks run from cheap to costly: format line, header, members, URL, size, digest. An entry that
// fails one is ignored but left on disk, where the next store_document for the URL replaces it.
std::optional<CachedDocument> read_document_entry(const stdfs::path& path, const std::string& url) {
    auto text = fs::read_regular_file(path);
    if (!text)
        return std::nullopt;  // no entry, or one we cannot read: the same to the caller
    auto refuse = [&](std::string_view why) -> std::optional<CachedDocument> {
        log::debug(kTarget, "Ignoring the cached copy of {} in {}: {}", redact_credentials(url),
                   fs::path_for_error(path), why);
        return std::nullopt;
    };
    // This view and those cut from it point into `text`; the body is copied only when the result
    // is built.
    std::string_view rest = *text;
    std::size_t format_end = rest.find('\n');
    if (format_end == rest.npos || rest.substr(0, format_end) != kDocumentFormat)
        return refuse("not an entry of this format");
    rest.remove_prefix(format_end + 1);
    // Compact JSON escapes line breaks inside strings, so the first newline ends the header. Later
    // ones belong to the body, which may hold any bytes.
    std::size_t header_end = rest.find('\n');
    if (header_end == rest.npos)
        return refuse("its description is cut short");
    auto header = json::parse(rest.substr(0, header_end));
    std::string_view body = rest.substr(header_end + 1);
    if (!header || !header->is_object())
        return refuse("its description is not a JSON object");
    const json::Value& h = *header;
    auto text_member = [&](const char* name) -> std::optional<std::string> {
        auto found = h.find(name);
        if (found == h.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    };
    auto url_member = text_member("url");
    auto sha1 = text_member("sha1");
    auto etag = text_member("etag");
    auto last_modified = text_member("last_modified");
    auto size = h.find("size");
    auto fetched = h.find("fetched");
    // Empty validators are accepted, but the members must exist. The size must be unsigned to
    // compare with body.size(), while the fetch time may be any integer.
    if (!url_member || !sha1 || !etag || !last_modified || size == h.end() ||
        !size->is_number_unsigned() || fetched == h.end() || !fetched->is_number_integer())
        return refuse("its description lacks a member");
    // The header holds the URL without credentials, so the wanted URL is reduced in the same way
    // before comparing.
    if (*url_member != redact_credentials(url))
        return refuse("it is the copy of another URL");
    // The size is compared first, so a truncated body is refused without being hashed.
    if (size->get<std::uint64_t>() != body.size() || crypto::sha1_hex(body) != *sha1)
        return refuse("its body is not the one stored");
    return CachedDocument{
        std::make_shared<const std::string>(body),
        {std::move(*etag), std::move(*last_modified)},
        SystemClock::time_point(std::chrono::seconds(fetched->get<std::int64_t>()))};
}

// The regular files directly in `directory` that are entries (not temporaries).
CacheUsage usage_of(const stdfs::path& directory) {
    CacheUsage usage;
    std::error_code ec;
    // A directory that does not exist sets `ec` at once, and the usage stays zero.
    for (stdfs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || it->path().extension() == ".part")
            continue;
        ++usage.entries;
        usage.bytes += it->file_size(entry_ec);
    }
    return usage;
}

// Gives a file's own size, or the sum over a directory tree; a missing path yields 0 because the
// iterator cannot start.
std::uint64_t bytes_under(const stdfs::path& path) {
    std::error_code ec;
    if (stdfs::is_regular_file(stdfs::symlink_status(path, ec)))
        return stdfs::file_size(path, ec);
    std::uint64_t bytes = 0;
    for (stdfs::recursive_directory_iterator it(path, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code entry_ec;
        // is_regular_file follows links, so without the second test a link would count the size of
        // its target.
        if (it->is_regular_file(entry_ec) && !it->is_symlink(entry_ec))
            bytes += it->file_size(entry_ec);
    }
    return bytes;
}

}  // namespace

Cache::Cache(std::filesystem::path directory) : directory_(std::move(directory)) {}

stdfs::path Cache::document_path(const std::string& url) const {
    return directory_ / kDocuments / crypto::sha1_hex(url);
}

// Does not check the form of `sha1`; callers must have passed it through is_sha1 before they use
// the path.
stdfs::path Cache::file_path(std::string_view sha1) const {
    return directory_ / kFiles / text::ascii_lower(sha1);
}

std::optional<CachedDocument> Cache::document(const std::string& url) const {
    return read_document_entry(document_path(url), url);
}

void Cache::store_document(const std::string& url, std::string_view body,
                           const Validators& validators) {
    const auto fetched =
        std::chrono::duration_cast<std::chrono::seconds>(SystemClock::now().time_since_epoch());
    // A password in the URL is not written to disk; the entry's name (a digest of the whole
    // URL) keeps URLs that differ only in it apart.
    json::Value header = {{"url", redact_credentials(url)},
                          {"etag", validators.etag},
                          {"last_modified", validators.last_modified},
                          {"fetched", fetched.count()},
                          {"size", body.size()},
                          {"sha1", crypto::sha1_hex(body)}};
    auto line = json::compact(header);
    if (!line)
        return;  // a URL that is not UTF-8: not kept
    // The layout read_document_entry expects: format line, newline, JSON line, newline, body.
    std::string head = fmt::format("{}\n{}\n", kDocumentFormat, *line);
    const stdfs::path target = document_path(url);
    if (Status written = write_entry(target, head, body); !written) {
        log::debug(kTarget, "Cannot keep the copy of {}: {}", redact_credentials(url),
                   written.error().message);
        return;
    }
    // Set only after a successful write, as this is what permits the clean-up to run.
    wrote_ = true;
}

// Moves only the file's modification time. The fetch time in the header stays, so the age of the
// copy itself remains known.
void Cache::used_document(const std::string& url) const {
    touch(document_path(url));
}

// Looks at name, type and size but does not read the contents; place_file does that before the
// file is put to use.
bool Cache::holds_file(std::string_view sha1, std::uint64_t size) const {
    if (!is_sha1(text::ascii_lower(sha1)))
        return false;
    auto found = fs::status(file_path(sha1));
    return found && found->type == fs::FileType::Regular && found->size == size;
}

// Brings the cached file to a temporary next to the target, verifies it there and then commits. On
// false the caller has to get the file another way.
bool Cache::place_file(std::string_view sha1, std::uint64_t size, const stdfs::path& target) const {
    if (!holds_file(sha1, size))
        return false;
    const stdfs::path cached = file_path(sha1);
    std::error_code ec;
    stdfs::create_directories(target.parent_path(), ec);
    auto placed = fs::TempFile::create(target, next_serial());
    if (!placed)
        return false;
    auto linked = placed->take_contents_of(cached);
    if (!linked) {
        log::debug(kTarget, "Cannot place the cached {} at {}: {}", fs::path_for_error(cached),
                   fs::path_for_error(target), linked.error().message);
        return false;
    }
    // Hashes the temporary rather than the cached file, so the bytes checked are the ones about to
    // appear at the target.
    auto digest = crypto::sha1_file_hex(placed->path());
    if (!digest || *digest != text::ascii_lower(sha1)) {
        log::debug(kTarget, "Removing the cached {}: its contents are not the ones stored",
                   fs::path_for_error(cached));
        // The damaged entry has to go: store_file leaves an existing entry as it is, so a fresh
        // download could not take its place otherwise.
        static_cast<void>(fs::remove_file(cached));
        return false;
    }
    if (Status committed = placed->commit(); !committed) {
        log::debug(kTarget, "Cannot place the cached {} at {}: {}", fs::path_for_error(cached),
                   fs::path_for_error(target), committed.error().message);
        return false;
    }
    touch(cached);
    log::debug(kTarget, "{} {} from the cache instead of downloading it",
               *linked ? "Linked" : "Copied", fs::path_for_error(target));
    return true;
}

// The caller vouches that `sha1` belongs to `source`; nothing is hashed here, and a wrong pairing
// shows up only when place_file checks the digest.
void Cache::store_file(const stdfs::path& source, std::string_view sha1) {
    const std::string digest = text::ascii_lower(sha1);
    if (!is_sha1(digest))
        return;
    const stdfs::path cached = file_path(digest);
    // The name is the digest of the contents, so an existing entry needs no rewriting. It only
    // counts as used again, and wrote_ stays unchanged.
    if (auto found = fs::status(cached); found && found->type == fs::FileType::Regular) {
        touch(cached);
        return;
    }
    std::error_code ec;
    stdfs::create_directories(cached.parent_path(), ec);
    auto stored = fs::TempFile::create(cached, next_serial());
    if (stored) {
        if (auto linked = stored->take_contents_of(source); linked) {
            if (Status committed = stored->commit(); committed) {
                wrote_ = true;
                return;
            }
        }
    }
    log::debug(kTarget, "Cannot keep {} in the cache", fs::path_for_error(source));
}

// A run that added nothing skips the scan, since it did not make the cache grow.
void Cache::remove_unused_if_written(std::chrono::hours limit) const {
    if (!wrote_)
        return;
    // Must be the clock of file_time_type, or the subtraction from last_write_time below would not
    // be possible.
    const auto now = stdfs::file_time_type::clock::now();
    for (std::string_view kind : {kDocuments, kFiles}) {
        std::error_code ec;
        for (stdfs::directory_iterator it(directory_ / kind, ec), end; !ec && it != end;
             it.increment(ec)) {
            // Separate from `ec`, which the loop condition tests: trouble with one entry skips
            // that entry instead of ending the scan.
            std::error_code entry_ec;
            if (!it->is_regular_file(entry_ec))
                continue;
            auto modified = it->last_write_time(entry_ec);
            if (entry_ec)
                continue;
            bool temporary = it->path().extension() == ".part";
            // With a limit of 720 hours, an entry last used 721 hours ago is removed and one at
            // exactly 720 stays. A .part file goes once it is older than 24 hours, whatever the
            // limit.
            if (now - modified > (temporary ? kTemporaryLimit : limit)) {
                log::debug(
                    kTarget, "Removing {}: not used for {}", fs::path_for_error(it->path()),
                    describe_age(std::chrono::duration_cast<std::chrono::seconds>(now - modified)));
                static_cast<void>(fs::remove_file(it->path()));
            }
        }
    }
}

CacheInfo cache_info(const stdfs::path& directory) {
    CacheInfo info;
    info.documents = usage_of(directory / kDocuments);
    info.files = usage_of(directory / kFiles);
    // The two subdirectories are already counted above, so the rest of the installer's own entries
    // makes up other_bytes.
    for (std::string_view name : kOwnEntries) {
        if (name != kDocuments && name != kFiles)
            info.other_bytes += bytes_under(directory / name);
    }
    return info;
}

// Stops at the first entry that cannot be removed and returns its error; entries later in the list
// then remain.
Status clean_cache(const stdfs::path& directory) {
    for (std::string_view name : kOwnEntries) {
        if (Status removed = fs::remove_tree(directory / name); !removed)
            return removed;
    }
    return {};
}

// Names the largest unit that fits and rounds down: 7300 seconds give 7300 / 3600 = 2, so "2
// hours", and 90 seconds give "1 minute". A negative age, as from a file dated in the future,
// becomes "0 seconds".
std::string describe_age(std::chrono::seconds age) {
    struct Unit {
        const char* name;
        std::int64_t seconds;
    };
    // The order from largest to smallest matters, because the loop returns at the first unit that
    // fits.
    static constexpr Unit kUnits[] = {{"day", 86400}, {"hour", 3600}, {"minute", 60}};
    std::int64_t total = std::max<std::int64_t>(0, age.count());
    for (const Unit& unit : kUnits) {
        if (total >= unit.seconds) {
            std::int64_t count = total / unit.seconds;
            return fmt::format("{} {}{}", count, unit.name, count == 1 ? "" : "s");
        }
    }
    return fmt::format("{} second{}", total, total == 1 ? "" : "s");
}

}  // namespace tamsel::net
