#include "net/net.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#ifndef _WIN32
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/text.h"
#include "version.h"

namespace tamsel::net {
namespace {

constexpr std::string_view kCurlTarget = "curl";
constexpr std::string_view kTarget = "tamsel_installer::net";

using Clock = std::chrono::steady_clock;

// The limits every transfer works under, from the environment.
struct Limits {
    long connect_seconds = 30;
    long stall_seconds = 60;
    int retries = 0;
};

std::string env_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string base_url(const char* variable, std::string_view built_in) {
    std::string value = env_value(variable);
    if (value.empty())
        return std::string(built_in);
    while (value.size() > 1 && value.back() == '/')
        value.pop_back();
    return value;
}

// ---- Transfers and the shared client ----

struct Transfer;

// Where the worker thread hands finished transfers and progress back to one caller.
struct Inbox {
    // Set for a transfer nobody waits for: takes the finished transfer instead of the queue.
    std::function<void(Transfer*)> on_finished;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Transfer*> finished;
    std::uint64_t received = 0;
    std::uint64_t announced = 0;
    bool progress_changed = false;
    // Progress wakes the caller only when it shows progress, and then at most once per
    // kProgressInterval: a large body arrives in thousands of pieces.
    bool reports_progress = false;
    std::chrono::steady_clock::time_point progress_woken{};
};

constexpr std::chrono::milliseconds kProgressInterval{50};

// Where a file transfer's body goes: a temporary file beside the target.
struct FileSink {
    std::filesystem::path target;
    std::filesystem::path temporary;  // empty until the body starts
    int fd = -1;
    crypto::Sha1 sha1;
    std::uint64_t written = 0;
    std::optional<InstallerError> failure;  // a file-system failure; ends the transfer

    FileSink() = default;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    ~FileSink() { discard(); }

    // Removes the temporary file; the target is not touched.
    void discard() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        if (!temporary.empty())
            ::unlink(temporary.c_str());
        temporary.clear();
        sha1 = crypto::Sha1();
        written = 0;
    }

    // Creates missing parent directories and a fresh temporary file in the target's directory.
    Status open(std::uint64_t serial) {
        std::filesystem::path parent = target.parent_path();
        if (!parent.empty()) {
            std::error_code ec;
            bool exists = std::filesystem::exists(parent, ec);
            if (ec)
                return std::unexpected(io_error(ec, parent.string()));
            if (!exists) {
                if (Status created = fs::create_directories(parent); !created)
                    return created;
            }
        }
        for (int attempt = 0;; ++attempt) {
            std::filesystem::path candidate = target;
            candidate += fmt::format(".{}-{}-{}.part", ::getpid(), serial, attempt);
            // 0666 and the umask, as for a file written in place.
            int opened = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (opened >= 0) {
                fd = opened;
                temporary = std::move(candidate);
                return {};
            }
            if (errno != EEXIST || attempt >= 100)
                return std::unexpected(io_error_from_errno(errno, target.string()));
        }
    }

    Status write(const char* data, std::size_t size) {
        while (size > 0) {
            // At most 1 GiB a call: Windows' write() takes an unsigned int count.
            auto chunk = static_cast<unsigned>(std::min<std::size_t>(size, std::size_t{1} << 30));
            ssize_t n = ::write(fd, data, chunk);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(io_error_from_errno(errno, target.string()));
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return {};
    }

    // Closes the complete temporary file (creating an empty one for an empty body).
    Result<StoredFile> finish(std::uint64_t serial) {
        if (fd < 0 && temporary.empty()) {
            if (Status opened = open(serial); !opened)
                return std::unexpected(opened.error());
        }
        int closing = fd;
        fd = -1;
        if (::close(closing) != 0)
            return std::unexpected(io_error_from_errno(errno, target.string()));
        return StoredFile{written, sha1.finish_hex(), false};
    }

    // Renames the finished temporary file onto the target.
    Status commit() {
        if (::rename(temporary.c_str(), target.c_str()) != 0)
            return std::unexpected(io_error_from_errno(errno, target.string()));
        temporary.clear();
        return {};
    }
};

struct Transfer {
    // Names the transfer in cancel requests, which may reach the worker after the transfer
    // finished and its memory was reused by another one.
    std::uint64_t serial = 0;
    std::uint64_t group = 0;  // 0: none
    std::size_t index = 0;
    std::string url;
    Inbox* inbox = nullptr;
    CURL* easy = nullptr;
    Limits limits;
    std::string body;
    std::unique_ptr<FileSink> file;  // null: the body is kept in `body`
    // Read while it arrives: this attempt's body goes into its buffer instead of `body`.
    std::shared_ptr<ArrivingBody> arriving;
    std::string* arriving_buffer = nullptr;
    // The longest body accepted; a longer one ends the transfer.
    std::optional<std::uint64_t> body_limit;
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURLcode result = CURLE_OK;
    long status = 0;
    std::string reason;  // of the last response's status line; HTTP/2 has none
    bool cancelled = false;
    bool cancelled_with_group = false;
    bool length_announced = false;

    // Of the current attempt.
    std::uint64_t attempt_bytes = 0;
    std::optional<std::uint64_t> content_length;
    std::optional<long> retry_after;         // seconds
    std::optional<std::string> abort_cause;  // why the body callback ended the transfer
    bool stalled = false;
    Clock::time_point last_activity{};

    // Over all attempts: what went into the inbox's progress counters.
    std::uint64_t counted_bytes = 0;
    std::uint64_t counted_length = 0;
    int attempt = 0;  // retries made
    Clock::time_point retry_at{};
    bool waiting = false;  // removed from the multi handle until retry_at

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (easy)
            curl_easy_cleanup(easy);
    }

    // Forgets what the last attempt received, so that the next one starts clean.
    void reset_attempt() {
        body.clear();
        body.shrink_to_fit();
        // Its reader may still be reading the buffer: the next attempt goes into `body`.
        if (arriving)
            arriving->stop();
        arriving_buffer = nullptr;
        if (file)
            file->discard();
        error_buffer[0] = '\0';
        result = CURLE_OK;
        status = 0;
        reason.clear();
        length_announced = false;
        attempt_bytes = 0;
        content_length.reset();
        retry_after.reset();
        abort_cause.reset();
        stalled = false;
    }
};

void deliver(Transfer* transfer) {
    Inbox& inbox = *transfer->inbox;
    if (inbox.on_finished) {
        inbox.on_finished(transfer);  // which may free the inbox
        return;
    }
    // Notified under the lock: once the caller has its last transfer it may destroy the inbox.
    std::lock_guard lock(inbox.mutex);
    inbox.finished.push_back(transfer);
    inbox.changed.notify_all();
}

std::string_view failure_kind(CURLcode code);
std::string failure_cause(const Transfer& t);
bool retryable(const Transfer& t);

// The one HTTP client of the process: a libcurl multi handle driven by one worker thread.
// The multi handle keeps the connection cache, so connections are reused across all
// requests of a run, and HTTP/2 transfers to one host share a connection. Transfers that
// wait for a retry stay with the worker, so that cancelling reaches them too.
class Client {
  public:
    static Client& instance() {
        // Never destroyed: the worker thread may sit in curl_multi_poll until the process ends.
        static Client* client = new Client();
        return *client;
    }

    // The limits from the environment. A value that is not valid is warned about once (until
    // it changes) and the default applies.
    Limits limits() {
        std::lock_guard lock(mutex_);
        Limits limits;
        limits.connect_seconds = setting("TAMSEL_CONNECT_TIMEOUT", 1, 2147483, 30,
                                         "a whole number of seconds, at least 1");
        limits.stall_seconds = setting("TAMSEL_STALL_TIMEOUT", 1, 2147483, 60,
                                       "a whole number of seconds, at least 1");
        limits.retries =
            static_cast<int>(setting("TAMSEL_RETRIES", 0, 10, 0, "a whole number from 0 to 10"));
        return limits;
    }

    void submit(const std::vector<Transfer*>& transfers) {
        std::vector<Transfer*> refused;
        {
            std::lock_guard lock(mutex_);
            for (Transfer* t : transfers) {
                if (t->group != 0 && cancelled_groups_.contains(t->group)) {
                    t->cancelled = t->cancelled_with_group = true;
                    refused.push_back(t);
                } else {
                    to_add_.push_back(t);
                }
            }
        }
        for (Transfer* t : refused)
            deliver(t);
        curl_multi_wakeup(multi_);
    }

    // Cancels the group's running transfers and refuses its later ones.
    void cancel_group(std::uint64_t group) {
        {
            std::lock_guard lock(mutex_);
            cancelled_groups_.insert(group);
            groups_to_cancel_.push_back(group);
        }
        curl_multi_wakeup(multi_);
    }

    // Removes those of `transfers` still running; each is delivered as cancelled. Transfers
    // already finished are left alone.
    void cancel(const std::vector<Transfer*>& transfers) {
        {
            std::lock_guard lock(mutex_);
            for (Transfer* t : transfers)
                to_cancel_.push_back(t->serial);
        }
        curl_multi_wakeup(multi_);
    }

  private:
    Client() {
        // Here rather than at start-up, so that commands without a transfer do not pay for it
        // (about 1 ms, most of it OpenSSL's); libcurl 7.84 and later initialise thread-safely.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        if (!multi_) {
            std::fputs("internal error: cannot create the HTTP client\n", stderr);
            std::abort();
        }
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 64L);
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
        worker_ = std::thread([this] { run(); });
        worker_.detach();
    }

    // Called with mutex_ held.
    long setting(const char* name, long low, long high, long fallback, std::string_view expected) {
        const char* raw = std::getenv(name);
        if (raw == nullptr || *raw == '\0') {
            warned_.erase(std::string(name));
            return fallback;
        }
        std::string_view text = raw;
        long value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == text.npos;
        if (digits_only && error == std::errc() && end == text.data() + text.size() &&
            value >= low && value <= high) {
            warned_.erase(std::string(name));
            return value;
        }
        auto [seen, inserted] = warned_.try_emplace(name, text);
        if (inserted || seen->second != text) {
            seen->second = text;
            log::warn(kTarget, "Ignoring {}='{}': expected {}; using {}", name, text, expected,
                      fallback);
        }
        return fallback;
    }

    // A transfer whose attempt failed in a way worth another try waits for it; the others are
    // delivered.
    // True when the transfer stays with the worker for a retry. Otherwise it has been handed
    // back, and its owner may free it at once: the caller must not touch it again.
    bool finish(Transfer* t, std::vector<Transfer*>& waiting) {
        if (!t->cancelled && t->attempt < t->limits.retries && retryable(*t)) {
            long delay = std::min<long>(60, 1L << std::min(t->attempt, 6));
            if (t->retry_after && *t->retry_after <= 60)
                delay = *t->retry_after;
            ++t->attempt;
            log::warn(kTarget, "Retrying {} in {} s (attempt {} of {}): {}",
                      redact_credentials(t->url), delay, t->attempt + 1, t->limits.retries + 1,
                      failure_cause(*t));
            t->reset_attempt();
            t->waiting = true;
            t->retry_at = Clock::now() + std::chrono::seconds(delay);
            waiting.push_back(t);
            return true;
        }
        deliver(t);
        return false;
    }

    void start(Transfer* t, std::unordered_map<std::uint64_t, Transfer*>& active) {
        t->waiting = false;
        t->last_activity = Clock::now();
        CURLMcode code = curl_multi_add_handle(multi_, t->easy);
        if (code != CURLM_OK) {
            active.erase(t->serial);
            t->result = CURLE_FAILED_INIT;
            std::snprintf(t->error_buffer, sizeof t->error_buffer, "%s", curl_multi_strerror(code));
            deliver(t);
        }
    }

    void run() {
        // Every transfer the worker holds, running or waiting for its retry.
        std::unordered_map<std::uint64_t, Transfer*> active;
        std::vector<Transfer*> waiting;
        for (;;) {
            std::vector<Transfer*> add;
            std::vector<std::uint64_t> cancel;
            std::vector<std::uint64_t> groups;
            {
                std::lock_guard lock(mutex_);
                add.swap(to_add_);
                cancel.swap(to_cancel_);
                groups.swap(groups_to_cancel_);
            }
            for (Transfer* t : add) {
                active.emplace(t->serial, t);
                start(t, active);
            }
            for (const auto& [serial, t] : active) {
                if (t->group != 0 &&
                    std::find(groups.begin(), groups.end(), t->group) != groups.end()) {
                    t->cancelled_with_group = true;
                    cancel.push_back(serial);
                }
            }
            std::vector<Transfer*> cancelled;
            for (std::uint64_t serial : cancel) {
                auto found = active.find(serial);
                if (found == active.end())
                    continue;
                Transfer* t = found->second;
                active.erase(found);
                if (t->waiting) {
                    std::erase(waiting, t);
                } else {
                    curl_multi_remove_handle(multi_, t->easy);
                }
                t->cancelled = true;
                cancelled.push_back(t);
            }
            for (Transfer* t : cancelled)
                deliver(t);

            auto now = Clock::now();
            for (auto it = waiting.begin(); it != waiting.end();) {
                if ((*it)->retry_at <= now) {
                    Transfer* t = *it;
                    it = waiting.erase(it);
                    start(t, active);
                } else {
                    ++it;
                }
            }

            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                Transfer* t = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
                t->result = message->data.result;
                curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
                curl_multi_remove_handle(multi_, t->easy);
                active.erase(t->serial);
                if (finish(t, waiting))
                    active.emplace(t->serial, t);
            }

            // A transfer that received nothing for its stall limit ends as timed out.
            now = Clock::now();
            std::vector<Transfer*> stalled;
            for (const auto& [serial, t] : active) {
                if (t->waiting)
                    continue;
                // Until its request is sent a transfer waits for a connection, which the
                // connect limit watches (or for a free slot, which is no stall).
                curl_off_t sent_after = 0;
                curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &sent_after);
                if (sent_after == 0) {
                    t->last_activity = now;
                    continue;
                }
                if (now - t->last_activity >= std::chrono::seconds(t->limits.stall_seconds))
                    stalled.push_back(t);
            }
            for (Transfer* t : stalled) {
                curl_multi_remove_handle(multi_, t->easy);
                curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
                t->result = CURLE_OPERATION_TIMEDOUT;
                t->stalled = true;
                active.erase(t->serial);
                if (finish(t, waiting))
                    active.emplace(t->serial, t);
            }

            // Wakes up at least every second for the stall check, and for the next retry.
            auto timeout = std::chrono::milliseconds(1000);
            now = Clock::now();
            for (Transfer* t : waiting) {
                auto until =
                    std::chrono::duration_cast<std::chrono::milliseconds>(t->retry_at - now);
                timeout = std::clamp(until, std::chrono::milliseconds(0), timeout);
            }
            curl_multi_poll(multi_, nullptr, 0, static_cast<int>(timeout.count()), nullptr);
        }
    }

    CURLM* multi_ = nullptr;
    std::mutex mutex_;
    std::vector<Transfer*> to_add_;
    std::vector<std::uint64_t> to_cancel_;
    std::unordered_set<std::uint64_t> cancelled_groups_;
    std::vector<std::uint64_t> groups_to_cancel_;
    std::map<std::string, std::string, std::less<>> warned_;  // bad settings, by name
    std::thread worker_;
};

// ---- libcurl callbacks (worker thread) ----

// Adds what this attempt brought beyond the earlier attempts to the caller's progress, so that
// the counters never go back when a transfer is retried.
void count_progress(Transfer& t) {
    std::uint64_t bytes = t.attempt_bytes > t.counted_bytes ? t.attempt_bytes - t.counted_bytes : 0;
    std::uint64_t length = t.content_length.value_or(0);
    std::uint64_t announce = length > t.counted_length ? length - t.counted_length : 0;
    t.counted_bytes += bytes;
    t.counted_length += announce;
    bool wake = false;
    {
        Inbox& inbox = *t.inbox;
        std::lock_guard lock(inbox.mutex);
        inbox.received += bytes;
        inbox.announced += announce;
        inbox.progress_changed = true;
        if (inbox.reports_progress) {
            auto now = std::chrono::steady_clock::now();
            wake = now - inbox.progress_woken >= kProgressInterval;
            if (wake)
                inbox.progress_woken = now;
        }
    }
    if (wake)
        t.inbox->changed.notify_all();
}

// Returning anything but `bytes` ends the transfer with CURLE_WRITE_ERROR.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    t->last_activity = Clock::now();
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // An error page counts as progress but is not kept: the status is the outcome.
    const bool error_page = status >= 400;
    if (!t->length_announced) {
        t->length_announced = true;
        curl_off_t length = -1;
        if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length > 0) {
            t->content_length = static_cast<std::uint64_t>(length);
            if (!error_page && t->body_limit && *t->content_length > *t->body_limit) {
                t->abort_cause = fmt::format("response body exceeds {} bytes", *t->body_limit);
                return 0;
            }
        }
        if (t->arriving && !error_page)
            t->arriving_buffer = t->arriving->start(t->content_length);
        if (t->content_length && !error_page && !t->file && !t->arriving_buffer)
            t->body.reserve(static_cast<std::size_t>(*t->content_length));
    }
    if (error_page) {
        t->attempt_bytes += bytes;
        count_progress(*t);
        return bytes;
    }
    if (t->body_limit && t->attempt_bytes + bytes > *t->body_limit) {
        t->abort_cause = fmt::format("response body exceeds {} bytes", *t->body_limit);
        return 0;
    }
    if (t->content_length && t->attempt_bytes + bytes > *t->content_length) {
        t->abort_cause = fmt::format("response body runs past its Content-Length of {} bytes",
                                     *t->content_length);
        return 0;
    }
    if (t->file) {
        FileSink& file = *t->file;
        if (file.fd < 0) {
            if (Status opened = file.open(t->serial); !opened) {
                file.failure = opened.error();
                return 0;
            }
        }
        if (Status written = file.write(data, bytes); !written) {
            file.failure = written.error();
            return 0;
        }
        file.sha1.update(std::string_view(data, bytes));
        file.written += bytes;
    } else {
        // Grows by doubling, but never past the cap. An arriving body was given its announced
        // length, which the body cannot pass (above), so it never moves.
        std::string& body = t->arriving_buffer ? *t->arriving_buffer : t->body;
        std::size_t needed = body.size() + bytes;
        if (needed > body.capacity()) {
            std::size_t grown = std::max(needed, 2 * body.capacity());
            if (t->body_limit)
                grown = std::min<std::size_t>(grown, *t->body_limit);
            body.reserve(std::max(grown, needed));
        }
        body.append(data, bytes);
        if (t->arriving_buffer)
            t->arriving->grew(body.size());
    }
    t->attempt_bytes += bytes;
    count_progress(*t);
    return bytes;
}

std::string_view trim_line_end(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.remove_suffix(1);
    return text;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    t->last_activity = Clock::now();
    // A new response (after a redirect): only the last one's body is kept.
    if (line.starts_with("HTTP/")) {
        t->body.clear();
        if (t->file && t->file->written > 0)
            t->file->discard();
        t->attempt_bytes = 0;
        t->content_length.reset();
        t->retry_after.reset();
        t->length_announced = false;
        // "HTTP/1.1 404 Not Found"
        t->reason.clear();
        auto code = line.find(' ');
        auto reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
        if (reason != std::string_view::npos)
            t->reason = trim_line_end(line.substr(reason + 1));
    } else if (text::starts_with_ignoring_ascii_case(line, "retry-after:")) {
        // Only the seconds form; a date is ignored.
        std::string_view value = trim_line_end(line.substr(12));
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        long seconds = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        if (!value.empty() && error == std::errc() && end == value.data() + value.size() &&
            seconds >= 0)
            t->retry_after = seconds;
    }
    return size * count;
}

// Request headers as libcurl logs them, with the value of an Authorization header (the
// credentials of the URL, Base64-encoded) replaced by "***".
std::string redact_authorization(std::string_view headers) {
    std::string out;
    while (!headers.empty()) {
        std::size_t end = headers.find('\n');
        std::string_view line = headers.substr(0, end);
        if (text::starts_with_ignoring_ascii_case(line, "authorization:")) {
            std::string_view value = line.substr(14);
            std::size_t scheme = value.find_first_not_of(' ');
            std::size_t blank = scheme == value.npos ? value.npos : value.find(' ', scheme);
            out += "Authorization: ";
            if (blank != value.npos)
                out += std::string(value.substr(scheme, blank - scheme)) + " ";
            out += "***";
            if (line.ends_with('\r'))
                out += '\r';
        } else {
            out += line;
        }
        if (end == std::string_view::npos)
            break;
        out += '\n';
        headers.remove_prefix(end + 1);
    }
    return out;
}

int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void*) {
    std::string_view text(data, size);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    if (text.empty())
        return 0;
    switch (type) {
        case CURLINFO_TEXT:
            log::debug(kCurlTarget, "{}", redact_credentials(text));
            break;
        case CURLINFO_HEADER_IN:
            log::trace(kCurlTarget, "< {}", redact_credentials(text));
            break;
        case CURLINFO_HEADER_OUT:
            log::trace(kCurlTarget, "> {}", redact_credentials(redact_authorization(text)));
            break;
        default:
            break;
    }
    return 0;
}

thread_local std::uint64_t current_group = 0;

// The certificate authorities: SSL_CERT_FILE (or CURL_CA_BUNDLE) and SSL_CERT_DIR when set,
// else libcurl's built-in locations.
struct CertificateLocations {
    std::string file;
    std::string directory;
};

CertificateLocations certificate_locations() {
    CertificateLocations locations{env_value("SSL_CERT_FILE"), env_value("SSL_CERT_DIR")};
    if (locations.file.empty())
        locations.file = env_value("CURL_CA_BUNDLE");
    return locations;
}

#ifndef _WIN32
struct X509StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

// One store of trusted certificates for the whole run, shared by every connection's TLS context.
// Left to itself libcurl reads and parses the CA bundle for each new connection, and parallel
// connections all start before its own cache holds anything: about 50 ms of CPU each for a
// system bundle. Null when the locations cannot be loaded here; libcurl then loads them itself
// and reports the failure in its own words.
X509_STORE* shared_certificate_store() {
    static const std::unique_ptr<X509_STORE, X509StoreDeleter> store = [] {
        CertificateLocations locations = certificate_locations();
        CURL* probe = curl_easy_init();
        if (probe == nullptr)
            return std::unique_ptr<X509_STORE, X509StoreDeleter>();
        char* built_in_file = nullptr;
        char* built_in_directory = nullptr;
        curl_easy_getinfo(probe, CURLINFO_CAINFO, &built_in_file);
        curl_easy_getinfo(probe, CURLINFO_CAPATH, &built_in_directory);
        if (locations.file.empty() && built_in_file != nullptr)
            locations.file = built_in_file;
        if (locations.directory.empty() && built_in_directory != nullptr)
            locations.directory = built_in_directory;
        curl_easy_cleanup(probe);

        std::unique_ptr<X509_STORE, X509StoreDeleter> loaded(X509_STORE_new());
        bool usable = loaded != nullptr;
        if (usable && !locations.file.empty())
            usable = X509_STORE_load_file(loaded.get(), locations.file.c_str()) == 1;
        if (usable && !locations.directory.empty())
            usable = X509_STORE_load_path(loaded.get(), locations.directory.c_str()) == 1;
        ERR_clear_error();
        if (!usable)
            loaded.reset();
        return loaded;
    }();
    return store.get();
}

CURLcode use_shared_store(CURL*, void* ssl_context, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}
#endif

// A plain http:// transfer needs certificates only after a redirect to https, which is rare:
// it does not load the shared store (tens of milliseconds for a system bundle), and libcurl
// loads the locations itself should it come to TLS.
void use_certificate_authorities(CURL* e, bool https) {
#ifdef _WIN32
    // Schannel verifies against the system's store; a bundle is read only when one is named.
    static_cast<void>(https);
#else
    if (X509_STORE* store = https ? shared_certificate_store() : nullptr) {
        if (curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, use_shared_store) == CURLE_OK) {
            curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, store);
            // The store already holds them: libcurl must not load them again.
            curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
            return;
        }
    }
#endif
    CertificateLocations locations = certificate_locations();
    if (!locations.file.empty())
        curl_easy_setopt(e, CURLOPT_CAINFO, locations.file.c_str());
    if (!locations.directory.empty())
        curl_easy_setopt(e, CURLOPT_CAPATH, locations.directory.c_str());
}

std::unique_ptr<Transfer> make_transfer(std::size_t index, const std::string& url, Inbox* inbox,
                                        const Limits& limits, const FileRequest* file) {
    static std::atomic<std::uint64_t> next_serial{1};
    auto t = std::make_unique<Transfer>();
    t->serial = next_serial++;
    t->limits = limits;
    if (file) {
        t->file = std::make_unique<FileSink>();
        t->file->target = file->target;
        t->body_limit = file->size;
    } else {
        t->body_limit = MAX_DOCUMENT_BYTES;
    }
    t->group = current_group;
    t->index = index;
    t->url = url;
    t->inbox = inbox;
    t->easy = curl_easy_init();
    if (!t->easy)
        return nullptr;
    CURL* e = t->easy;
    static const std::string user_agent = fmt::format("tamsel-installer/{}", VERSION);
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, limits.connect_seconds);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    bool https = text::starts_with_ignoring_ascii_case(url, "https://");
    // What came over TLS never continues in the clear.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    // Files can be large: bigger pieces mean fewer reads, writes and digest updates.
    if (file != nullptr)
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    // Lets parallel HTTP/2 transfers share one connection; on plain HTTP it would queue them.
    if (https)
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);

    use_certificate_authorities(e, https);

    if (log::enabled(log::Level::Debug, kCurlTarget)) {
        curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, on_debug);
        curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    }
    return t;
}

std::string_view failure_kind(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return "connect";
        case CURLE_OPERATION_TIMEDOUT:
            return "timeout";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_USE_SSL_FAILED:
            return "tls";
        case CURLE_TOO_MANY_REDIRECTS:
            return "redirect";
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_WRITE_ERROR:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return "body";
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return "builder";
        default:
            return "request";
    }
}

// Transport failures that may well go away on another try.
bool transient(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

bool retryable(const Transfer& t) {
    if (t.result != CURLE_OK)
        return transient(t.result) && !t.abort_cause && !(t.file && t.file->failure);
    switch (t.status) {
        case 408:
        case 429:
        case 500:
        case 502:
        case 503:
        case 504:
            return true;
        default:
            return false;
    }
}

// The cause part of a failed transfer's error; empty when it succeeded.
std::string failure_cause(const Transfer& t) {
    if (t.abort_cause)
        return *t.abort_cause;
    if (t.stalled)
        return fmt::format("no data received for {} s", t.limits.stall_seconds);
    if (t.result != CURLE_OK) {
        std::string cause = curl_easy_strerror(t.result);
        if (t.error_buffer[0] != '\0')
            cause += fmt::format(": {}", t.error_buffer);
        return cause;
    }
    if (t.status >= 400) {
        std::string cause = fmt::format("status {}", t.status);
        if (!t.reason.empty())
            cause += " " + t.reason;
        return cause;
    }
    return {};
}

InstallerError transfer_error(std::string_view kind, std::string_view url, std::string_view cause) {
    return http_error(kind, redact_credentials(url), redact_credentials(cause));
}

InstallerError cancelled_error(std::string_view url) {
    return transfer_error("cancelled", url, "the transfer was cancelled");
}

InstallerError builder_error(std::string_view url) {
    return transfer_error("builder", url, "cannot create a transfer");
}

Status outcome(const Transfer& t) {
    if (t.file && t.file->failure)
        return std::unexpected(*t.file->failure);
    if (t.abort_cause)
        return std::unexpected(transfer_error("body", t.url, *t.abort_cause));
    // A redirect to a scheme not allowed here (https to http) is refused by the redirect.
    if (t.result == CURLE_UNSUPPORTED_PROTOCOL && t.status >= 300 && t.status < 400)
        return std::unexpected(transfer_error("redirect", t.url, failure_cause(t)));
    if (t.result != CURLE_OK)
        return std::unexpected(transfer_error(failure_kind(t.result), t.url, failure_cause(t)));
    if (t.status >= 400)
        return std::unexpected(transfer_error("status", t.url, failure_cause(t)));
    return {};
}

}  // namespace

std::string manifest_base_url() {
    return base_url("TAMSEL_MANIFEST_URL", MANIFEST_BASE_URL);
}
std::string meta_base_url() {
    return base_url("TAMSEL_META_URL", META_BASE_URL);
}
std::string maven_base_url() {
    return base_url("TAMSEL_MAVEN_URL", MAVEN_BASE_URL);
}
std::string maven_repository_url() {
    return maven_base_url() + "/releases";
}

std::string redact_credentials(std::string_view text) {
    std::string out;
    std::size_t done = 0;
    for (std::size_t scheme_end = text.find("://"); scheme_end != std::string_view::npos;
         scheme_end = text.find("://", scheme_end + 3)) {
        std::size_t authority = scheme_end + 3;
        std::size_t authority_end = text.find_first_of("/?#\\ \t\r\n'\"<>", authority);
        if (authority_end == std::string_view::npos)
            authority_end = text.size();
        std::size_t at = text.rfind('@', authority_end);
        if (at == std::string_view::npos || at < authority)
            continue;
        std::size_t colon = text.find(':', authority);
        if (colon == std::string_view::npos || colon > at)
            continue;  // a user name alone is no secret
        out.append(text.substr(done, colon + 1 - done));
        out += "***";
        done = at;
    }
    out.append(text.substr(done));
    return out;
}

std::string encode_path_segment(std::string_view text) {
    // A segment of only dots would be read as "this" or "parent" directory.
    if (text == "." || text == "..") {
        std::string dots;
        for (std::size_t i = 0; i < text.size(); ++i)
            dots += "%2E";
        return dots;
    }
    constexpr std::string_view kept =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (kept.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return out;
}

namespace {

// Runs the transfers of one get_all, get_all_in_order or download_all call.
class Batch {
  public:
    Batch(std::span<const std::string> urls, const OnDone& on_done, const Progress& progress,
          bool in_index_order)
        : urls_(urls.begin(), urls.end()),
          on_done_(&on_done),
          progress_(progress),
          in_order_(in_index_order) {}

    Batch(std::span<const FileRequest> files, const OnFileDone& on_done, const Progress& progress)
        : files_(files), on_file_done_(&on_done), progress_(progress), in_order_(false) {
        for (const FileRequest& file : files)
            urls_.push_back(file.url);
    }

    Status run() {
        inbox_.reports_progress = static_cast<bool>(progress_);
        Limits limits = client_.limits();
        for (std::size_t i = 0; i < urls_.size(); ++i) {
            const FileRequest* file = files_.empty() ? nullptr : &files_[i];
            if (file) {
                auto reused = reuse(*file);
                if (!reused)
                    return std::unexpected(reused.error());
                if (*reused) {
                    if (Status accepted = (*on_file_done_)(i, **reused); !accepted)
                        return accepted;
                    continue;
                }
            }
            auto t = make_transfer(i, urls_[i], &inbox_, limits, file);
            if (!t)
                return std::unexpected(builder_error(urls_[i]));
            pointers_.push_back(t.get());
            transfers_.push_back(std::move(t));
        }
        if (transfers_.empty())
            return {};
        if (in_order_)
            arrived_.resize(urls_.size());
        lowest_failure_ = urls_.size();
        client_.submit(pointers_);

        // Every transfer comes back, finished or cancelled, before its memory goes away.
        for (std::size_t finished = 0; finished < transfers_.size();) {
            Transfer* t = next_event();
            if (!t)
                continue;
            ++finished;
            if (t->cancelled_with_group && !outcome_) {
                outcome_ = cancelled_error(t->url);
                if (finished < transfers_.size())
                    client_.cancel(pointers_);
                continue;
            }
            if (outcome_ || t->cancelled)
                continue;
            if (in_order_) {
                take_in_order(*t);
            } else {
                take(*t);
            }
            if (t->file)
                t->file->discard();  // a file not committed leaves no trace
            if (outcome_ && finished < transfers_.size())
                client_.cancel(pointers_);
        }
        if (outcome_)
            return std::unexpected(std::move(*outcome_));
        return {};
    }

  private:
    // The file already at the target when it has the digest (and size) the request gives.
    static Result<std::optional<StoredFile>> reuse(const FileRequest& file) {
        if (!file.sha1)
            return std::nullopt;
        struct stat st {};
        if (::stat(file.target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return std::nullopt;
        auto size = static_cast<std::uint64_t>(st.st_size);
        if (file.size && size != *file.size)
            return std::nullopt;
        auto digest = crypto::sha1_file_hex(file.target);
        if (!digest || *digest != text::ascii_lower(*file.sha1))
            return std::nullopt;
        log::debug(kTarget, "{} already holds the verified download of {}; not downloaded again",
                   fs::display(file.target, "<not representable>"), redact_credentials(file.url));
        return StoredFile{size, std::move(*digest), true};
    }

    // Waits for a finished transfer or new progress; reports the progress.
    Transfer* next_event() {
        Transfer* t = nullptr;
        bool report = false;
        std::uint64_t received = 0, announced = 0;
        {
            std::unique_lock lock(inbox_.mutex);
            inbox_.changed.wait(
                lock, [&] { return !inbox_.finished.empty() || inbox_.progress_changed; });
            if (!inbox_.finished.empty()) {
                t = inbox_.finished.front();
                inbox_.finished.pop_front();
            }
            report = inbox_.progress_changed;
            inbox_.progress_changed = false;
            received = inbox_.received;
            announced = inbox_.announced;
        }
        if (report && progress_ && !outcome_)
            progress_(received, announced);
        return t;
    }

    // Completion order: the first failure is the outcome.
    void take(Transfer& t) {
        Status status = outcome(t);
        if (status && t.file) {
            auto stored = t.file->finish(t.serial);
            if (!stored) {
                status = std::unexpected(stored.error());
            } else {
                status = (*on_file_done_)(t.index, *stored);
                if (status)
                    status = t.file->commit();
            }
        } else if (status) {
            status = (*on_done_)(t.index, std::move(t.body));
        }
        if (!status)
            outcome_ = status.error();
    }

    // Index order: bodies wait for their predecessors, and a failure becomes the outcome once
    // everything before it went through.
    void take_in_order(Transfer& t) {
        if (t.index > lowest_failure_)
            return;  // cannot change the outcome any more
        if (Status status = outcome(t); !status) {
            fail_at(t.index, status.error());
        } else {
            arrived_[t.index] = std::move(t.body);
        }
        while (next_ < lowest_failure_ && arrived_[next_]) {
            Status status = (*on_done_)(next_, std::move(*arrived_[next_]));
            arrived_[next_].reset();
            if (!status) {
                fail_at(next_, status.error());
                break;
            }
            ++next_;
        }
        if (next_ == lowest_failure_ && lowest_failure_ < urls_.size())
            outcome_ = std::move(failure_);
    }

    void fail_at(std::size_t index, InstallerError error) {
        lowest_failure_ = index;
        failure_ = std::move(error);
        for (std::size_t i = index + 1; i < arrived_.size(); ++i)
            arrived_[i].reset();
        // The transfers after it no longer matter.
        client_.cancel(
            {pointers_.begin() + static_cast<std::ptrdiff_t>(index) + 1, pointers_.end()});
    }

    std::vector<std::string> urls_;
    std::span<const FileRequest> files_;
    const OnDone* on_done_ = nullptr;
    const OnFileDone* on_file_done_ = nullptr;
    const Progress& progress_;
    const bool in_order_;
    Client& client_ = Client::instance();
    Inbox inbox_;
    std::vector<std::unique_ptr<Transfer>> transfers_;
    std::vector<Transfer*> pointers_;
    std::optional<InstallerError> outcome_;
    // Index order only.
    std::vector<std::optional<std::string>> arrived_;
    std::size_t next_ = 0;
    std::size_t lowest_failure_ = 0;
    std::optional<InstallerError> failure_;
};

}  // namespace

void init_process() {
    // libcurl ignores upper-case HTTP_PROXY on purpose: under CGI it can come from a request
    // header. Outside CGI it is a user setting, handed to libcurl as its own http_proxy, which
    // it applies to http:// URLs only (redirect hops included) and subject to no_proxy. A set
    // http_proxy, even an empty one ("no proxy"), wins.
    const char* upper = std::getenv("HTTP_PROXY");
    if (upper != nullptr && *upper != '\0' && std::getenv("http_proxy") == nullptr &&
        std::getenv("REQUEST_METHOD") == nullptr)
        ::setenv("http_proxy", upper, 0);
}

TransferGroup::TransferGroup() {
    static std::atomic<std::uint64_t> next_id{1};
    id_ = next_id++;
}

void TransferGroup::join_this_thread() const {
    current_group = id_;
}

void TransferGroup::cancel() const {
    Client::instance().cancel_group(id_);
}

std::optional<TransferGroup> TransferGroup::of_this_thread() {
    if (current_group == 0)
        return std::nullopt;
    return TransferGroup(current_group);
}

std::string_view ArrivingBody::wait_for(std::size_t size) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || size_ >= size; });
    return {start_, size_};
}

bool ArrivingBody::holds(const std::shared_ptr<const std::string>& body) {
    std::lock_guard lock(mutex_);
    return buffer_ && body.get() == buffer_.get();
}

std::size_t ArrivingBody::announced() {
    std::lock_guard lock(mutex_);
    return buffer_ ? buffer_->capacity() : 0;
}

std::string* ArrivingBody::start(std::optional<std::uint64_t> announced) {
    std::lock_guard lock(mutex_);
    if (!stopped_ && !buffer_ && announced) {
        buffer_ = std::make_shared<std::string>();
        buffer_->reserve(static_cast<std::size_t>(*announced));
        start_ = buffer_->data();
        return buffer_.get();
    }
    stopped_ = true;
    changed_.notify_all();
    return nullptr;
}

void ArrivingBody::grew(std::size_t size) {
    std::lock_guard lock(mutex_);
    size_ = size;
    changed_.notify_all();
}

void ArrivingBody::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
}

std::shared_ptr<const std::string> ArrivingBody::take() {
    std::lock_guard lock(mutex_);
    return buffer_;
}

void get_async(const std::string& url, const TransferGroup& group, OnGot on_got,
               std::shared_ptr<ArrivingBody> arriving) {
    // The transfer and its inbox live until the transfer is handed back.
    struct Pending {
        Inbox inbox;
        std::unique_ptr<Transfer> transfer;
        OnGot on_got;
    };
    auto* pending = new Pending{{}, nullptr, std::move(on_got)};
    pending->inbox.on_finished = [pending](Transfer* t) {
        std::unique_ptr<Pending> owned(pending);
        if (t->arriving)
            t->arriving->stop();
        if (t->cancelled) {
            owned->on_got(std::unexpected(cancelled_error(t->url)));
        } else if (Status status = outcome(*t); !status) {
            owned->on_got(std::unexpected(status.error()));
        } else if (t->arriving_buffer) {
            owned->on_got(t->arriving->take());
        } else {
            owned->on_got(std::make_shared<const std::string>(std::move(t->body)));
        }
    };
    Client& client = Client::instance();
    pending->transfer = make_transfer(0, url, &pending->inbox, client.limits(), nullptr);
    if (!pending->transfer) {
        std::unique_ptr<Pending> owned(pending);
        owned->on_got(std::unexpected(builder_error(url)));
        return;
    }
    pending->transfer->group = group.id_;
    pending->transfer->arriving = std::move(arriving);
    client.submit({pending->transfer.get()});
}

Status get_all(std::span<const std::string> urls, const OnDone& on_done, const Progress& progress) {
    if (urls.empty())
        return {};
    return Batch(urls, on_done, progress, false).run();
}

Status get_all_in_order(std::span<const std::string> urls, const OnDone& on_done,
                        const Progress& progress) {
    if (urls.empty())
        return {};
    return Batch(urls, on_done, progress, true).run();
}

Result<std::string> get(const std::string& url) {
    std::string body;
    Status status = get_all(std::span(&url, 1), [&](std::size_t, std::string received) -> Status {
        body = std::move(received);
        return {};
    });
    if (!status)
        return std::unexpected(status.error());
    return body;
}

Result<json::Value> parse_body(const std::string& url, std::string_view body) {
    auto value = json::parse(body);
    if (!value)
        return std::unexpected(http_error("decode", url, value.error().message));
    return std::move(*value);
}

Result<json::Value> fetch_json_value(const std::string& url) {
    auto body = get(url);
    if (!body)
        return std::unexpected(body.error());
    return parse_body(url, *body);
}

Status download_all(std::span<const FileRequest> files, const OnFileDone& on_done,
                    const Progress& progress) {
    if (files.empty())
        return {};
    return Batch(files, on_done, progress).run();
}

}  // namespace tamsel::net
