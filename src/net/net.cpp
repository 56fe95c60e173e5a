#include "net/net.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/text.h"
#include "version.h"

namespace tamsel::net {
namespace {

constexpr std::string_view kCurlTarget = "curl";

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
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Transfer*> finished;
    std::uint64_t received = 0;
    std::uint64_t announced = 0;
    bool progress_changed = false;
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
    std::string body;
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURLcode result = CURLE_OK;
    long status = 0;
    std::string reason;  // of the last response's status line; HTTP/2 has none
    bool cancelled = false;
    bool cancelled_with_group = false;
    bool length_announced = false;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (easy)
            curl_easy_cleanup(easy);
    }
};

void deliver(Transfer* transfer) {
    Inbox& inbox = *transfer->inbox;
    // Notified under the lock: once the caller has its last transfer it may destroy the inbox.
    std::lock_guard lock(inbox.mutex);
    inbox.finished.push_back(transfer);
    inbox.changed.notify_all();
}

// The one HTTP client of the process: a libcurl multi handle driven by one worker thread.
// The multi handle keeps the connection cache, so connections are reused across all
// requests of a run, and HTTP/2 transfers to one host share a connection.
class Client {
  public:
    static Client& instance() {
        // Never destroyed: the worker thread may sit in curl_multi_poll until the process ends.
        static Client* client = new Client();
        return *client;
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
        static std::once_flag global_init;
        std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

    void run() {
        std::unordered_map<std::uint64_t, Transfer*> active;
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
                CURLMcode code = curl_multi_add_handle(multi_, t->easy);
                if (code != CURLM_OK) {
                    t->result = CURLE_FAILED_INIT;
                    std::snprintf(t->error_buffer, sizeof t->error_buffer, "%s",
                                  curl_multi_strerror(code));
                    deliver(t);
                    continue;
                }
                active.emplace(t->serial, t);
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
                curl_multi_remove_handle(multi_, t->easy);
                t->cancelled = true;
                cancelled.push_back(t);
            }
            for (Transfer* t : cancelled)
                deliver(t);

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
                deliver(t);
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM* multi_ = nullptr;
    std::mutex mutex_;
    std::vector<Transfer*> to_add_;
    std::vector<std::uint64_t> to_cancel_;
    std::unordered_set<std::uint64_t> cancelled_groups_;
    std::vector<std::uint64_t> groups_to_cancel_;
    std::thread worker_;
};

// ---- libcurl callbacks (worker thread) ----

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    t->body.append(data, bytes);
    std::uint64_t announce = 0;
    if (!t->length_announced) {
        t->length_announced = true;
        curl_off_t length = -1;
        if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length > 0)
            announce = static_cast<std::uint64_t>(length);
    }
    {
        std::lock_guard lock(t->inbox->mutex);
        t->inbox->received += bytes;
        t->inbox->announced += announce;
        t->inbox->progress_changed = true;
    }
    t->inbox->changed.notify_all();
    return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // A new response (after a redirect): only the last one's body is kept.
    if (line.starts_with("HTTP/")) {
        t->body.clear();
        t->length_announced = false;
        // "HTTP/1.1 404 Not Found"
        t->reason.clear();
        auto code = line.find(' ');
        auto reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
        if (reason != std::string_view::npos) {
            std::string_view text = line.substr(reason + 1);
            while (!text.empty() &&
                   (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
                text.remove_suffix(1);
            t->reason = text;
        }
    }
    return size * count;
}

int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void*) {
    std::string_view text(data, size);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    if (text.empty())
        return 0;
    switch (type) {
        case CURLINFO_TEXT:
            log::debug(kCurlTarget, "{}", text);
            break;
        case CURLINFO_HEADER_IN:
            log::trace(kCurlTarget, "< {}", text);
            break;
        case CURLINFO_HEADER_OUT:
            log::trace(kCurlTarget, "> {}", text);
            break;
        default:
            break;
    }
    return 0;
}

thread_local std::uint64_t current_group = 0;

std::unique_ptr<Transfer> make_transfer(std::size_t index, const std::string& url, Inbox* inbox) {
    static std::atomic<std::uint64_t> next_serial{1};
    auto t = std::make_unique<Transfer>();
    t->serial = next_serial++;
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
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    bool https = text::starts_with_ignoring_ascii_case(url, "https://");
    // Lets parallel HTTP/2 transfers share one connection; on plain HTTP it would queue them.
    if (https)
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);

    std::string ca_file = env_value("SSL_CERT_FILE");
    if (!ca_file.empty())
        curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
    std::string ca_dir = env_value("SSL_CERT_DIR");
    if (!ca_dir.empty())
        curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir.c_str());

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

Status outcome(const Transfer& t) {
    if (t.result != CURLE_OK) {
        std::string cause = curl_easy_strerror(t.result);
        if (t.error_buffer[0] != '\0')
            cause += fmt::format(": {}", t.error_buffer);
        return std::unexpected(http_error(failure_kind(t.result), t.url, cause));
    }
    if (t.status >= 400) {
        std::string cause = fmt::format("status {}", t.status);
        if (!t.reason.empty())
            cause += " " + t.reason;
        return std::unexpected(http_error("status", t.url, cause));
    }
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

// Runs the transfers of one get_all or get_all_in_order call.
class Batch {
  public:
    Batch(std::span<const std::string> urls, const OnDone& on_done, const Progress& progress,
          bool in_index_order)
        : urls_(urls), on_done_(on_done), progress_(progress), in_order_(in_index_order) {}

    Status run() {
        for (std::size_t i = 0; i < urls_.size(); ++i) {
            auto t = make_transfer(i, urls_[i], &inbox_);
            if (!t)
                return std::unexpected(http_error("builder", urls_[i], "cannot create a transfer"));
            pointers_.push_back(t.get());
            transfers_.push_back(std::move(t));
        }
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
                outcome_ = http_error("cancelled", t->url, "the transfer was cancelled");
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
            if (outcome_ && finished < transfers_.size())
                client_.cancel(pointers_);
        }
        if (outcome_)
            return std::unexpected(std::move(*outcome_));
        return {};
    }

  private:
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
        if (status)
            status = on_done_(t.index, std::move(t.body));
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
            Status status = on_done_(next_, std::move(*arrived_[next_]));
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

    std::span<const std::string> urls_;
    const OnDone& on_done_;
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
    curl_global_init(CURL_GLOBAL_DEFAULT);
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

Status store_file(const std::filesystem::path& path, std::string_view body) {
    std::error_code ec;
    std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        bool exists = std::filesystem::exists(parent, ec);
        if (ec)
            return std::unexpected(io_error(ec, parent.string()));
        if (!exists) {
            if (Status created = fs::create_directories(parent); !created)
                return created;
        }
    }
    auto status = std::filesystem::symlink_status(path, ec);
    if (!ec && std::filesystem::exists(status)) {
        // unlink, not remove: a directory at `path` must fail rather than be removed.
        if (::unlink(path.c_str()) != 0)
            return std::unexpected(io_error_from_errno(errno, path.string()));
    }
    return fs::write_file(path, body);
}

Status download_file(const std::string& url, const std::filesystem::path& path) {
    auto body = get(url);
    if (!body)
        return std::unexpected(body.error());
    return store_file(path, *body);
}

}  // namespace tamsel::net
