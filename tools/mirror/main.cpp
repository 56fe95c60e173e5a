// tamsel-mirror: an offline stand-in for the remote services the installer talks to, with a control
// API that lets tests inject faults and see which paths were requested.
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gzip.h"
#include "lists.h"
#include "site.h"
#include "tls.h"

namespace {

namespace fs = std::filesystem;
using tamsel::mirror::Document;
using tamsel::mirror::Site;
using Clock = std::chrono::steady_clock;

// Requests under this prefix skip the log, the waits and the faults in install_content, so a test
// can still steer the mirror while a fault covers every path.
constexpr const char* kControlPrefix = "/__control/";
// A request with this header, whatever its value, gets the normal answer: it is not logged,
// delayed or given a fault, and uses up no fault's count.
constexpr const char* kBypassHeader = "X-Mirror-Bypass";

// The defaults hold for flags that are not given. latency_ms, gzip and validators are starting
// values for ControlState, which the control routes can change later; the rest stay fixed for the
// run.
struct Options {
    // 0 lets the system pick a free port; the base URL printed by main then carries the real one.
    int port = 0;
    fs::path data_dir = TAMSEL_MIRROR_DEFAULT_DATA;
    fs::path standin_classes = TAMSEL_MIRROR_DEFAULT_STANDIN;
    bool tls = false;
    std::string host = "127.0.0.1";  // in the base URL only: it always listens on 127.0.0.1
    // Read only with --tls. When empty, main writes the certificate to the temporary directory
    // under a name with the process id.
    fs::path ca_out;
    int latency_ms = 0;
    int extra_libraries = 0;
    long long server_jar_size = 0;
    bool gzip = true;
    bool validators = true;
    int rate_limit_mbit = 0;  // 0: as fast as the connection goes
    bool verbose = false;
    bool exit_on_stdin_eof = false;
};

constexpr const char* kUsage =
    "usage: tamsel-mirror [--port N] [--host NAME] [--data DIR] [--standin-classes DIR]\n"
    "                     [--tls [--ca-out FILE]]\n"
    "                     [--latency MS] [--extra-libraries N] [--server-jar-size BYTES]\n"
    "                     [--no-gzip] [--no-validators] [--rate-limit-mbit N]\n"
    "                     [--verbose] [--exit-on-stdin-eof]\n"
    "Serves the offline mirror on 127.0.0.1 and prints its base URL as the first line on stdout.\n";

// Goes through the arguments once, left to right, so a repeated flag keeps its last value. The
// first bad argument prints the usage and gives nullopt, which main turns into status 2; --help
// ends the process from in here with status 0.
std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument by moving the loop's own i, so the loop does not read it again
        // as a flag. It is taken whatever it looks like: in "--port --tls" the text "--tls" is the
        // port, which number then refuses.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc)
                return std::nullopt;
            return std::string(argv[++i]);
        };
        auto number = [&](int& target) {
            auto text = value();
            if (!text)
                return false;
            char* end = nullptr;
            long parsed = std::strtol(text->c_str(), &end, 10);
            // The whole text must be a number: "12x" stops at the x and an empty text has no
            // digits, so both are refused. The upper bound also keeps the cast to int below in
            // range.
            if (end == text->c_str() || *end != '\0' || parsed < 0 || parsed > 86400000)
                return false;
            target = static_cast<int>(parsed);
            return true;
        };
        auto path = [&](fs::path& target) {
            auto text = value();
            if (!text)
                return false;
            target = *text;
            return true;
        };
        bool ok = true;
        if (arg == "--port") {
            ok = number(options.port) && options.port <= 65535;
        } else if (arg == "--host") {
            auto text = value();
            // A missing value is nullopt, which equals neither name, so it fails the same test as
            // a wrong one.
            ok = text == "127.0.0.1" || text == "localhost";
            options.host = text.value_or("");
        } else if (arg == "--data") {
            ok = path(options.data_dir);
        } else if (arg == "--standin-classes") {
            ok = path(options.standin_classes);
        } else if (arg == "--tls") {
            options.tls = true;
        } else if (arg == "--ca-out") {
            ok = path(options.ca_out);
        } else if (arg == "--latency") {
            ok = number(options.latency_ms);
        } else if (arg == "--extra-libraries") {
            // number has already stored the value when this narrower limit is checked. That does
            // no harm, because a failed check drops the whole Options.
            ok = number(options.extra_libraries) && options.extra_libraries <= 1000;
        } else if (arg == "--server-jar-size") {
            auto text = value();
            char* end = nullptr;
            // Parsed here and not by number, because sizes up to 4294967296 are allowed, more than
            // an int holds.
            long long parsed = text ? std::strtoll(text->c_str(), &end, 10) : -1;
            ok = text && end != text->c_str() && *end == '\0' && parsed >= 0 &&
                 parsed <= (1LL << 32);
            options.server_jar_size = ok ? parsed : 0;
        } else if (arg == "--no-gzip") {
            options.gzip = false;
        } else if (arg == "--no-validators") {
            options.validators = false;
        } else if (arg == "--rate-limit-mbit") {
            // 0 is refused here although it is the default: no limit is asked for by leaving the
            // flag out.
            ok = number(options.rate_limit_mbit) && options.rate_limit_mbit >= 1 &&
                 options.rate_limit_mbit <= 100000;
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--exit-on-stdin-eof") {
            options.exit_on_stdin_eof = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else {
            ok = false;
        }
        if (!ok) {
            std::cerr << "tamsel-mirror: bad argument " << arg << "\n" << kUsage;
            return std::nullopt;
        }
    }
    return options;
}

// What a matching request gets instead of its document. Stall is the exception: it holds the
// request back and then lets it be served as usual. A new kind needs a case in install_content's
// switch and a control route to set it.
enum class FaultKind {
    Status,
    Truncated,
    Stall,
    StallBody,
    Endless,
    ResetConnection,
    Redirect,
    GzipBomb
};

// The control routes fill this by position (kind, status, body), so the order of the fields
// matters. status is used by Status and Redirect; the other kinds choose their own.
struct Fault {
    FaultKind kind = FaultKind::Status;
    int status = 500;
    std::string body;      // Redirect: the location; GzipBomb: the compressed bytes
    int retry_after = -1;  // Status: a Retry-After header (seconds) when 0 or more
    // Counted down by take_fault. A fault that has reached 0 stays in its map, spent, until it is
    // set again or cleared.
    int remaining = -1;    // requests the fault still applies to; -1: all
};

struct LoggedRequest {
    std::string target;
    // A name is missing here when the request lacked that header. requests_text shows a missing
    // header and an empty one alike.
    std::map<std::string, std::string> headers;  // the logged ones, lower-case names
};

// The request headers the log can show beside each target.
const std::vector<std::string> kLoggedHeaders = {"accept-encoding", "if-none-match",
                                                 "if-modified-since"};

// Faults, latency, compression and the request log, shared by the server's worker threads.
class ControlState {
  public:
    // One start-up flag sets both validators; set_validators can later switch them one by one.
    ControlState(int latency_ms, bool gzip, bool validators)
        : gzip_(gzip), etag_(validators), last_modified_(validators), latency_ms_(latency_ms) {}

    void log_request(LoggedRequest request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    // One target per line, each followed by a tab and the value of every header of `with`
    // (empty when the request had none).
    std::string requests_text(const std::vector<std::string>& with) const {
        // Held while the whole text is built, so the log cannot grow or be reset halfway through
        // the list.
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& request : requests_) {
            text += request.target;
            // With accept-encoding asked for, a request for /a that sent gzip gives "/a", a tab
            // and "gzip"; one without the header gives "/a" and a bare tab, so the columns stay in
            // place.
            for (const auto& name : with) {
                auto found = request.headers.find(name);
                text += "\t" + (found == request.headers.end() ? "" : found->second);
            }
            text += "\n";
        }
        return text;
    }
    void reset_requests() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

    // A path ending in "*" sets a fault for every path starting with the rest.
    void set_fault(const std::string& path, Fault fault) {
        std::lock_guard lock(mutex_);
        if (!path.empty() && path.back() == '*') {
            prefix_faults_[path.substr(0, path.size() - 1)] = std::move(fault);
        } else {
            exact_faults_[path] = std::move(fault);
        }
    }
    // Holds requests for one path (or a prefix, with "*") back by `ms` before they are served,
    // so that a test can choose which of two overlapping answers arrives first.
    void set_delay(const std::string& path, int ms) {
        std::lock_guard lock(mutex_);
        // Stored with its star, unlike the faults; delay_for tells prefixes from whole paths when
        // it looks them up.
        delays_[path] = ms;
    }
    int delay_for(const std::string& path) const {
        std::lock_guard lock(mutex_);
        // The first matching pattern in the map's string order decides; a whole path or a longer
        // prefix gets no preference here, unlike in take_fault.
        for (const auto& [pattern, ms] : delays_) {
            bool prefix = !pattern.empty() && pattern.back() == '*';
            if (prefix ? path.starts_with(pattern.substr(0, pattern.size() - 1)) : path == pattern)
                return ms;
        }
        return 0;
    }

    // Drops faults and delays and wakes the requests that wait in wait_for_release. Latency, the
    // gzip and validator switches and the request log stay as they are.
    void clear_faults() {
        {
            std::lock_guard lock(mutex_);
            exact_faults_.clear();
            prefix_faults_.clear();
            delays_.clear();
            // A counter and not a flag: each waiter compares it with the value it saw on arrival,
            // so nothing has to be set back for requests that stall after this clear.
            ++generation_;
        }
        // Called with the mutex already released, so that woken threads do not run straight into a
        // held lock.
        released_.notify_all();
    }
    // The fault for a request to `path`; a fault limited to K requests is used up by K calls.
    std::optional<Fault> take_fault(const std::string& path) {
        std::lock_guard lock(mutex_);
        Fault* found = nullptr;
        if (auto it = exact_faults_.find(path); it != exact_faults_.end()) {
            found = &it->second;
        } else {
            size_t longest = 0;
            // The longest matching prefix wins: with "/a*" and "/a/b*" set, /a/b/c takes the fault
            // of the second.
            for (auto& [prefix, fault] : prefix_faults_) {
                if (path.rfind(prefix, 0) == 0 && (!found || prefix.size() >= longest)) {
                    found = &fault;
                    longest = prefix.size();
                }
            }
        }
        if (!found || found->remaining == 0)
            return std::nullopt;
        // With a count of 2, two calls return the fault and leave 1 and then 0; the third finds 0
        // and returns nothing. -1 is not counted down, so such a fault lasts until it is cleared
        // or replaced.
        if (found->remaining > 0)
            --found->remaining;
        // A copy, so the handler can use the body, and move from it, without the lock and while
        // another thread clears or replaces the entry.
        return *found;
    }
    // Blocks until the faults are cleared.
    void wait_for_release() {
        std::unique_lock lock(mutex_);
        // Read under the same lock that wait gives up while it sleeps, so a clear after this point
        // cannot be missed. The predicate also sends spurious wake-ups back to sleep.
        auto generation = generation_;
        released_.wait(lock, [&] { return generation_ != generation; });
    }

    void set_latency(int ms) {
        std::lock_guard lock(mutex_);
        latency_ms_ = ms;
    }
    int latency_ms() const {
        std::lock_guard lock(mutex_);
        return latency_ms_;
    }

    void set_gzip(bool on) { gzip_ = on; }
    bool gzip() const { return gzip_; }
    void set_validators(bool etag, bool last_modified) {
        etag_ = etag;
        last_modified_ = last_modified;
    }
    bool etag() const { return etag_; }
    bool last_modified() const { return last_modified_; }

  private:
    // The three switches are atomic, so handlers read them without a lock; mutex_ guards the
    // fields that follow it, latency_ms_ included.
    std::atomic<bool> gzip_;
    std::atomic<bool> etag_;
    std::atomic<bool> last_modified_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::vector<LoggedRequest> requests_;
    std::map<std::string, Fault> exact_faults_;
    std::map<std::string, Fault> prefix_faults_;
    std::map<std::string, int> delays_;
    unsigned long generation_ = 0;
    int latency_ms_ = 0;
};

// The request target as logged: the decoded path, with the raw query string when there is one.
std::string logged_target(const httplib::Request& request) {
    // For a request line with /a%20b?x=%31 the log shows "/a b?x=%31": the path is decoded and the
    // query is left as it was sent.
    std::string target = request.path;
    if (auto query = request.target.find('?'); query != std::string::npos)
        target += request.target.substr(query);
    return target;
}

// Every header of that name, joined as a list.
std::string header_list(const httplib::Request& request, const std::string& name) {
    std::string joined;
    // Header names compare without regard to case. Two headers "gzip" and "br" become "gzip, br",
    // which split_list reads like a single header; no header at all gives an empty text.
    for (auto [it, end] = request.headers.equal_range(name); it != end; ++it)
        joined += (joined.empty() ? "" : ", ") + it->second;
    return joined;
}

std::string accept_encoding_of(const httplib::Request& request) {
    return header_list(request, "Accept-Encoding");
}

// A document's validators: an ETag from its bytes (computed once per path) and one
// Last-Modified for everything, the time the mirror started.
class Validators {
  public:
    // Formats the time as an HTTP date, in GMT and with English names: the program sets no locale,
    // so strftime uses the C one.
    Validators() {
        std::time_t now = std::time(nullptr);
        std::tm utc{};
        ::gmtime_r(&now, &utc);
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        last_modified_ = text;
    }
    std::string etag(const std::string& path, std::string_view body) {
        std::lock_guard lock(mutex_);
        // After the first call for a path the body is no longer looked at, so this relies on
        // documents staying the same while the mirror runs. The lock covers the hashing too: a
        // second thread cannot see the tag while it is still empty.
        auto [it, inserted] = etags_.try_emplace(path);
        if (inserted)
            it->second = "\"" + std::to_string(std::hash<std::string_view>()(body)) + "\"";
        return it->second;
    }
    // Needs no lock, since the text is not changed after construction.
    const std::string& last_modified() const { return last_modified_; }

  private:
    std::mutex mutex_;
    std::map<std::string, std::string> etags_;
    std::string last_modified_;
};

// Whether the request's validators name the document's current bytes: If-None-Match decides
// when given (a list, or "*"); else If-Modified-Since when it is the Last-Modified sent.
bool not_modified(const httplib::Request& request, const std::string& etag,
                  const std::string& last_modified) {
    if (request.has_header("If-None-Match")) {
        // With ETags switched off nothing can match, and the date is not tried instead: a given
        // If-None-Match settles the answer alone.
        if (etag.empty())
            return false;
        std::string listed = header_list(request, "If-None-Match");
        if (listed == "*")
            return true;
        for (std::string_view item : tamsel::mirror::split_list(listed)) {
            // Weak tags count as equal to strong ones: W/"12" matches "12".
            if (item.starts_with("W/"))
                item.remove_prefix(2);
            if (item == etag)
                return true;
        }
        return false;
    }
    // Compared as text, not as a time, so a later date than the one sent also counts as changed.
    // The check for empty matters when Last-Modified is off: a missing request header reads as
    // empty too and would match it.
    return !last_modified.empty() && request.get_header_value("If-Modified-Since") == last_modified;
}

// Writes `bytes` under a Content-Length of their whole size, through a content provider: httplib
// compresses set_content bodies by itself (per request, and any text type), which the mirror
// decides instead. `owner` keeps the bytes alive. With a rate (bytes per second), each slice
// waits until a link of that speed would have carried everything sent so far. With `cut_at`,
// the body stops there and the connection is dropped.
void send_bytes(httplib::Response& response, std::string_view bytes,
                std::shared_ptr<const std::string> owner, const std::string& type,
                double bytes_per_second = 0, size_t cut_at = std::string_view::npos) {
    // An empty body has nothing to slice, pace or cut, so it goes out without a provider.
    if (bytes.empty()) {
        response.set_content("", type);
        return;
    }
    const size_t end = std::min(cut_at, bytes.size());
    // Paced bodies use small slices so that the waits are short: at 125000 bytes per second, 16384
    // bytes take about 0.13 s, while a slice of 1 MiB would arrive in bursts 8 s apart.
    const size_t slice = bytes_per_second > 0 ? 16 * 1024 : 1 << 20;
    // Paced by the bytes this response sent, not by offset: a range starts anywhere.
    struct Pace {
        std::optional<Clock::time_point> start;
        size_t sent = 0;
    };
    // Shared, because httplib stores the provider as a std::function, which may be copied; every
    // copy has to count in the same Pace.
    auto pace = std::make_shared<Pace>();
    response.set_content_provider(
        bytes.size(), type,
        [bytes, owner, end, slice, bytes_per_second, pace](size_t offset, size_t length,
                                                           httplib::DataSink& sink) {
            // The clock starts with the first slice, so time spent before the body does not count
            // as sending time.
            if (!pace->start)
                pace->start = Clock::now();
            // Reached when a range starts at or beyond the cut. Returning false makes httplib give
            // up on the body and close the connection.
            if (offset >= end)
                return false;
            size_t n = std::min({length, end - offset, slice});
            if (!sink.write(bytes.data() + offset, n))
                return false;
            pace->sent += n;
            // Waits for a point in time counted from the start, not for a fixed pause, so time
            // spent in write is not added on top. At 125000 bytes per second the first 16384 bytes
            // are due at 0.131 s and the second at 0.262 s.
            if (bytes_per_second > 0)
                std::this_thread::sleep_until(
                    *pace->start +
                    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(pace->sent) / bytes_per_second)));
            // False only once a cut has been reached. For 4096 bytes cut at 2048, the first slice
            // sends 2048, nothing is left below end, and end is not the full size, so the
            // connection drops with half the promised body sent.
            return offset + n < end || end == bytes.size();
        });
}

void send_owned(httplib::Response& response, std::string bytes, const std::string& type,
                double bytes_per_second = 0) {
    // The body is written after the handler has returned, so the text moves to the heap and the
    // provider's copy of owner keeps it there until the response is done.
    auto owner = std::make_shared<const std::string>(std::move(bytes));
    send_bytes(response, *owner, owner, type, bytes_per_second);
}

// Used for the control API's answers, which are not held to the rate limit.
void reply_text(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    send_owned(response, text, "text/plain; charset=utf-8");
}

// The bytes to send for a document: its gzip body when compression is on and the client takes
// gzip. JSON documents say that their answer depends on Accept-Encoding while compression is on.
std::string_view representation(httplib::Response& response, const Site& site,
                                const Document& document, const httplib::Request& request,
                                const ControlState& control) {
    // Returns a view into the Site, so callers pass no owner to send_bytes; the headers are set on
    // the response as a side effect. A path without a gzip body is sent as it is, without Vary.
    auto gzip_body = site.gzip_bodies.find(request.path);
    if (gzip_body == site.gzip_bodies.end() || !control.gzip())
        return document.body;
    // Set before the client's wish is looked at, because the plain answer depends on
    // Accept-Encoding just as much as the compressed one.
    response.set_header("Vary", "Accept-Encoding");
    if (!tamsel::mirror::accepts_gzip(accept_encoding_of(request)))
        return document.body;
    response.set_header("Content-Encoding", "gzip");
    return gzip_body->second;
}

// Sends half of the bytes on the wire (of the gzip body when that is what the client gets) under
// a Content-Length for all of them, then drops the connection.
void reply_truncated(httplib::Response& response, const Site& site, const httplib::Request& request,
                     const ControlState& control, double bytes_per_second) {
    response.status = 200;
    auto doc = site.documents.find(request.path);
    if (doc == site.documents.end()) {
        // A path without a document can be truncated too: it gets 2048 of 4096 filler bytes.
        auto filler = std::make_shared<const std::string>(4096, 'x');
        send_bytes(response, *filler, filler, "text/plain", bytes_per_second, filler->size() / 2);
        return;
    }
    std::string_view bytes = representation(response, site, doc->second, request, control);
    send_bytes(response, bytes, nullptr, doc->second.content_type, bytes_per_second,
               bytes.size() / 2);
}

// Headers with a Content-Length, then nothing until the faults are cleared.
void reply_stalled_body(httplib::Response& response, ControlState& control) {
    response.status = 200;
    response.set_content_provider(4096, "application/octet-stream",
                                  [&control](size_t, size_t, httplib::DataSink& sink) {
                                      // Blocks the worker thread that serves this connection.
                                      // After the release the promised 4096 bytes are sent in one
                                      // go, so the response ends as a complete one.
                                      control.wait_for_release();
                                      std::string rest(4096, 'x');
                                      sink.write(rest.data(), rest.size());
                                      return true;
                                  });
}

// A chunked body that never ends; it stops when the client hangs up.
void reply_endless(httplib::Response& response) {
    response.status = 200;
    response.set_chunked_content_provider("application/octet-stream",
                                          [](size_t, httplib::DataSink& sink) {
                                              // Built once and shared by all endless responses,
                                              // which only read it. A failed write returns false,
                                              // and that is what ends the loop after the client
                                              // has gone.
                                              static const std::string block(64 * 1024, 'x');
                                              return sink.write(block.data(), block.size());
                                          });
}

// Resets the request's connection (RST, no response). httplib does not hand the socket to
// handlers, so it is found among the open descriptors by the client's port.
void reset_connection(const httplib::Request& request) {
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds)
        return;
    while (dirent* entry = ::readdir(fds)) {
        int fd = std::atoi(entry->d_name);
        // Skips the standard streams, and also "." and "..", for which atoi gives 0.
        if (fd <= 2)
            continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        // getpeername fails for descriptors that are not connected sockets, such as files and the
        // listening socket, which are passed over. remote_port is in host byte order, hence the
        // ntohs.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != request.remote_port)
            continue;
        // Disconnecting an established TCP socket sends a reset; httplib's later write fails
        // and it closes the descriptor itself.
        sockaddr unspecified{};
        unspecified.sa_family = AF_UNSPEC;
        ::connect(fd, &unspecified, sizeof unspecified);
        break;
    }
    ::closedir(fds);
}

// The same size always compresses to the same bytes: tests that set the fault again wait once.
std::string cached_gzip_bomb(size_t expanded_size) {
    static std::mutex mutex;
    static std::map<size_t, std::string> bombs;
    // Held while compressing, so two requests for the same new size do the work once and the
    // second gets the finished bytes. Each size stays in memory until the process ends.
    std::lock_guard lock(mutex);
    auto [it, inserted] = bombs.try_emplace(expanded_size);
    if (inserted)
        it->second = tamsel::mirror::gzip_bomb(expanded_size);
    return it->second;
}

// The handlers only read or change ControlState and Site; install_content acts on the new state
// from the next request on. They hold references, so both objects must live as long as the server
// runs.
void install_control_routes(httplib::Server& server, ControlState& control, const Site& site) {
    // Actions answer GET as well as POST, so that a plain curl URL works by hand.
    auto action = [&server](const std::string& path, httplib::Server::Handler handler) {
        server.Get(path, handler);
        server.Post(path, std::move(handler));
    };
    auto path_param = [](const httplib::Request& request,
                         httplib::Response& response) -> std::optional<std::string> {
        // Answers 400 itself when the path is missing or empty, so a caller that gets nullopt only
        // has to return.
        if (!request.has_param("path") || request.get_param_value("path").empty()) {
            reply_text(response, 400, "missing parameter path\n");
            return std::nullopt;
        }
        return request.get_param_value("path");
    };
    action("/__control/fault", [&control, path_param](const httplib::Request& request,
                                                      httplib::Response& response) {
        auto path = path_param(request, response);
        if (!path)
            return;
        // Text that is not a number gives 0 from atoi and is then refused by the range check.
        int status = request.has_param("status")
                         ? std::atoi(request.get_param_value("status").c_str())
                         : 500;
        if (status < 100 || status > 999)
            return reply_text(response, 400, "bad status\n");
        // The request body becomes the fault's body, so a POST can choose the error text.
        // retry_after and remaining keep their -1 unless parameters set them.
        Fault fault{FaultKind::Status, status, request.body};
        // Negative counts become 0, since -1 would mean no limit. A count of 0 stores a fault that
        // does not fire but still hides a prefix fault for the same path.
        if (request.has_param("count"))
            fault.remaining = std::max(0, std::atoi(request.get_param_value("count").c_str()));
        if (request.has_param("retry_after"))
            fault.retry_after =
                std::max(0, std::atoi(request.get_param_value("retry_after").c_str()));
        control.set_fault(*path, std::move(fault));
        reply_text(response, 200, "ok\n");
    });
    // Faults without parameters beyond the path (and count).
    for (const auto& [name, kind] : std::vector<std::pair<std::string, FaultKind>>{
             {"stall-body", FaultKind::StallBody},
             {"endless", FaultKind::Endless},
             {"reset-connection", FaultKind::ResetConnection}}) {
        // kind is copied into the handler because the loop's list is gone by the time a request
        // arrives.
        action("/__control/" + name, [&control, path_param, kind = kind](
                                         const httplib::Request& request,
                                         httplib::Response& response) {
            auto path = path_param(request, response);
            if (!path)
                return;
            Fault fault{kind, 200, {}};
            if (request.has_param("count"))
                fault.remaining = std::max(0, std::atoi(request.get_param_value("count").c_str()));
            control.set_fault(*path, std::move(fault));
            reply_text(response, 200, "ok\n");
        });
    }
    action("/__control/redirect", [&control, path_param](const httplib::Request& request,
                                                         httplib::Response& response) {
        auto path = path_param(request, response);
        if (!path)
            return;
        if (!request.has_param("to") || request.get_param_value("to").empty())
            return reply_text(response, 400, "missing parameter to\n");
        // The target travels in the body field. There is no count here, so the redirect holds
        // until it is cleared or replaced.
        control.set_fault(*path, Fault{FaultKind::Redirect, 302, request.get_param_value("to")});
        reply_text(response, 200, "ok\n");
    });
    action("/__control/truncate", [&control, path_param](const httplib::Request& request,
                                                         httplib::Response& response) {
        auto path = path_param(request, response);
        if (!path)
            return;
        Fault fault{FaultKind::Truncated, 200, {}};
        if (request.has_param("count"))
            fault.remaining = std::max(0, std::atoi(request.get_param_value("count").c_str()));
        control.set_fault(*path, std::move(fault));
        reply_text(response, 200, "ok\n");
    });
    // A gzip body for P that expands past any sane size: sent whether or not it was asked for,
    // as a hostile server would. Compressed here, once for each size.
    action("/__control/gzip-bomb", [&control, path_param](const httplib::Request& request,
                                                          httplib::Response& response) {
        auto path = path_param(request, response);
        if (!path)
            return;
        long long size = 70LL << 20;
        if (request.has_param("size")) {
            const std::string text = request.get_param_value("size");
            char* end = nullptr;
            size = std::strtoll(text.c_str(), &end, 10);
            // An overflowing number becomes the largest long long and fails the upper limit. The
            // lower limit keeps gzip_bomb from throwing over a size too small for its brackets.
            if (end == text.c_str() || *end != '\0' || size < 16 || size > (16LL << 30))
                return reply_text(response, 400, "bad size (16 to 17179869184 bytes)\n");
        }
        // Compressed while the control call waits, so the request that later meets the fault is
        // not slowed by it.
        Fault fault{FaultKind::GzipBomb, 200, cached_gzip_bomb(static_cast<size_t>(size))};
        if (request.has_param("count"))
            fault.remaining = std::max(0, std::atoi(request.get_param_value("count").c_str()));
        control.set_fault(*path, std::move(fault));
        reply_text(response, 200, "ok\n");
    });
    action("/__control/gzip",
           [&control](const httplib::Request& request, httplib::Response& response) {
               const std::string on = request.get_param_value("on");
               // A missing parameter reads as empty, so this one test covers both missing and
               // wrong values.
               if (on != "0" && on != "1")
                   return reply_text(response, 400, "missing or bad parameter on (0 or 1)\n");
               control.set_gzip(on == "1");
               reply_text(response, 200, "ok\n");
           });
    action("/__control/stall",
           [&control, path_param](const httplib::Request& request, httplib::Response& response) {
               auto path = path_param(request, response);
               if (!path)
                   return;
               // The status of 0 is not sent: after the release the request goes on to its normal
               // route, which sets its own.
               control.set_fault(*path, Fault{FaultKind::Stall, 0, {}});
               reply_text(response, 200, "ok\n");
           });
    action("/__control/latency",
           [&control](const httplib::Request& request, httplib::Response& response) {
               int ms = std::atoi(request.get_param_value("ms").c_str());
               // A missing ms reads as 0 from atoi, so has_param is needed to tell it from a real
               // 0, which switches the latency off.
               if (!request.has_param("ms") || ms < 0)
                   return reply_text(response, 400, "missing or bad parameter ms\n");
               control.set_latency(ms);
               reply_text(response, 200, "ok\n");
           });
    action("/__control/delay",
           [&control, path_param](const httplib::Request& request, httplib::Response& response) {
               auto path = path_param(request, response);
               if (!path)
                   return;
               int ms = std::atoi(request.get_param_value("ms").c_str());
               if (!request.has_param("ms") || ms < 0)
                   return reply_text(response, 400, "missing or bad parameter ms\n");
               control.set_delay(*path, ms);
               reply_text(response, 200, "ok\n");
           });
    action("/__control/clear", [&control](const httplib::Request&, httplib::Response& response) {
        control.clear_faults();
        reply_text(response, 200, "ok\n");
    });
    action("/__control/reset", [&control](const httplib::Request&, httplib::Response& response) {
        control.reset_requests();
        reply_text(response, 200, "ok\n");
    });
    action("/__control/validators",
           [&control](const httplib::Request& request, httplib::Response& response) {
               const std::string etag = request.get_param_value("etag");
               const std::string last_modified = request.get_param_value("last_modified");
               // Both parameters are required, so each call states the full setting and does not
               // depend on an earlier one.
               if ((etag != "0" && etag != "1") || (last_modified != "0" && last_modified != "1"))
                   return reply_text(response, 400,
                                     "missing or bad parameter etag or last_modified (0 or 1)\n");
               control.set_validators(etag == "1", last_modified == "1");
               reply_text(response, 200, "ok\n");
           });
    server.Get("/__control/requests",
               [&control](const httplib::Request& request, httplib::Response& response) {
                   // A list of logged header names: "accept-encoding,if-none-match".
                   std::vector<std::string> with;
                   // Kept in a variable because split_list returns views into it, which must stay
                   // valid through the loop.
                   const std::string listed = request.get_param_value("with");
                   for (std::string_view name : tamsel::mirror::split_list(listed)) {
                       with.emplace_back(name);
                       // Names must be lower-case, as the log stores them. No "with" gives an
                       // empty list and plain targets; a trailing comma gives an empty name, which
                       // is refused.
                       if (std::find(kLoggedHeaders.begin(), kLoggedHeaders.end(), with.back()) ==
                           kLoggedHeaders.end())
                           return reply_text(response, 400, "bad parameter with\n");
                   }
                   reply_text(response, 200, control.requests_text(with));
               });
    server.Get("/__control/game-version-ids",
               [&site](const httplib::Request&, httplib::Response& response) {
                   std::string text;
                   for (const auto& id : site.game_version_ids)
                       text += id + "\n";
                   reply_text(response, 200, text);
               });
}

void install_content(httplib::Server& server, ControlState& control, const Site& site, bool verbose,
                     double bytes_per_second) {
    // Runs before any route is chosen. Handled ends the request with the response set here;
    // Unhandled passes it on to the routes, so a request without a fault reaches the document
    // handler below.
    server.set_pre_routing_handler([&control, &site, verbose, bytes_per_second](
                                       const httplib::Request& request,
                                       httplib::Response& response) {
        using Result = httplib::Server::HandlerResponse;
        if (request.path.rfind(kControlPrefix, 0) == 0 || request.has_header(kBypassHeader))
            return Result::Unhandled;
        const std::string accept_encoding = accept_encoding_of(request);
        LoggedRequest logged{logged_target(request), {}};
        for (const auto& name : kLoggedHeaders) {
            if (request.has_header(name))
                logged.headers[name] = header_list(request, name);
        }
        // Logged before the waits and the faults, so a test can see that a request has arrived
        // while it is still being held.
        control.log_request(std::move(logged));
        if (verbose)
            std::cerr << "tamsel-mirror: " << request.method << " " << request.target
                      << (accept_encoding.empty() ? ""
                                                  : " (Accept-Encoding: " + accept_encoding + ")")
                      << "\n";
        // The two waits add up: a latency of 100 and a delay of 50 hold the request for 150 ms.
        // Each sleeps on the worker thread and outside the state's lock, so other requests go on.
        if (int ms = control.latency_ms(); ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (int ms = control.delay_for(request.path); ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        // Looked up after the waits, so a fault set or cleared while the request was held still
        // counts.
        auto fault = control.take_fault(request.path);
        if (!fault)
            return Result::Unhandled;
        switch (fault->kind) {
            case FaultKind::Status:
                response.status = fault->status;
                if (fault->retry_after >= 0)
                    response.set_header("Retry-After", std::to_string(fault->retry_after));
                // As given: fault bodies are never compressed.
                send_owned(response, std::move(fault->body), "text/plain; charset=utf-8",
                           bytes_per_second);
                return Result::Handled;
            case FaultKind::StallBody:
                reply_stalled_body(response, control);
                return Result::Handled;
            case FaultKind::Endless:
                reply_endless(response);
                return Result::Handled;
            case FaultKind::ResetConnection:
                reset_connection(request);
                response.status = 500;
                return Result::Handled;
            case FaultKind::Redirect:
                response.set_redirect(fault->body, fault->status);
                return Result::Handled;
            case FaultKind::Truncated:
                reply_truncated(response, site, request, control, bytes_per_second);
                return Result::Handled;
            case FaultKind::GzipBomb:
                response.status = 200;
                response.set_header("Content-Encoding", "gzip");
                send_owned(response, std::move(fault->body), "application/json", bytes_per_second);
                return Result::Handled;
            case FaultKind::Stall:
                control.wait_for_release();
                return Result::Unhandled;
        }
        return Result::Unhandled;
    });
    // Matches every path, and httplib tries routes in the order they were added, so the control
    // routes have to be installed before this one.
    server.Get(
        ".*", [&site, &control, bytes_per_second, validators = std::make_shared<Validators>()](
                  const httplib::Request& request, httplib::Response& response) {
            // The large jar is kept apart from the documents and goes out without validators or
            // compression.
            if (site.large_server_jar_paths.contains(request.path)) {
                response.status = 200;
                send_bytes(response, site.large_server_jar, nullptr, "application/java-archive",
                           bytes_per_second);
                return;
            }
            auto doc = site.documents.find(request.path);
            if (doc == site.documents.end()) {
                response.status = 404;
                send_owned(response, "Not found: " + request.path + "\n",
                           "text/plain; charset=utf-8", bytes_per_second);
                return;
            }
            // Taken from the uncompressed body, so the plain and the gzip answer carry the same
            // tag. An empty text here means that the validator is switched off.
            const std::string etag =
                control.etag() ? validators->etag(request.path, doc->second.body) : std::string();
            const std::string last_modified =
                control.last_modified() ? validators->last_modified() : std::string();
            // Set before the 304 check, so that a 304 carries the validators as well.
            if (!etag.empty())
                response.set_header("ETag", etag);
            if (!last_modified.empty())
                response.set_header("Last-Modified", last_modified);
            if (not_modified(request, etag, last_modified)) {
                response.status = 304;
                return;
            }
            response.status = 200;
            // representation sets its headers while the arguments are evaluated, before send_bytes
            // sets up the body. No owner is needed, because the Site holds the bytes.
            send_bytes(response, representation(response, site, doc->second, request, control),
                       nullptr, doc->second.content_type, bytes_per_second);
        });
}

bool write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

}  // namespace

// The order of the steps matters: the port is bound first because the site is built with the base
// URL, and the URL is printed last, when everything is in place. Ends with 2 for bad arguments and
// 1 when the set-up fails.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the server
    auto options = parse_options(argc, argv);
    if (!options)
        return 2;

    // Declared before the server so that it is destroyed after it.
    std::optional<tamsel::mirror::TlsMaterial> tls;
    std::unique_ptr<httplib::Server> server;
    try {
        if (options->tls) {
            tls = tamsel::mirror::generate_tls_material();
            fs::path ca_out = options->ca_out;
            if (ca_out.empty())
                ca_out = fs::temp_directory_path() /
                         ("tamsel-mirror-ca-" + std::to_string(::getpid()) + ".pem");
            // Written before the base URL is printed, so a test that has read the URL finds the
            // certificate in place.
            if (!write_file(ca_out, tls->ca_pem)) {
                std::cerr << "tamsel-mirror: cannot write " << ca_out << "\n";
                return 1;
            }
            std::cerr << "tamsel-mirror: CA certificate in " << ca_out.string() << "\n";
            server =
                std::make_unique<httplib::SSLServer>(tls->server_cert.get(), tls->server_key.get());
        } else {
            server = std::make_unique<httplib::Server>();
        }
    } catch (const std::exception& e) {
        std::cerr << "tamsel-mirror: " << e.what() << "\n";
        return 1;
    }
    if (!server->is_valid()) {
        std::cerr << "tamsel-mirror: cannot set up the server\n";
        return 1;
    }

    // Keep-alive connections and stalled requests hold worker threads; the default pool is small.
    server->new_task_queue = [] { return new httplib::ThreadPool(128); };
    int listen_fd = -1;
    // Replaces httplib's own socket options, so address reuse has to be asked for here. The
    // callback runs during the bind below and also records the descriptor for the later listen
    // call.
    server->set_socket_options([&listen_fd](socket_t fd) {
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Accepted sockets inherit this: headers and body go out without waiting for an ACK.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        listen_fd = fd;
    });
    int port = options->port;
    if (port == 0) {
        port = server->bind_to_any_port("127.0.0.1");
    } else if (!server->bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    // Both ways of binding report failure through this one test: -1 from either, or no usable
    // port.
    if (port <= 0) {
        std::cerr << "tamsel-mirror: cannot listen on 127.0.0.1:" << options->port << "\n";
        return 1;
    }
    // The packaged library listens with a backlog of 5, which stalls parallel connects.
    if (listen_fd >= 0)
        ::listen(listen_fd, 128);

    // Uses the port actually bound, which differs from the option when that was 0.
    std::string base_url = std::string(options->tls ? "https" : "http") + "://" + options->host +
                           ":" + std::to_string(port);
    Site site;
    try {
        site = tamsel::mirror::build_site({base_url, options->data_dir, options->standin_classes,
                                           options->extra_libraries,
                                           static_cast<size_t>(options->server_jar_size)});
    } catch (const std::exception& e) {
        std::cerr << "tamsel-mirror: " << e.what() << "\n";
        return 1;
    }

    ControlState control(options->latency_ms, options->gzip, options->validators);
    // Has to come before install_content, whose catch-all route would otherwise answer the GET
    // requests for the control paths. The rate passed there is in bytes: 50 Mbit/s becomes 6250000
    // bytes per second.
    install_control_routes(*server, control, site);
    // Mbit/s as links count them: 10^6 bits.
    install_content(*server, control, site, options->verbose, options->rate_limit_mbit * 1e6 / 8);

    if (options->exit_on_stdin_eof) {
        // The parent holds the other end of stdin: when it goes away, so does the mirror.
        std::thread([] {
            char buffer[256];
            // Whatever arrives is thrown away; the end of the input, or a read error, ends the
            // loop and the whole process. _exit skips destructors, which must not run while the
            // server's threads are still using the objects.
            while (::read(0, buffer, sizeof buffer) > 0) {
            }
            ::_exit(0);
        }).detach();
    }
    // endl flushes, so a parent reading through a pipe gets the line at once. The socket is
    // already listening, so a connection made right after that waits in the queue until the call
    // below accepts it.
    std::cout << base_url << std::endl;
    std::cerr << "tamsel-mirror: serving " << site.documents.size() << " documents from "
              << options->data_dir.string() << " at " << base_url << "\n";
    server->listen_after_bind();
    return 0;
}
