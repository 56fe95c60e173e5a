#pragma once
// One run's context for everything that crosses the network: the settings (read once), the
// transport, and the documents of the run. The command layer builds one per run and passes it
// down; nothing in net/ is process-wide.
//
// Documents: every URL is fetched at most once per session. A fetch can be started as soon as
// its description is known (prefetch) and a later fetch of it waits for that transfer.
// Bodies and failures are kept until the session ends; then the prefetches still going are
// cancelled and waited for. Downloads of files (libraries, the server jar) are not documents:
// their bodies go to disk and are not kept.
//
// With a cache (settings), a document the cache holds is asked for conditionally and a
// "not modified" answer uses the cached body; when the service cannot be reached (no
// connection, a reset, a time-out, TLS, a 5xx status) the cached body is used with a warning.
// Offline, documents come from the cache only and no transfer starts.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "errors.h"
#include "net/cache.h"
#include "net/documents.h"
#include "net/downloads.h"
#include "net/settings.h"
#include "net/sinks.h"
#include "net/transport.h"

namespace tamsel::net {

class Session {
  public:
    Session(Settings settings, Transport& transport);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const Settings& settings() const { return settings_; }
    const Endpoints& endpoints() const { return settings_.endpoints; }

    // Starts fetching the document unless this session already fetched or started it. Its
    // failure is seen by the fetch that needs it.
    template <class T>
    void prefetch(const DocumentSpec<T>& spec) {
        entry(spec.url, reads_arriving(spec));
    }

    // The document: this session's one transfer of it (started now, or waited for), decoded.
    template <class T>
    Result<T> fetch(const DocumentSpec<T>& spec);

    // Downloads the files side by side (downloads.h) and waits for them.
    Status download_all(std::span<const FileRequest> files, const OnFileDone& on_done,
                        const Progress& progress = {});
    // Starts downloading the files now, for a wait() later.
    std::unique_ptr<Downloads> start_downloads(std::span<const FileRequest> files);

  private:
    struct Entry;

    template <class T>
    static bool reads_arriving(const DocumentSpec<T>& spec) {
        return spec.fast != nullptr && spec.fast->arriving != nullptr;
    }
    // The entry of `url`, its transfer started when this is its first use.
    std::shared_ptr<Entry> entry(const std::string& url, bool arriving);
    // The arriving body of the entry for the first fetch that reads it; else null.
    ArrivingBody* claim_arriving(Entry& entry);
    Result<Body> wait(Entry& entry);
    void finished(Entry& entry, Status outcome);
    // Brings the cache up to date with what the entry's transfer gave, once.
    void update_cache(Entry& entry);
    LocalFiles local_files();

    Settings settings_;
    Transport& transport_;
    std::optional<Cache> cache_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
    std::size_t going_ = 0;
};

template <class T>
Result<T> Session::fetch(const DocumentSpec<T>& spec) {
    std::shared_ptr<Entry> found = entry(spec.url, reads_arriving(spec));
    // Read while it arrives when this fetch is the first to read it; a body that then turns
    // out not to be the whole text (a retry) is read once it is there.
    ArrivingBody* arriving = reads_arriving(spec) ? claim_arriving(*found) : nullptr;
    std::optional<T> early;
    if (arriving)
        early = spec.fast->arriving(*arriving);
    auto body = wait(*found);
    if (!body)
        return fail(body);
    Result<T> decoded = [&]() -> Result<T> {
        // The fast reader's verdict on the very bytes it followed stands: what it refused goes
        // to the decoder, which names the fault.
        if (arriving && arriving->streamed_whole()) {
            if (early)
                return std::move(*early);
        } else if (spec.fast) {
            if (auto read = spec.fast->whole(**body))
                return std::move(*read);
        }
        return spec.decode(spec.url, **body);
    }();
    // Only a body that decodes is kept: a broken answer never replaces a good copy.
    if (decoded)
        update_cache(*found);
    return decoded;
}

}  // namespace tamsel::net
