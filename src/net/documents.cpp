#include "net/documents.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamsel::net {
namespace {

struct Entry {
    std::optional<Result<Body>> outcome;  // empty while the transfer is going
};

// Part of the shared client: like it, one per process.
struct Store {
    std::mutex mutex;
    std::condition_variable finished;
    int depth = 0;
    std::unique_ptr<TransferGroup> prefetches;  // of the open run
    std::unordered_map<std::string, std::shared_ptr<Entry>> entries;
    std::size_t prefetches_going = 0;
    // The groups of the threads that asked for prefetches, where they had one.
    std::vector<TransferGroup> inherited;
};

Store& store() {
    // Never destroyed, like the client: nothing may touch a destroyed store at exit.
    static Store* instance = new Store();
    return *instance;
}

Result<Body> fetched(const std::string& url) {
    auto body = get(url);
    if (!body)
        return std::unexpected(body.error());
    return std::make_shared<const std::string>(std::move(*body));
}

// Keeps the outcome of an entry's transfer and wakes those waiting for it (or for the run's
// prefetches to come back).
void finish(Store& s, Entry& entry, Result<Body> outcome, bool prefetched) {
    std::lock_guard lock(s.mutex);
    entry.outcome = std::move(outcome);
    if (prefetched)
        --s.prefetches_going;
    s.finished.notify_all();
}

}  // namespace

DocumentRun::DocumentRun() {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    if (s.depth++ == 0)
        s.prefetches = std::make_unique<TransferGroup>();
}

DocumentRun::~DocumentRun() {
    Store& s = store();
    std::unique_ptr<TransferGroup> prefetches;
    std::vector<TransferGroup> inherited;
    {
        std::lock_guard lock(s.mutex);
        if (--s.depth > 0)
            return;
        prefetches = std::move(s.prefetches);
        inherited.swap(s.inherited);
    }
    // Cancelled transfers come back at once, so waiting for them takes no time.
    prefetches->cancel();
    for (const TransferGroup& group : inherited)
        group.cancel();
    std::unique_lock lock(s.mutex);
    s.finished.wait(lock, [&] { return s.prefetches_going == 0; });
    s.entries.clear();
}

bool prefetch(const std::string& url, std::shared_ptr<ArrivingBody> arriving) {
    Store& s = store();
    auto entry = std::make_shared<Entry>();
    std::optional<TransferGroup> group;
    {
        std::lock_guard lock(s.mutex);
        if (s.depth == 0 || s.entries.contains(url))
            return false;
        // A thread whose transfers are cancelled together must see its prefetches cancelled
        // with them.
        group = TransferGroup::of_this_thread();
        if (group)
            s.inherited.push_back(*group);
        else
            group = *s.prefetches;
        s.entries.emplace(url, entry);
        ++s.prefetches_going;
    }
    // Outside the lock: the outcome may arrive at once, on this thread.
    get_async(
        url, *group, [&s, entry](Result<Body> body) { finish(s, *entry, std::move(body), true); },
        std::move(arriving));
    return true;
}

Result<Body> fetch_document(const std::string& url) {
    Store& s = store();
    std::shared_ptr<Entry> entry;
    {
        std::unique_lock lock(s.mutex);
        if (s.depth == 0)
            return fetched(url);
        auto found = s.entries.find(url);
        if (found != s.entries.end()) {
            entry = found->second;
            s.finished.wait(lock, [&] { return entry->outcome.has_value(); });
            return *entry->outcome;
        }
        entry = std::make_shared<Entry>();
        s.entries.emplace(url, entry);
    }
    Result<Body> outcome = fetched(url);
    finish(s, *entry, outcome, false);
    return outcome;
}

Result<json::Value> fetch_document_value(const std::string& url) {
    auto body = fetch_document(url);
    if (!body)
        return std::unexpected(body.error());
    return parse_body(url, **body);
}

}  // namespace tamsel::net
