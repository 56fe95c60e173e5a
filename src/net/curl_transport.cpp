#include "net/curl_transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/certificates.h"
#include "net/curl_transfer.h"
#include "net/transfer_errors.h"
#include "platform/log.h"

namespace tamsel::net {
namespace {

constexpr std::string_view kTarget = "tamsel_installer::net";

using curl::Clock;
using curl::Phase;
using curl::Transfer;

}  // namespace

struct CurlTransport::Worker {
    // Transfers in libcurl at once; the others wait their turn in order. libcurl walks its
    // transfers at every wake-up, so thousands at once would cost time with the square of
    // their number. The per-host connection limit stays above this.
    static constexpr std::size_t kMaxRunning = 48;

    Limits limits;
    CertificateStore certificates;
    CURLM* multi = nullptr;
    std::atomic<TransferId> next_id{1};

    std::mutex mutex;  // guards what the callers hand over
    std::vector<std::unique_ptr<Transfer>> to_add;
    std::vector<TransferId> to_cancel;
    bool all_cancelled = false;
    bool stopping = false;

    // The worker thread's own: every transfer it holds, and which of them are in libcurl,
    // wait for a slot (in order; an id no longer held was cancelled) or for their retry.
    std::unordered_map<TransferId, std::unique_ptr<Transfer>> held;
    std::vector<Transfer*> running;
    std::deque<TransferId> queued;
    std::vector<Transfer*> waiting;
    std::thread thread;  // last: started once everything it uses exists

    explicit Worker(const Settings& settings)
        : limits(settings.limits), certificates(settings.certificates) {
        // libcurl 7.84 and later initialise thread-safely.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi = curl_multi_init();
        if (!multi) {
            std::fputs("internal error: cannot create the HTTP client\n", stderr);
            std::abort();
        }
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 64L);
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 64L);
        thread = std::thread([this] { run(); });
    }

    ~Worker() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        curl_multi_wakeup(multi);
        thread.join();
        curl_multi_cleanup(multi);
    }

    void wake() { curl_multi_wakeup(multi); }

    // Hands the transfer back; its owner may free what it gave at once.
    static void deliver(std::unique_ptr<Transfer> t, Status outcome) {
        t->phase = Phase::finished;
        if (t->request.response)
            *t->request.response = curl::response_of(*t);
        OnFinished on_finished = std::move(t->on_finished);
        t.reset();  // the easy handle goes before the sink it wrote to may
        on_finished(std::move(outcome));
    }

    // Takes the transfer out of every list and hands it back.
    void hand_back(TransferId id, Status outcome) {
        auto found = held.find(id);
        if (found == held.end())
            return;  // finished already
        std::unique_ptr<Transfer> owned = std::move(found->second);
        held.erase(found);
        if (owned->phase == Phase::running) {
            curl_multi_remove_handle(multi, owned->easy);
            std::erase(running, owned.get());
        } else if (owned->phase == Phase::waiting_for_retry) {
            std::erase(waiting, owned.get());
        }
        deliver(std::move(owned), std::move(outcome));
    }

    // Puts the transfer into libcurl, its handle made now: a queued one costs no buffers.
    void start(Transfer& t) {
        if (!t.easy && !curl::set_up(t, certificates)) {
            hand_back(t.id, std::unexpected(builder_error(t.request.url)));
            return;
        }
        t.started_at = t.last_activity = Clock::now();
        CURLMcode code = curl_multi_add_handle(multi, t.easy);
        if (code != CURLM_OK) {
            t.attempt.result = CURLE_FAILED_INIT;
            std::snprintf(t.error_buffer, sizeof t.error_buffer, "%s", curl_multi_strerror(code));
            t.phase = Phase::queued;
            end_attempt(t);
            return;
        }
        t.phase = Phase::running;
        running.push_back(&t);
    }

    // Fills the free slots from the queue.
    void start_queued() {
        while (running.size() < kMaxRunning && !queued.empty()) {
            TransferId id = queued.front();
            queued.pop_front();
            if (auto found = held.find(id); found != held.end())
                start(*found->second);
        }
    }

    // The attempt of a transfer ended (it is out of libcurl): it waits for a retry, or is
    // handed back.
    void end_attempt(Transfer& t) {
        if (t.phase == Phase::running) {
            curl_multi_remove_handle(multi, t.easy);
            std::erase(running, &t);
            t.phase = Phase::queued;
        }
        if (t.retries_made < limits.retries && curl::retryable(t)) {
            long delay = std::min<long>(60, 1L << std::min(t.retries_made, 6));
            if (t.attempt.retry_after && *t.attempt.retry_after <= 60)
                delay = *t.attempt.retry_after;
            ++t.retries_made;
            log::warn(kTarget, "Retrying {} in {} s (attempt {} of {}): {}",
                      redact_credentials(t.request.url), delay, t.retries_made + 1,
                      limits.retries + 1, curl::failure_cause(t));
            curl::reset_attempt(t);
            t.phase = Phase::waiting_for_retry;
            t.retry_at = Clock::now() + std::chrono::seconds(delay);
            waiting.push_back(&t);
            return;
        }
        hand_back(t.id, curl::outcome(t));
    }

    // Takes what the callers handed over; false once the transport is being destroyed.
    bool take_requests() {
        std::vector<std::unique_ptr<Transfer>> add;
        std::vector<TransferId> cancels;
        bool stop = false;
        bool cancel_everything = false;
        {
            std::lock_guard lock(mutex);
            add.swap(to_add);
            cancels.swap(to_cancel);
            stop = stopping;
            cancel_everything = stopping || all_cancelled;
        }
        for (auto& t : add) {
            queued.push_back(t->id);
            held.emplace(t->id, std::move(t));
        }
        for (TransferId id : cancels) {
            if (auto found = held.find(id); found != held.end())
                hand_back(id, std::unexpected(cancelled_error(found->second->request.url)));
        }
        if (cancel_everything) {
            std::vector<TransferId> left;
            for (const auto& [id, t] : held)
                left.push_back(id);
            for (TransferId id : left)
                hand_back(id, std::unexpected(cancelled_error(held.at(id)->request.url)));
        }
        return !stop;
    }

    void run() {
        while (take_requests()) {
            auto now = Clock::now();
            for (std::size_t i = 0; i < waiting.size();) {
                Transfer* t = waiting[i];
                if (t->retry_at > now) {
                    ++i;
                    continue;
                }
                waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
                t->phase = Phase::queued;
                queued.push_front(t->id);
            }
            start_queued();

            int still_running = 0;
            curl_multi_perform(multi, &still_running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                Transfer* t = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
                t->attempt.result = message->data.result;
                curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->attempt.status);
                end_attempt(*t);
            }
            end_too_slow();
            start_queued();
            poll();
        }
    }

    // A transfer too slow for the limits ends as timed out.
    void end_too_slow() {
        auto now = Clock::now();
        std::vector<Transfer*> slow;
        std::set<std::string_view> unconnected;  // origins whose connection did not come in time
        for (Transfer* t : running) {
            std::string cause = curl::too_slow(*t, now);
            if (!cause.empty()) {
                if (curl::waiting_for_connection(*t))
                    unconnected.insert(curl::origin_of(t->request.url));
                t->attempt.stalled = std::move(cause);
                slow.push_back(t);
            }
        }
        // The others waiting for a connection to such an origin wait for the same one, which
        // libcurl would replace for each of them once the first gives up: they end with it.
        for (Transfer* t : running) {
            if (t->attempt.stalled.empty() &&
                unconnected.contains(curl::origin_of(t->request.url)) &&
                curl::waiting_for_connection(*t)) {
                t->attempt.stalled =
                    fmt::format("no connection established within {} s", t->limits.connect_seconds);
                slow.push_back(t);
            }
        }
        for (Transfer* t : slow) {
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->attempt.status);
            t->attempt.result = CURLE_OPERATION_TIMEDOUT;
            end_attempt(*t);
        }
    }

    // Wakes up at least every second for the limits on slow peers, and for the next retry.
    void poll() {
        auto timeout = std::chrono::milliseconds(1000);
        auto now = Clock::now();
        for (const Transfer* t : waiting) {
            auto until = std::chrono::duration_cast<std::chrono::milliseconds>(t->retry_at - now);
            timeout = std::clamp(until, std::chrono::milliseconds(0), timeout);
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(timeout.count()), nullptr);
    }
};

CurlTransport::CurlTransport(const Settings& settings)
    : worker_(std::make_unique<Worker>(settings)) {}

CurlTransport::~CurlTransport() = default;

TransferId CurlTransport::start(TransferRequest request, OnFinished on_finished) {
    auto t = std::make_unique<Transfer>();
    t->id = worker_->next_id++;
    t->request = std::move(request);
    t->on_finished = std::move(on_finished);
    t->limits = worker_->limits;
    TransferId id = t->id;
    {
        std::lock_guard lock(worker_->mutex);
        worker_->to_add.push_back(std::move(t));
    }
    worker_->wake();
    return id;
}

void CurlTransport::cancel(TransferId id) {
    {
        std::lock_guard lock(worker_->mutex);
        worker_->to_cancel.push_back(id);
    }
    worker_->wake();
}

void CurlTransport::cancel_all() {
    {
        std::lock_guard lock(worker_->mutex);
        worker_->all_cancelled = true;
    }
    worker_->wake();
}

}  // namespace tamsel::net
