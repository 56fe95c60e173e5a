#include "net/curl_transport.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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
    Limits limits;
    CertificateStore certificates;
    CURLM* multi = nullptr;
    std::atomic<TransferId> next_id{1};

    std::mutex mutex;  // guards what the callers hand over
    std::vector<std::unique_ptr<Transfer>> to_add;
    std::vector<TransferId> to_cancel;
    bool stopping = false;

    // The worker thread's own: every transfer it holds, running or waiting for its retry.
    std::unordered_map<TransferId, std::unique_ptr<Transfer>> active;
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
        OnFinished on_finished = std::move(t->on_finished);
        t.reset();  // the easy handle goes before the sink it wrote to may
        on_finished(std::move(outcome));
    }

    void start(Transfer& t) {
        t.phase = Phase::running;
        t.last_activity = Clock::now();
        CURLMcode code = curl_multi_add_handle(multi, t.easy);
        if (code != CURLM_OK) {
            t.attempt.result = CURLE_FAILED_INIT;
            std::snprintf(t.error_buffer, sizeof t.error_buffer, "%s", curl_multi_strerror(code));
            finish(t.id);
        }
    }

    // The attempt of an active transfer ended: it waits for a retry, or is handed back.
    void finish(TransferId id) {
        auto found = active.find(id);
        Transfer& t = *found->second;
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
            return;
        }
        std::unique_ptr<Transfer> owned = std::move(found->second);
        active.erase(found);
        Status status = curl::outcome(*owned);
        deliver(std::move(owned), std::move(status));
    }

    void cancel(TransferId id) {
        auto found = active.find(id);
        if (found == active.end())
            return;  // finished already
        std::unique_ptr<Transfer> owned = std::move(found->second);
        active.erase(found);
        if (owned->phase == Phase::running)
            curl_multi_remove_handle(multi, owned->easy);
        std::string url = owned->request.url;
        deliver(std::move(owned), std::unexpected(cancelled_error(url)));
    }

    // Takes what the callers handed over; false once the transport is being destroyed.
    bool take_requests() {
        std::vector<std::unique_ptr<Transfer>> add;
        std::vector<TransferId> cancels;
        bool stop = false;
        {
            std::lock_guard lock(mutex);
            add.swap(to_add);
            cancels.swap(to_cancel);
            stop = stopping;
        }
        for (auto& t : add) {
            Transfer& added = *t;
            active.emplace(added.id, std::move(t));
            start(added);
        }
        for (TransferId id : cancels)
            cancel(id);
        if (stop) {
            std::vector<TransferId> left;
            for (const auto& [id, t] : active)
                left.push_back(id);
            for (TransferId id : left)
                cancel(id);
        }
        return !stop;
    }

    void run() {
        while (take_requests()) {
            auto now = Clock::now();
            std::vector<TransferId> due;
            for (const auto& [id, t] : active) {
                if (t->phase == Phase::waiting_for_retry && t->retry_at <= now)
                    due.push_back(id);
            }
            for (TransferId id : due)
                start(*active.at(id));

            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                Transfer* t = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
                t->attempt.result = message->data.result;
                curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->attempt.status);
                curl_multi_remove_handle(multi, t->easy);
                finish(t->id);
            }
            end_stalled();
            poll();
        }
    }

    // A transfer that received nothing for its stall limit ends as timed out.
    void end_stalled() {
        auto now = Clock::now();
        std::vector<TransferId> stalled;
        for (const auto& [id, t] : active) {
            if (t->phase != Phase::running)
                continue;
            // Until its request is sent a transfer waits for a connection, which the connect
            // limit watches (or for a free slot, which is no stall).
            curl_off_t sent_after = 0;
            curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &sent_after);
            if (sent_after == 0) {
                t->last_activity = now;
                continue;
            }
            if (now - t->last_activity >= std::chrono::seconds(limits.stall_seconds))
                stalled.push_back(id);
        }
        for (TransferId id : stalled) {
            Transfer& t = *active.at(id);
            curl_multi_remove_handle(multi, t.easy);
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.attempt.status);
            t.attempt.result = CURLE_OPERATION_TIMEDOUT;
            t.attempt.stalled = true;
            finish(id);
        }
    }

    // Wakes up at least every second for the stall check, and for the next retry.
    void poll() {
        auto timeout = std::chrono::milliseconds(1000);
        auto now = Clock::now();
        for (const auto& [id, t] : active) {
            if (t->phase != Phase::waiting_for_retry)
                continue;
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
    if (!curl::set_up(*t, worker_->certificates)) {
        std::string url = t->request.url;
        Worker::deliver(std::move(t), std::unexpected(builder_error(url)));
        return id;
    }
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

}  // namespace tamsel::net
