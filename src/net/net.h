#pragma once
// The shared HTTP client, the remote endpoints and file download.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors.h"
#include "platform/json.h"

namespace tamsel::net {

// Once at start-up, before any other thread exists (it may set the environment): lets an
// upper-case HTTP_PROXY serve http:// requests when http_proxy is unset and the process is
// not a CGI script (REQUEST_METHOD unset). libcurl is initialised with the shared client.
void init_process();

// Built-in base URLs (scheme and host, no trailing "/"). The first three can be overridden
// by TAMSEL_MANIFEST_URL, TAMSEL_META_URL and TAMSEL_MAVEN_URL when set and non-empty.
inline constexpr std::string_view MANIFEST_BASE_URL = "https://versions.tamselmc.net";
inline constexpr std::string_view META_BASE_URL = "https://meta.tamselmc.net";
inline constexpr std::string_view MAVEN_BASE_URL = "https://maven.tamselmc.net";
inline constexpr std::string_view MOD_PAGE_URL = "https://tamselmc.net/mods/standard-libraries";

// The effective base URLs (overrides applied).
std::string manifest_base_url();
std::string meta_base_url();
std::string maven_base_url();
// The project's Maven repository: maven_base_url() + "/releases".
std::string maven_repository_url();

// `text` with the password of every URL in it (the part after "user:" in "scheme://user:password@")
// shown as "***". Every URL that failures and log lines show passes through here.
std::string redact_credentials(std::string_view text);

// The most a document read into memory may hold.
inline constexpr std::uint64_t MAX_DOCUMENT_BYTES = 64ull << 20;

// Percent-encodes remote text for use as one URL path segment (RFC 3986 unreserved
// characters, plus sub-delims, ":" and "@", stay as they are).
std::string encode_path_segment(std::string_view text);

// GET through the shared client; the whole body. Transport failures and statuses of 400 or
// above fail with an HTTP client error naming the URL.
//
// Every transfer of the shared client: a connection not established within
// TAMSEL_CONNECT_TIMEOUT seconds (default 30) and a transfer that receives no byte for
// TAMSEL_STALL_TIMEOUT seconds (default 60) fail with kind "timeout". With TAMSEL_RETRIES = N
// (0 to 10, default 0) a transport failure or a status of 408, 429, 500, 502, 503 or 504 is
// sent again up to N more times, after 1 s, 2 s, 4 s... or the Retry-After the response gives
// (at most 60 s), each retry logged as a warning. A redirect from https goes to https only.
// Bodies kept in memory are capped at MAX_DOCUMENT_BYTES (kind "body").
Result<std::string> get(const std::string& url);

// Parses a body fetched from `url` as a general JSON value; a failure is an HTTP client
// error of kind "decode".
Result<json::Value> parse_body(const std::string& url, std::string_view body);

// Decodes a body fetched from `url` into a record (or a list of records) with json::decode;
// a body that does not decode fails with an HTTP client error of kind "decode" whose cause is
// the reader's message with line and column.
template <class T>
Result<T> decode_body(const std::string& url, std::string_view body) {
    auto document = json::parse_document(body);
    if (!document)
        return std::unexpected(
            http_error("decode", redact_credentials(url), document.error().message));
    T out{};
    if (auto decoded = decode(document->root(), out); !decoded)
        return std::unexpected(
            http_error("decode", redact_credentials(url), decoded.error().message));
    return out;
}

// GET and parse_body.
Result<json::Value> fetch_json_value(const std::string& url);

// GET and decode_body.
template <class T>
Result<T> fetch_json(const std::string& url) {
    auto body = get(url);
    if (!body)
        return std::unexpected(body.error());
    return decode_body<T>(url, *body);
}

// A file to download. The body goes to a temporary file beside `target` and replaces
// `target` only once it is complete and accepted; on any failure the temporary file is
// removed and whatever was at `target` stays as it was. Missing parent directories are
// created when the body starts.
struct FileRequest {
    std::string url;
    std::filesystem::path target;
    // The size the metadata announces: a body that runs past it fails at once (kind "body").
    std::optional<std::uint64_t> size;
    // The SHA-1 the metadata gives (hexadecimal). With it, a regular file already at `target`
    // with this digest (and `size`, when given) is kept and not downloaded again.
    std::optional<std::string> sha1;
};

// What arrived for a FileRequest, or what was found in place.
struct StoredFile {
    std::uint64_t size = 0;
    std::string sha1;     // lower-case hexadecimal
    bool reused = false;  // the file at the target already matched; nothing was downloaded
};

// Accepts a file before it replaces the target (or, when reused, as found). A failure leaves
// the target as it was and ends the downloads like a failed transfer.
using OnFileDone = std::function<Status(std::size_t index, const StoredFile& file)>;

// Bytes received so far over all transfers of one get_all call, and the sum of the sizes
// announced so far (Content-Length of the responses whose body has started). Called on the
// thread that called get_all, between on_done calls, after each change.
using Progress = std::function<void(std::uint64_t received, std::uint64_t announced)>;

using OnDone = std::function<Status(std::size_t index, std::string body)>;

// Runs all GETs at the same time on the shared client. `on_done` is called on the calling
// thread, in completion order, with the index of the URL and its body. The first failure,
// of a transfer or returned by `on_done`, cancels every transfer still running and is
// returned.
Status get_all(std::span<const std::string> urls, const OnDone& on_done,
               const Progress& progress = {});

// get_all for files: every body is streamed to disk (see FileRequest) while its SHA-1 and
// size are computed; `on_done` is called in completion order, reused files first.
Status download_all(std::span<const FileRequest> files, const OnFileDone& on_done,
                    const Progress& progress = {});

// Like get_all, with the outcome of fetching one URL after the other: `on_done` sees the
// bodies in index order, and the failure returned is the one of the lowest index (a failure
// at index i once everything before i succeeded). Transfers that can no longer change the
// outcome are cancelled.
Status get_all_in_order(std::span<const std::string> urls, const OnDone& on_done,
                        const Progress& progress = {});

class TransferGroup;

// A body that another thread reads while it arrives. The worker writes it straight into a
// buffer of the announced length, which stays where it is; without a Content-Length, or when
// the transfer starts again (a retry), the body goes its usual way and this one ends early.
class ArrivingBody {
  public:
    // Waits until `size` bytes are there or no more will come; returns the bytes there. The
    // view grows from call to call and its start does not move.
    std::string_view wait_for(std::size_t size);
    // Whether `body`, as a GET with this ArrivingBody returned it, is the very buffer read here.
    bool holds(const std::shared_ptr<const std::string>& body);
    // The length the response announced, once the body is streaming here (else 0).
    std::size_t announced();

    // Called by the client's worker thread.
    std::string* start(std::optional<std::uint64_t> announced);
    void grew(std::size_t size);
    void stop();
    std::shared_ptr<const std::string> take();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<std::string> buffer_;
    const char* start_ = nullptr;
    std::size_t size_ = 0;
    bool streaming_ = false;
    bool stopped_ = false;
};

using OnGot = std::function<void(Result<std::shared_ptr<const std::string>> body)>;

// Starts a GET of `url`, a member of `group`, and returns at once: no thread waits for it.
// `on_got` runs once with what get() would have returned: on the client's worker thread, or
// on the calling thread when the transfer cannot start. It must be quick and must not start
// or wait for transfers. With `arriving`, the body can be read while it arrives.
void get_async(const std::string& url, const TransferGroup& group, OnGot on_got,
               std::shared_ptr<ArrivingBody> arriving = nullptr);

// Transfers that can be cancelled together: every transfer started on a thread while it
// belongs to the group. Cancelling ends those still running with a "cancelled" failure and
// fails those started later at once, so threads waiting on them return promptly.
class TransferGroup {
  public:
    TransferGroup();
    // Makes the calling thread's later transfers members of this group.
    void join_this_thread() const;
    void cancel() const;
    // The group the calling thread joined, if any, for handing on to threads it starts.
    static std::optional<TransferGroup> of_this_thread();

  private:
    friend void get_async(const std::string& url, const TransferGroup& group, OnGot on_got,
                          std::shared_ptr<ArrivingBody> arriving);
    explicit TransferGroup(std::uint64_t id) : id_(id) {}
    std::uint64_t id_;
};

}  // namespace tamsel::net
