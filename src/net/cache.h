#pragma once
// The user's cache, kept between runs in one directory: documents with the validators of the
// response that gave them ("documents/"), and files known by their SHA-1 ("files/<sha1>"),
// shared by every installation. What is read from it is checked first (a document against the
// digest stored with it, a file against its name) and an entry that does not check out is
// ignored, never trusted. Entries are written beside and renamed, so that runs sharing the
// cache never see half an entry. A failure to read or write the cache costs only the bytes:
// it goes to the debug log and the run goes on as without a cache.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "errors.h"
#include "net/documents.h"
#include "net/transport.h"

namespace tamsel::net {

// Entries not used for this long are removed at the end of a run that wrote to the cache.
inline constexpr std::chrono::hours kCacheUnusedLimit{24 * 60};

using SystemClock = std::chrono::system_clock;

struct CachedDocument {
    Body body;
    Validators validators;
    SystemClock::time_point fetched;  // when the service last gave it or confirmed it
};

class Cache {
  public:
    explicit Cache(std::filesystem::path directory);

    // The cached body of `url`, when there is one and it checks out.
    std::optional<CachedDocument> document(const std::string& url) const;
    // Keeps `body` as the copy of `url`, fetched now.
    void store_document(const std::string& url, std::string_view body,
                        const Validators& validators);
    // Counts a use of the entry of `url` (against kCacheUnusedLimit).
    void used_document(const std::string& url) const;

    // Whether a file of this digest and size is cached (not yet checked against the digest).
    bool holds_file(std::string_view sha1, std::uint64_t size) const;
    // Puts the cached file of this digest and size at `target` (beside and renamed, a hard link
    // where the file system allows), checked against the digest first. False when the cache has
    // no such file; a cached file that does not match is removed.
    bool place_file(std::string_view sha1, std::uint64_t size,
                    const std::filesystem::path& target) const;
    // Keeps the file at `source`, whose digest was just checked, as the file of `sha1`.
    void store_file(const std::filesystem::path& source, std::string_view sha1);

    // Removes the entries not used for `limit` when this run wrote to the cache.
    void remove_unused_if_written(std::chrono::hours limit = kCacheUnusedLimit) const;

  private:
    std::filesystem::path document_path(const std::string& url) const;
    std::filesystem::path file_path(std::string_view sha1) const;

    std::filesystem::path directory_;
    std::atomic<bool> wrote_{false};
};

struct CacheUsage {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
};

struct CacheInfo {
    CacheUsage documents;
    CacheUsage files;
    std::uint64_t other_bytes = 0;  // what else the directory holds of ours

    std::uint64_t entries() const { return documents.entries + files.entries; }
    std::uint64_t bytes() const { return documents.bytes + files.bytes + other_bytes; }
};

// What the cache in `directory` holds; nothing when it does not exist.
CacheInfo cache_info(const std::filesystem::path& directory);
// Removes every entry of the cache in `directory` and what else the installer keeps there; the
// directory itself and anything not ours in it stay.
Status clean_cache(const std::filesystem::path& directory);

// "42 seconds", "1 minute", "3 hours", "2 days": the largest whole unit.
std::string describe_age(std::chrono::seconds age);

}  // namespace tamsel::net
