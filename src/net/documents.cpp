#include "net/documents.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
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
    std::vector<std::thread> threads;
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

void finish(Store& s, Entry& entry, Result<Body> outcome) {
    std::lock_guard lock(s.mutex);
    entry.outcome = std::move(outcome);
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
    std::vector<std::thread> threads;
    std::unique_ptr<TransferGroup> prefetches;
    std::vector<TransferGroup> inherited;
    {
        std::lock_guard lock(s.mutex);
        if (--s.depth > 0)
            return;
        threads.swap(s.threads);
        prefetches = std::move(s.prefetches);
        inherited.swap(s.inherited);
    }
    // Cancelled transfers come back at once, so joining takes no time.
    prefetches->cancel();
    for (const TransferGroup& group : inherited)
        group.cancel();
    for (std::thread& thread : threads)
        thread.join();
    std::lock_guard lock(s.mutex);
    s.entries.clear();
}

void prefetch(const std::string& url) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    if (s.depth == 0 || s.entries.contains(url))
        return;
    auto entry = std::make_shared<Entry>();
    // A thread whose transfers are cancelled together (the overlapped fetches of dispatch)
    // must see its prefetches cancelled with them.
    std::optional<TransferGroup> group = TransferGroup::of_this_thread();
    if (group)
        s.inherited.push_back(*group);
    else
        group = *s.prefetches;
    try {
        s.threads.emplace_back([&s, entry, group = *group, url] {
            group.join_this_thread();
            finish(s, *entry, fetched(url));
        });
    } catch (const std::system_error&) {
        return;  // no thread to be had: the URL is fetched when it is needed
    }
    s.entries.emplace(url, std::move(entry));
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
    finish(s, *entry, outcome);
    return outcome;
}

Result<json::Value> fetch_document_value(const std::string& url) {
    auto body = fetch_document(url);
    if (!body)
        return std::unexpected(body.error());
    return parse_body(url, **body);
}

}  // namespace tamsel::net
