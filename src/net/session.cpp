#include "net/session.h"

#include <optional>

#include "platform/log.h"

namespace tamsel::net {
namespace {

constexpr std::string_view kTarget = "tamsel_installer::net";

}  // namespace

struct Session::Entry {
    // What the cache is to learn from the transfer, once a fetch has the outcome.
    enum class CacheUpdate { none, store, confirmed, used };

    std::string url;
    std::shared_ptr<ArrivingBody> arriving;  // when the body is read while it arrives
    bool arriving_claimed = false;
    MemorySink memory{MAX_DOCUMENT_BYTES};
    std::optional<CachedDocument> cached;
    TransferResponse response;
    CacheUpdate cache_update = CacheUpdate::none;
    TransferId id = 0;
    std::optional<Result<Body>> outcome;  // empty while the transfer is going
};

Session::Session(Settings settings, Transport& transport)
    : settings_(std::move(settings)), transport_(transport) {
    if (settings_.cache_directory)
        cache_.emplace(*settings_.cache_directory);
}

Session::~Session() {
    std::vector<TransferId> going;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [url, entry] : entries_) {
            if (!entry->outcome)
                going.push_back(entry->id);
        }
    }
    // Cancelled transfers come back at once, so waiting for them takes no time.
    for (TransferId id : going)
        transport_.cancel(id);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return going_ == 0; });
    lock.unlock();
    if (cache_)
        cache_->remove_unused_if_written();
}

std::shared_ptr<Session::Entry> Session::entry(const std::string& url, bool arriving) {
    auto made = std::make_shared<Entry>();
    {
        std::lock_guard lock(mutex_);
        auto [found, inserted] = entries_.try_emplace(url, made);
        if (!inserted)
            return found->second;
        ++going_;
    }
    made->url = url;
    if (cache_)
        made->cached = cache_->document(url);
    if (settings_.offline) {
        Result<Body> body = std::unexpected(offline_error(url));
        if (made->cached) {
            body = made->cached->body;
            made->cache_update = Entry::CacheUpdate::used;
        }
        std::lock_guard lock(mutex_);
        made->outcome = std::move(body);
        --going_;
        return made;
    }
    // A cached body comes whole (a "not modified" answer has none): nothing to follow.
    if (arriving && !made->cached)
        made->arriving = std::make_shared<ArrivingBody>(MAX_DOCUMENT_BYTES);
    BodySink* sink = made->arriving ? static_cast<BodySink*>(made->arriving.get()) : &made->memory;
    // Outside the lock: the outcome may arrive at once, on this thread.
    TransferId id =
        transport_.start({.url = url,
                          .sink = sink,
                          .body_limit = MAX_DOCUMENT_BYTES,
                          .compressed = true,
                          .conditional = made->cached ? made->cached->validators : Validators{},
                          .response = &made->response},
                         [this, made](Status outcome) { finished(*made, std::move(outcome)); });
    std::lock_guard lock(mutex_);
    made->id = id;
    return made;
}

ArrivingBody* Session::claim_arriving(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (!entry.arriving || entry.arriving_claimed)
        return nullptr;
    entry.arriving_claimed = true;
    return entry.arriving.get();
}

void Session::finished(Entry& entry, Status outcome) {
    using CacheUpdate = Entry::CacheUpdate;
    Result<Body> body = std::unexpected(InstallerError{});
    if (!outcome) {
        // A service that answered (4xx) is believed; one that could not be reached is not.
        if (entry.cached && !entry.response.unreachable.empty()) {
            auto age = std::chrono::duration_cast<std::chrono::seconds>(SystemClock::now() -
                                                                        entry.cached->fetched);
            log::warn(kTarget, "Metadata unreachable ({}: {}); using the copy cached {} ago",
                      entry.response.unreachable, redact_credentials(entry.url), describe_age(age));
            body = entry.cached->body;
            entry.cache_update = CacheUpdate::used;
        } else {
            body = std::unexpected(std::move(outcome.error()));
        }
    } else if (entry.response.not_modified && entry.cached) {
        log::debug(kTarget, "{} is not modified; using the cached copy",
                   redact_credentials(entry.url));
        body = entry.cached->body;
        entry.cache_update = CacheUpdate::confirmed;
    } else if (entry.arriving) {
        body = entry.arriving->take();
        entry.cache_update = CacheUpdate::store;
    } else {
        body = std::make_shared<const std::string>(entry.memory.take());
        entry.cache_update = CacheUpdate::store;
    }
    if (!cache_)
        entry.cache_update = CacheUpdate::none;
    if (entry.arriving)
        entry.arriving->end();
    // Notified under the lock: once the last one is back, the session may be destroyed.
    std::lock_guard lock(mutex_);
    entry.outcome = std::move(body);
    --going_;
    changed_.notify_all();
}

Result<Body> Session::wait(Entry& entry) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entry.outcome.has_value(); });
    return *entry.outcome;
}

void Session::update_cache(Entry& entry) {
    using CacheUpdate = Entry::CacheUpdate;
    CacheUpdate update = CacheUpdate::none;
    Body body;
    {
        std::lock_guard lock(mutex_);
        update = std::exchange(entry.cache_update, CacheUpdate::none);
        if (update != CacheUpdate::none && *entry.outcome)
            body = **entry.outcome;
    }
    if (!body)
        return;
    // On the fetching thread, not the transport's: writing an entry takes a while.
    switch (update) {
        case CacheUpdate::store:
            cache_->store_document(entry.url, *body, entry.response.validators);
            break;
        case CacheUpdate::confirmed: {
            // Kept again as fetched now, under the validators the answer gave, if any.
            Validators validators = entry.cached->validators;
            if (!entry.response.validators.empty())
                validators = entry.response.validators;
            cache_->store_document(entry.url, *body, validators);
            break;
        }
        case CacheUpdate::used:
            cache_->used_document(entry.url);
            break;
        case CacheUpdate::none:
            break;
    }
}

LocalFiles Session::local_files() {
    return {cache_ ? &*cache_ : nullptr, settings_.offline};
}

Status Session::download_all(std::span<const FileRequest> files, const OnFileDone& on_done,
                             const Progress& progress) {
    if (files.empty())
        return {};
    return Downloads(transport_, files, local_files()).wait(on_done, progress);
}

std::unique_ptr<Downloads> Session::start_downloads(std::span<const FileRequest> files) {
    return std::make_unique<Downloads>(transport_, files, local_files());
}

}  // namespace tamsel::net
