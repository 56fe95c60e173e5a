#include "net/net.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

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
        {
            std::lock_guard lock(mutex_);
            to_add_.insert(to_add_.end(), transfers.begin(), transfers.end());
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
            {
                std::lock_guard lock(mutex_);
                add.swap(to_add_);
                cancel.swap(to_cancel_);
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
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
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

std::unique_ptr<Transfer> make_transfer(std::size_t index, const std::string& url, Inbox* inbox) {
    static std::atomic<std::uint64_t> next_serial{1};
    auto t = std::make_unique<Transfer>();
    t->serial = next_serial++;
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

Status get_all(std::span<const std::string> urls,
               const std::function<Status(std::size_t index, std::string body)>& on_done,
               const Progress& progress) {
    if (urls.empty())
        return {};
    Client& client = Client::instance();
    Inbox inbox;
    std::vector<std::unique_ptr<Transfer>> transfers;
    std::vector<Transfer*> pointers;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        auto t = make_transfer(i, urls[i], &inbox);
        if (!t)
            return std::unexpected(http_error("builder", urls[i], "cannot create a transfer"));
        pointers.push_back(t.get());
        transfers.push_back(std::move(t));
    }
    client.submit(pointers);

    std::optional<InstallerError> failure;
    std::size_t finished = 0;
    while (finished < transfers.size()) {
        Transfer* t = nullptr;
        bool report = false;
        std::uint64_t received = 0, announced = 0;
        {
            std::unique_lock lock(inbox.mutex);
            inbox.changed.wait(lock,
                               [&] { return !inbox.finished.empty() || inbox.progress_changed; });
            if (!inbox.finished.empty()) {
                t = inbox.finished.front();
                inbox.finished.pop_front();
            }
            report = inbox.progress_changed;
            inbox.progress_changed = false;
            received = inbox.received;
            announced = inbox.announced;
        }
        if (report && progress && !failure)
            progress(received, announced);
        if (!t)
            continue;
        ++finished;
        if (failure || t->cancelled)
            continue;
        Status status = outcome(*t);
        if (status)
            status = on_done(t->index, std::move(t->body));
        if (!status) {
            failure = status.error();
            if (finished < transfers.size())
                client.cancel(pointers);
        }
    }
    if (failure)
        return std::unexpected(std::move(*failure));
    return {};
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

Result<json::Value> fetch_json_value(const std::string& url) {
    auto body = get(url);
    if (!body)
        return std::unexpected(body.error());
    auto value = json::parse(*body);
    if (!value)
        return std::unexpected(http_error("decode", url, value.error().message));
    return std::move(*value);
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
