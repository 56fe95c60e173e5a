// tamsel-mirror: an offline stand-in for the remote services the installer talks to, with a control
// API that lets tests inject faults and see which paths were requested.
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "site.h"
#include "tls.h"

namespace {

namespace fs = std::filesystem;
using tamsel::mirror::Site;

// Requests under this prefix leave the pre-routing handler before the log, the delays and the
// faults. A test can therefore still reach the control API while a fault set for "*" covers all
// other paths.
constexpr const char* kControlPrefix = "/__control/";
// A request with this header, whatever its value, is treated like a control request: it is not
// logged, delayed or faulted, and gets the site's normal answer.
constexpr const char* kBypassHeader = "X-Mirror-Bypass";

struct Options {
    // 0 lets the system choose a free port; main then takes the real one from the bind call.
    int port = 0;
    fs::path data_dir = TAMSEL_MIRROR_DEFAULT_DATA;
    fs::path standin_classes = TAMSEL_MIRROR_DEFAULT_STANDIN;
    bool tls = false;
    std::string host = "127.0.0.1";  // in the base URL only: it always listens on 127.0.0.1
    // Used with --tls. When empty, main picks a name in the temporary directory that contains the
    // process id.
    fs::path ca_out;
    // The starting value; /__control/latency replaces it while the server runs.
    int latency_ms = 0;
    int extra_libraries = 0;
    long long server_jar_size = 0;
    bool verbose = false;
    bool exit_on_stdin_eof = false;
};

constexpr const char* kUsage =
    "usage: tamsel-mirror [--port N] [--host NAME] [--data DIR] [--standin-classes DIR]\n"
    "                     [--tls [--ca-out FILE]]\n"
    "                     [--latency MS] [--extra-libraries N] [--server-jar-size BYTES]\n"
    "                     [--verbose] [--exit-on-stdin-eof]\n"
    "Serves the offline mirror on 127.0.0.1 and prints its base URL as the first line on stdout.\n";

// Returns nullopt after printing the offending option and the usage to stderr; --help ends the
// process from here. An option given twice keeps its last value.
std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument and advances the loop's index past it, so the loop does not read
        // a value as an option. Whatever follows is taken, even if it starts with "--"; nullopt
        // means the option came last.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc)
                return std::nullopt;
            return std::string(argv[++i]);
        };
        // Accepts a whole decimal number from 0 to 86400000 and leaves the target alone otherwise.
        // "80x" fails because parsing stops at the x, an empty string because parsing never
        // starts. strtol clamps an overflowing number to a value beyond the limit, so that fails
        // too, and the limit keeps the cast to int exact.
        auto number = [&](int& target) {
            auto text = value();
            if (!text)
                return false;
            char* end = nullptr;
            long parsed = std::strtol(text->c_str(), &end, 10);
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
            // The number is already stored when its upper limit is tested; that does no harm
            // because a failed option discards the whole set of options.
            ok = number(options.port) && options.port <= 65535;
        } else if (arg == "--host") {
            auto text = value();
            // An empty optional compares unequal to both names, so a missing value is refused here
            // as well.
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
            ok = number(options.extra_libraries) && options.extra_libraries <= 1000;
        } else if (arg == "--server-jar-size") {
            auto text = value();
            char* end = nullptr;
            // With no value, parsed is -1 and end stays null, so the test of text must come before
            // end is dereferenced. The limit is inclusive: 4294967296 is accepted and 4294967297
            // is not.
            long long parsed = text ? std::strtoll(text->c_str(), &end, 10) : -1;
            ok = text && end != text->c_str() && *end == '\0' && parsed >= 0 &&
                 parsed <= (1LL << 32);
            options.server_jar_size = ok ? parsed : 0;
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

// How the pre-routing handler treats a request that matches a fault. Stall differs from the
// others: once released, the request goes on to the normal routes, while the other kinds replace
// the answer.
enum class FaultKind { Status, Truncated, Stall, StallBody, Endless, ResetConnection, Redirect };

struct Fault {
    FaultKind kind = FaultKind::Status;
    // Read for Status and Redirect; the other kinds set their own status, so what their routes
    // store here has no effect.
    int status = 500;
    std::string body;      // Redirect: the location
    int retry_after = -1;  // Status: a Retry-After header (seconds) when 0 or more
    // Counted down by take_fault. At 0 the fault is used up but keeps its place in the map until
    // it is replaced or cleared.
    int remaining = -1;    // requests the fault still applies to; -1: all
};

// Faults, latency and the request log, shared by the server's worker threads.
class ControlState {
  public:
    explicit ControlState(int latency_ms) : latency_ms_(latency_ms) {}

    // Keeps requests in the order they get the lock, with repeats, so a test can count how often a
    // path was fetched.
    void log_request(const std::string& target) {
        std::lock_guard lock(mutex_);
        requests_.push_back(target);
    }
    // Builds the text under the lock, so it shows one moment of the log even while other workers
    // add to it. One target per line, empty when nothing was logged.
    std::string requests_text() const {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& request : requests_)
            text += request + "\n";
        return text;
    }
    // Empties the log alone; faults, delays and latency stay as they are.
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
        // Unlike the fault maps, this one keeps the "*" in its key; delay_for strips it when
        // matching.
        delays_[path] = ms;
    }
    int delay_for(const std::string& path) const {
        std::lock_guard lock(mutex_);
        // The first matching pattern in the map's sort order decides, not the longest as in
        // take_fault. With "/a*" and "/a/b" both set, a request for "/a/b" gets the delay of
        // "/a*", because "*" sorts before "/".
        for (const auto& [pattern, ms] : delays_) {
            bool prefix = !pattern.empty() && pattern.back() == '*';
            if (prefix ? path.starts_with(pattern.substr(0, pattern.size() - 1)) : path == pattern)
                return ms;
        }
        return 0;
    }

    // Drops faults and delays and lets go of the requests blocked in wait_for_release. Latency and
    // the request log are kept.
    void clear_faults() {
        {
            std::lock_guard lock(mutex_);
            exact_faults_.clear();
            prefix_faults_.clear();
            delays_.clear();
            // Waiters watch this number rather than the maps, so they are released even if a test
            // sets a new fault before they wake up.
            ++generation_;
        }
        // Notified after the lock is dropped, so that woken threads do not run straight into a
        // held mutex.
        released_.notify_all();
    }
    // The fault for a request to `path`; a fault limited to K requests is used up by K calls.
    std::optional<Fault> take_fault(const std::string& path) {
        // An exact path wins over prefixes, and among prefixes the longest match wins. Finding the
        // fault and counting it down happen under one lock, so two workers cannot both take the
        // last use.
        std::lock_guard lock(mutex_);
        Fault* found = nullptr;
        if (auto it = exact_faults_.find(path); it != exact_faults_.end()) {
            found = &it->second;
        } else {
            // With faults on "/v2/" and "/v2/versions/", a request for "/v2/versions/loader" gets
            // the second, since 13 characters beat 4.
            size_t longest = 0;
            for (auto& [prefix, fault] : prefix_faults_) {
                if (path.rfind(prefix, 0) == 0 && (!found || prefix.size() >= longest)) {
                    found = &fault;
                    longest = prefix.size();
                }
            }
        }
        // A used-up fault counts as no fault, and there is no second search: a spent exact entry
        // still hides a prefix fault that would match.
        if (!found || found->remaining == 0)
            return std::nullopt;
        // A count of 2 goes to 1, then 0, and the third request finds nothing. The unlimited -1 is
        // never decremented.
        if (found->remaining > 0)
            --found->remaining;
        // Returned as a copy, so the caller can act on it without the lock while other requests
        // change or clear the entry.
        return *found;
    }
    // Blocks until the faults are cleared.
    void wait_for_release() {
        // The wait gives up the mutex while it blocks; without that, clear_faults could never get
        // in to release it.
        std::unique_lock lock(mutex_);
        // Remembers the generation at the time of the call. Comparing with it also sends spurious
        // wake-ups back to waiting.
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

  private:
    // Guards the data members below. It is mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::vector<std::string> requests_;
    std::map<std::string, Fault> exact_faults_;
    std::map<std::string, Fault> prefix_faults_;
    std::map<std::string, int> delays_;
    // Goes up by one with each clear_faults; what matters is that it changed, not its value.
    unsigned long generation_ = 0;
    int latency_ms_ = 0;
};

// The request target as logged: the decoded path, with the raw query string when there is one.
std::string logged_target(const httplib::Request& request) {
    std::string target = request.path;
    // The path is decoded but the query is not: "/a%20b?v=%31" is logged as "/a b?v=%31".
    if (auto query = request.target.find('?'); query != std::string::npos)
        target += request.target.substr(query);
    return target;
}

void reply_text(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    response.set_content(text, "text/plain; charset=utf-8");
}

// Sends half of the body under a Content-Length for all of it, then drops the connection.
void reply_truncated(httplib::Response& response, const Site& site, const std::string& path) {
    // A path the site has no document for still gets a truncated answer, cut from 4096 filler
    // bytes. The body is held by a shared pointer because the provider runs after this function
    // has returned.
    auto doc = site.documents.find(path);
    auto body = std::make_shared<std::string>(doc != site.documents.end() ? doc->second.body
                                                                          : std::string(4096, 'x'));
    // Half of 0 or 1 bytes is nothing, so short bodies are padded to 2: one byte is sent and one
    // stays missing.
    if (body->size() < 2)
        body->append(2 - body->size(), ' ');
    std::string type = doc != site.documents.end() ? doc->second.content_type : "text/plain";
    response.status = 200;
    response.set_content_provider(body->size(), type,
                                  [body](size_t, size_t, httplib::DataSink& sink) {
                                      // A body of 5 bytes is announced as 5 and 2 are written.
                                      // Returning false tells httplib to give up on the response,
                                      // so the client sees the connection end early.
                                      sink.write(body->data(), body->size() / 2);
                                      return false;
                                  });
}

// Headers with a Content-Length, then nothing until the faults are cleared.
void reply_stalled_body(httplib::Response& response, ControlState& control) {
    response.status = 200;
    response.set_content_provider(4096, "application/octet-stream",
                                  [&control](size_t, size_t, httplib::DataSink& sink) {
                                      // Holds a worker thread until clear_faults. The 4096
                                      // announced bytes are then sent, so a client that is still
                                      // connected gets a complete body.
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
                                              // One block shared by all endless responses, so a
                                              // long download does not allocate again for each
                                              // chunk. The result of the write is passed on:
                                              // false, once the client is gone, ends the body.
                                              static const std::string block(64 * 1024, 'x');
                                              return sink.write(block.data(), block.size());
                                          });
}

// Resets the request's connection (RST, no response). httplib does not hand the socket to
// handlers, so it is found among the open descriptors by the client's port.
void reset_connection(const httplib::Request& request) {
    // Lists this process's own descriptors, which ties the function to Linux.
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds)
        return;
    while (dirent* entry = ::readdir(fds)) {
        // The entries "." and ".." turn into 0 here, so the next test skips them together with the
        // three standard streams.
        int fd = std::atoi(entry->d_name);
        if (fd <= 2)
            continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        // getpeername fails for plain files, for the directory being read and for the listening
        // socket, which leaves connected sockets. The port arrives in network byte order and is
        // converted before it is compared.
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

// Must run before install_content: httplib tries GET patterns in the order they were added, and
// the ".*" there would take the control paths. The handlers keep references to control and site,
// so both must live as long as the server runs.
void install_control_routes(httplib::Server& server, ControlState& control, const Site& site) {
    // Actions answer GET as well as POST, so that a plain curl URL works by hand.
    auto action = [&server](const std::string& path, httplib::Server::Handler handler) {
        // The first registration copies the handler because the second one moves it away.
        server.Get(path, handler);
        server.Post(path, std::move(handler));
    };
    // On nullopt the 400 answer is already written, so callers just return. Handlers capture this
    // lambda by value, since it is gone when this function ends.
    auto path_param = [](const httplib::Request& request,
                         httplib::Response& response) -> std::optional<std::string> {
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
        // Text that is not a number becomes 0 and is refused by the range test below, while a
        // missing parameter means 500.
        int status = request.has_param("status")
                         ? std::atoi(request.get_param_value("status").c_str())
                         : 500;
        if (status < 100 || status > 999)
            return reply_text(response, 400, "bad status\n");
        // The body of the control request becomes the body of the faulty answers.
        Fault fault{FaultKind::Status, status, request.body};
        // Negative counts are raised to 0, because -1 would mean no limit. A count of 0 stores a
        // fault that is already used up. The same clamp on retry_after keeps a negative value from
        // meaning "no header".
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
        // The kind is copied into each handler, which outlives the temporary list this loop runs
        // over.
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
        // Takes no count, so the redirect stays until it is replaced or cleared. The target is
        // stored in the body field, from which the pre-routing handler reads it.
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
    action("/__control/stall",
           [&control, path_param](const httplib::Request& request, httplib::Response& response) {
               auto path = path_param(request, response);
               if (!path)
                   return;
               // The status is not read: after the release the request gets its normal answer.
               control.set_fault(*path, Fault{FaultKind::Stall, 0, {}});
               reply_text(response, 200, "ok\n");
           });
    action("/__control/latency",
           [&control](const httplib::Request& request, httplib::Response& response) {
               // A missing parameter also reads as 0, so has_param is needed to tell it from an
               // explicit ms=0, which switches the latency off.
               int ms = std::atoi(request.get_param_value("ms").c_str());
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
    // Also the way to end stalled requests, which otherwise keep their worker threads blocked.
    action("/__control/clear", [&control](const httplib::Request&, httplib::Response& response) {
        control.clear_faults();
        reply_text(response, 200, "ok\n");
    });
    action("/__control/reset", [&control](const httplib::Request&, httplib::Response& response) {
        control.reset_requests();
        reply_text(response, 200, "ok\n");
    });
    // Reading the log does not add to it, because control paths are not logged.
    server.Get("/__control/requests",
               [&control](const httplib::Request&, httplib::Response& response) {
                   reply_text(response, 200, control.requests_text());
               });
    server.Get("/__control/game-version-ids",
               [&site](const httplib::Request&, httplib::Response& response) {
                   std::string text;
                   for (const auto& id : site.game_version_ids)
                       text += id + "\n";
                   reply_text(response, 200, text);
               });
}

// Sets up the two stages of a content request: the pre-routing handler logs, delays and may answer
// with a fault; Unhandled passes the request on to the routes, and Handled sends the response as
// it stands. The site is only read here, so the workers share it without a lock.
void install_content(httplib::Server& server, ControlState& control, const Site& site,
                     bool verbose) {
    server.set_pre_routing_handler(
        [&control, &site, verbose](const httplib::Request& request, httplib::Response& response) {
            using Result = httplib::Server::HandlerResponse;
            if (request.path.rfind(kControlPrefix, 0) == 0 || request.has_header(kBypassHeader))
                return Result::Unhandled;
            // Logged before the delays and the fault, so requests that stall or fail show up as
            // well.
            control.log_request(logged_target(request));
            if (verbose)
                std::cerr << "tamsel-mirror: " << request.method << " " << request.target << "\n";
            // The two waits add up: a latency of 50 and a delay of 200 hold the request for 250
            // ms. Both values are fetched first and the sleep happens without the lock, so other
            // requests are not held up.
            if (int ms = control.latency_ms(); ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            if (int ms = control.delay_for(request.path); ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            // Looked up after the waits, so a fault that is set or cleared while the request is
            // held back still counts.
            auto fault = control.take_fault(request.path);
            if (!fault)
                return Result::Unhandled;
            switch (fault->kind) {
                case FaultKind::Status:
                    response.status = fault->status;
                    if (fault->retry_after >= 0)
                        response.set_header("Retry-After", std::to_string(fault->retry_after));
                    response.set_content(fault->body, "text/plain; charset=utf-8");
                    return Result::Handled;
                case FaultKind::StallBody:
                    reply_stalled_body(response, control);
                    return Result::Handled;
                case FaultKind::Endless:
                    reply_endless(response);
                    return Result::Handled;
                case FaultKind::ResetConnection:
                    reset_connection(request);
                    // Gives httplib a finished response to write; the client does not see it,
                    // because its connection has been reset.
                    response.status = 500;
                    return Result::Handled;
                case FaultKind::Redirect:
                    response.set_redirect(fault->body, fault->status);
                    return Result::Handled;
                case FaultKind::Truncated:
                    reply_truncated(response, site, request.path);
                    return Result::Handled;
                case FaultKind::Stall:
                    // After the release the request falls through to the routes and gets the
                    // answer it would have had without the fault.
                    control.wait_for_release();
                    return Result::Unhandled;
            }
            return Result::Unhandled;
        });
    server.Get(".*", [&site](const httplib::Request& request, httplib::Response& response) {
        if (site.large_server_jar_paths.contains(request.path)) {
            response.status = 200;
            // A reference to the site's own string: the provider runs after this handler has
            // returned, and the big jar is not copied for each download.
            const std::string& jar = site.large_server_jar;
            response.set_content_provider(
                jar.size(), "application/java-archive",
                [&jar](size_t offset, size_t length, httplib::DataSink& sink) {
                    // Sends at most 1 MiB per call; httplib calls again with the new offset until
                    // the full size is out. A jar of 2.5 MiB takes three calls, the last for half
                    // a MiB.
                    return sink.write(jar.data() + offset, std::min<size_t>(length, 1 << 20));
                });
            return;
        }
        auto doc = site.documents.find(request.path);
        if (doc == site.documents.end())
            return reply_text(response, 404, "Not found: " + request.path + "\n");
        response.status = 200;
        response.set_content(doc->second.body, doc->second.content_type.c_str());
    });
}

bool write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A file that could not be opened also gives false, since writing to it sets the stream's fail
    // state.
    return static_cast<bool>(out);
}

}  // namespace

// The order of the steps matters: the socket is bound first because the site needs the base URL
// with the real port, and the URL is printed last, once the routes are in place. Exits with 2 for
// bad arguments and 1 when the setup fails.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the server
    auto options = parse_options(argc, argv);
    if (!options)
        return 2;

    // Declared before the server, so the certificate and key are destroyed after it.
    std::optional<tamsel::mirror::TlsMaterial> tls;
    std::unique_ptr<httplib::Server> server;
    try {
        if (options->tls) {
            tls = tamsel::mirror::generate_tls_material();
            fs::path ca_out = options->ca_out;
            if (ca_out.empty())
                ca_out = fs::temp_directory_path() /
                         ("tamsel-mirror-ca-" + std::to_string(::getpid()) + ".pem");
            if (!write_file(ca_out, tls->ca_pem)) {
                std::cerr << "tamsel-mirror: cannot write " << ca_out << "\n";
                return 1;
            }
            // Goes to stderr, because the first line on stdout is reserved for the base URL.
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
    // Filled in by the socket options callback, which httplib runs while binding; it is kept for
    // the second listen call below.
    int listen_fd = -1;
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
        // Brings a failed bind to a fixed port to the same value a failed bind_to_any_port gives,
        // so one test covers both.
        port = -1;
    }
    if (port <= 0) {
        std::cerr << "tamsel-mirror: cannot listen on 127.0.0.1:" << options->port << "\n";
        return 1;
    }
    // The packaged library listens with a backlog of 5, which stalls parallel connects.
    if (listen_fd >= 0)
        ::listen(listen_fd, 128);

    std::string base_url = std::string(options->tls ? "https" : "http") + "://" + options->host +
                           ":" + std::to_string(port);
    Site site;
    try {
        // The socket is already listening here, so a client that connects early waits in the
        // backlog until the server starts accepting.
        site = tamsel::mirror::build_site({base_url, options->data_dir, options->standin_classes,
                                           options->extra_libraries,
                                           static_cast<size_t>(options->server_jar_size)});
    } catch (const std::exception& e) {
        std::cerr << "tamsel-mirror: " << e.what() << "\n";
        return 1;
    }

    // The handlers refer to this object and to site, which stay alive in main while
    // listen_after_bind runs.
    ControlState control(options->latency_ms);
    install_control_routes(*server, control, site);
    install_content(*server, control, site, options->verbose);

    if (options->exit_on_stdin_eof) {
        // The parent holds the other end of stdin: when it goes away, so does the mirror.
        std::thread([] {
            // The input is thrown away; end of file or a read error ends the loop. The process
            // then leaves through _exit, which does not wait for stalled workers or run
            // destructors.
            char buffer[256];
            while (::read(0, buffer, sizeof buffer) > 0) {
            }
            ::_exit(0);
        }).detach();
    }
    // The flush matters: a parent reading this line through a pipe would otherwise wait for it. It
    // can connect as soon as it has the URL.
    std::cout << base_url << std::endl;
    std::cerr << "tamsel-mirror: serving " << site.documents.size() << " documents from "
              << options->data_dir.string() << " at " << base_url << "\n";
    // Blocks here, serving requests, until the server stops.
    server->listen_after_bind();
    return 0;
}
