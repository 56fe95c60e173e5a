#include "net/session.h"

#include <optional>

namespace tamsel::net {

struct Session::Entry {
    std::string url;
    std::shared_ptr<ArrivingBody> arriving;  // when the body is read while it arrives
    bool arriving_claimed = false;
    MemorySink memory{MAX_DOCUMENT_BYTES};
    TransferId id = 0;
    std::optional<Result<Body>> outcome;  // empty while the transfer is going
};

Session::Session(Settings settings, Transport& transport)
    : settings_(std::move(settings)), transport_(transport) {}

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
    if (arriving)
        made->arriving = std::make_shared<ArrivingBody>(MAX_DOCUMENT_BYTES);
    BodySink* sink = made->arriving ? static_cast<BodySink*>(made->arriving.get()) : &made->memory;
    // Outside the lock: the outcome may arrive at once, on this thread.
    TransferId id = transport_.start(
        {.url = url, .sink = sink, .body_limit = MAX_DOCUMENT_BYTES, .compressed = true},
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
    Result<Body> body = std::unexpected(InstallerError{});
    if (!outcome) {
        body = std::unexpected(std::move(outcome.error()));
    } else if (entry.arriving) {
        body = entry.arriving->take();
    } else {
        body = std::make_shared<const std::string>(entry.memory.take());
    }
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

Status Session::download_all(std::span<const FileRequest> files, const OnFileDone& on_done,
                             const Progress& progress) {
    if (files.empty())
        return {};
    return Downloads(transport_, files).wait(on_done, progress);
}

std::unique_ptr<Downloads> Session::start_downloads(std::span<const FileRequest> files) {
    return std::make_unique<Downloads>(transport_, files);
}

}  // namespace tamsel::net
