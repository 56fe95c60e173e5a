/*
 * Plays the network from a table of answers keyed by URL. `start` only records a request and
 * queues it; one worker thread takes queued transfers whose URL is not held, writes the answer
 * into the request's sink and then reports the outcome. The mutex guards the table, the held URLs
 * and the queue, and is released before any callback runs. Whoever removes a transfer from the
 * queue, the worker or `cancel`, is the one that finishes it, so each callback is called once.
 */
#include "support/fake_transport.h"

#include <algorithm>

#include "net/transfer_errors.h"

namespace tamsel::testing {

FakeTransport::FakeTransport() : thread_([this] { run(); }) {}

FakeTransport::~FakeTransport() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // With nothing held, every queued transfer becomes deliverable. The worker answers them
        // all before it returns, so the join below also waits for their callbacks.
        held_.clear();
    }
    changed_.notify_all();
    thread_.join();
}

void FakeTransport::serve(const std::string& url, std::string body, net::Validators validators) {
    std::lock_guard lock(mutex_);
    // Replaces any earlier answer for the URL. The table is read when a transfer is delivered, not
    // when it starts, so a held request gets the answer set last before its release.
    answers_[url] = Answer{200, std::move(body), std::nullopt, std::move(validators), {}};
}

void FakeTransport::answer_status(const std::string& url, long status) {
    std::lock_guard lock(mutex_);
    // Only 5xx fills the last field: 503 gives "status 503", while 404 leaves it empty.
    answers_[url] = Answer{status,
                           "<html>error page</html>",
                           std::nullopt,
                           {},
                           status >= 500 ? "status " + std::to_string(status) : ""};
}

void FakeTransport::fail(const std::string& url, InstallerError error, std::string unreachable) {
    std::lock_guard lock(mutex_);
    answers_[url] = Answer{0, {}, std::move(error), {}, std::move(unreachable)};
}

void FakeTransport::hold(const std::string& url) {
    std::lock_guard lock(mutex_);
    held_.insert(url);
}

void FakeTransport::release(const std::string& url) {
    {
        std::lock_guard lock(mutex_);
        held_.erase(url);
    }
    changed_.notify_all();
}

std::vector<FakeTransport::Request> FakeTransport::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeTransport::urls() const {
    std::vector<std::string> urls;
    for (const Request& request : requests())
        urls.push_back(request.url);
    return urls;
}

std::size_t FakeTransport::going() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

net::TransferId FakeTransport::start(net::TransferRequest request, net::OnFinished on_finished) {
    net::TransferId id = 0;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
        requests_.push_back(
            {request.url, request.compressed, request.body_limit, request.conditional});
        // The request is moved from here, so the record above has to copy its fields first.
        pending_.emplace(id, Pending{std::move(request), std::move(on_finished)});
    }
    changed_.notify_all();
    return id;
}

void FakeTransport::cancel(net::TransferId id) {
    std::optional<Pending> cancelled;
    {
        std::lock_guard lock(mutex_);
        auto found = pending_.find(id);
        // The worker has already taken this transfer, or it has finished; its own outcome stands
        // and nothing is reported here.
        if (found == pending_.end())
            return;
        cancelled.emplace(std::move(found->second));
        pending_.erase(found);
    }
    // Runs on the caller's thread, after the lock is gone: the mutex is not recursive, and the
    // callback may use this transport again.
    cancelled->on_finished(std::unexpected(net::cancelled_error(cancelled->request.url)));
}

Status FakeTransport::deliver(const net::TransferRequest& request, const Answer& answer) {
    if (request.response) {
        net::TransferResponse& response = *request.response;
        response.unreachable = answer.unreachable;
        // Validators are passed on for successful answers only, and only they can turn into "not
        // modified".
        if (answer.status < 400 && !answer.failure) {
            response.validators = answer.validators;
            const net::Validators& asked = request.conditional;
            // The etag decides when the request has one: asked with etag "a" against an answer
            // with etag "b", the body is sent even if the modification dates agree. The date
            // counts only for a request without an etag.
            response.not_modified =
                !asked.empty() && ((!asked.etag.empty() && asked.etag == answer.validators.etag) ||
                                   (asked.etag.empty() && !asked.last_modified.empty() &&
                                    asked.last_modified == answer.validators.last_modified));
            if (response.not_modified)
                return {};
        }
    }
    if (answer.failure)
        return std::unexpected(*answer.failure);
    if (answer.status >= 400)
        return std::unexpected(net::status_error(request.url, answer.status, ""));
    const std::string& body = answer.body;
    // The limit is inclusive: with a limit of 10, a body of 10 bytes passes and one of 11 fails
    // before the sink has seen anything.
    if (request.body_limit && body.size() > *request.body_limit)
        return std::unexpected(net::body_cap_error(request.url, *request.body_limit));
    // An empty body succeeds without the sink being begun.
    if (body.empty())
        return {};
    if (Status begun = request.sink->begin(body.size()); !begun)
        return begun;
    // In pieces, as bodies arrive, so that a reader following the body sees it grow.
    constexpr std::size_t kPiece = 4096;
    // 10000 bytes arrive as 4096, 4096 and 1808, since `substr` cuts the last piece short. A sink
    // that refuses a piece ends the transfer with its own error.
    for (std::size_t at = 0; at < body.size(); at += kPiece) {
        if (Status written = request.sink->write(std::string_view(body).substr(at, kPiece));
            !written)
            return written;
    }
    return {};
}

void FakeTransport::run() {
    for (;;) {
        std::optional<Pending> next;
        Answer answer;
        {
            std::unique_lock lock(mutex_);
            // The queue is ordered by id, so the earliest started transfer that is not held goes
            // first. With 1 held and 2 and 3 free, 2 is answered next.
            auto deliverable = [&] {
                return std::find_if(pending_.begin(), pending_.end(), [&](const auto& entry) {
                    return !held_.contains(entry.second.request.url);
                });
            };
            // Stopping alone does not end the loop: what is still queued is delivered first.
            changed_.wait(lock, [&] { return stopping_ || deliverable() != pending_.end(); });
            auto found = deliverable();
            if (found == pending_.end())
                return;  // stopping, with nothing left to answer
            next.emplace(std::move(found->second));
            pending_.erase(found);
            auto known = answers_.find(next->request.url);
            // The answer is copied under the lock, so a test may change the table while this one
            // is being delivered.
            answer = known != answers_.end() ? known->second : Answer{404, "Not Found", {}, {}, {}};
        }
        Status outcome = deliver(next->request, answer);
        next->on_finished(std::move(outcome));
    }
}

net::Settings fake_settings(std::string manifest, std::string meta, std::string maven) {
    net::Settings settings;
    settings.endpoints = {std::move(manifest), std::move(meta), std::move(maven)};
    return settings;
}

}  // namespace tamsel::testing
