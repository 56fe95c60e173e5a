/*
 * Runs the installer and a local mirror server as child processes for the end-to-end tests, and
 * steers the mirror over HTTP. A Mirror starts the server on a free port, learns its base URL from
 * the server's stdout and kills it when destroyed. env() passes that URL to installer runs, while
 * faults, delays and log queries go to paths below /__control/. SharedMirrorTest keeps one Mirror
 * for a whole suite and clears its faults before and after each test. Free functions choose the
 * installer binary, run it, split text and record a directory tree.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "support/files.h"
#include "support/processes.h"

namespace tamsel::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using tamsel::testing::ChildFds;
using tamsel::testing::Fd;
using tamsel::testing::make_pipe;
using tamsel::testing::Pipe;
using tamsel::testing::wait_exit_status;

// Keeps letters, digits, "-", "_", ".", "~" and "/", and writes other bytes as % and two hex
// digits, so that "&" or "+" in a value cannot be read as query syntax. For example
// 0.16.10","uid":"evil becomes 0.16.10%22%2C%22uid%22%3A%22evil.
std::string percent_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char byte : text) {
        // Without the cast a byte such as 0xC3 could be negative, which isalnum does not allow and
        // which would index before the hex table. As unsigned it gives 12 and 3, hence %C3.
        auto c = static_cast<unsigned char>(byte);
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

// The environment variable wins over the path built in at compile time; set but empty, it counts
// as not set.
std::filesystem::path installer_path() {
    // Another build of the installer (the Windows one under Wine, for instance).
    if (const char* other = std::getenv("TAMSEL_E2E_INSTALLER"); other != nullptr && *other != '\0')
        return other;
    return TAMSEL_INSTALLER_BINARY;
}
// Goes by the end of the file name alone, in lower case, so a replacement Windows build or its
// Wine wrapper has to be named accordingly.
bool installer_is_windows() {
    const std::string name = installer_path().filename().string();
    return name.ends_with(".exe") || name.ends_with("-wine");
}
// Gives the path as the installer under test sees it. Wine maps drive Z: to the root directory by
// default, so "/tmp/ca.pem" becomes "Z:\tmp\ca.pem" for a Windows build.
std::string shown_path(const std::filesystem::path& path) {
    if (!installer_is_windows())
        return path.string();
    std::string shown = "Z:" + path.string();
    std::replace(shown.begin(), shown.end(), '/', '\\');
    return shown;
}
std::filesystem::path mirror_path() {
    return TAMSEL_MIRROR_BINARY;
}
std::filesystem::path mirror_data_dir() {
    return TAMSEL_MIRROR_DATA_DIR;
}

RunResult run_installer(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::filesystem::path& cwd, std::chrono::seconds timeout) {
    return run_program(installer_path(), args, env, cwd, timeout);
}

// Appends without looking for duplicates: a name present in both lists ends up in the result
// twice, with the added entry later.
std::vector<std::string> with_env(std::vector<std::string> env,
                                  const std::vector<std::string>& more) {
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// A newline ends a line and does not start another: "a\n\nb\n" gives "a", "" and "b". A last line
// without a newline is still returned, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Maps each path relative to the root, with forward slashes, to a file's content, "/" for a
// directory or "-> target" for a symbolic link. Two trees can thus be compared with one ==, empty
// directories included. A root that does not exist gives an empty map.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> entries;
    if (!fs::exists(fs::symlink_status(root)))
        return entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        std::string name = fs::relative(it->path(), root).generic_string();
        // Links have to be tested first, because is_directory() follows them and would record a
        // link to a directory as a plain directory.
        if (it->is_symlink()) {
            entries[name] = "-> " + fs::read_symlink(it->path()).string();
            it.disable_recursion_pending();
        } else if (it->is_directory()) {
            entries[name] = std::string(1, '/');  // assigning "/" trips a false g++ 12 -Wrestrict
        } else {
            entries[name] = tamsel::testing::read_text(it->path());
        }
    }
    return entries;
}

// One pointer serves all fixtures derived from this class. GoogleTest runs the suites of a process
// one after another, so at most one suite's mirror is held here; between suites it is null.
Mirror* SharedMirrorTest::mirror_ = nullptr;

void SharedMirrorTest::SetUpTestSuite() {
    mirror_ = new Mirror();
}

void SharedMirrorTest::TearDownTestSuite() {
    delete mirror_;
    mirror_ = nullptr;
}

// The mirror keeps its faults across tests, so they are cleared on both sides of each one. A
// fixture that overrides SetUp or TearDown has to call these.
void SharedMirrorTest::SetUp() {
    mirror_->clear_faults();
}

void SharedMirrorTest::TearDown() {
    mirror_->clear_faults();
}

Mirror::Mirror(MirrorOptions options) {
    // The process id keeps test processes running side by side apart, and the clock value does the
    // same for several mirrors in one process.
    work_dir_ = std::filesystem::temp_directory_path() /
                ("tamsel-e2e-mirror-" + std::to_string(::getpid()) + "-" +
                 std::to_string(Clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(work_dir_);
    auto log_path = work_dir_ / "mirror.log";

    // Port 0 lets the system choose a free port, which is why the real address has to be read back
    // from the mirror's output.
    std::vector<std::string> args{"--port", "0", "--data", mirror_data_dir().string(),
                                  "--exit-on-stdin-eof"};
    // URLs name localhost: Schannel matches no certificate to an IP address.
    args.insert(args.end(), {"--host", "localhost"});
    // Without TLS ca_file_ stays empty, and env() and make_client() take that as the sign that no
    // certificate is needed.
    if (options.tls) {
        ca_file_ = work_dir_ / "ca.pem";
        args.insert(args.end(), {"--tls", "--ca-out", ca_file_.string()});
    }
    if (options.latency_ms > 0)
        args.insert(args.end(), {"--latency", std::to_string(options.latency_ms)});
    if (options.server_jar_size > 0)
        args.insert(args.end(), {"--server-jar-size", std::to_string(options.server_jar_size)});

    Pipe out = make_pipe();
    // We keep the write end of the mirror's stdin; if this process dies, the mirror exits.
    Pipe lifeline = make_pipe();
    // The mirror's stderr goes to a file, which needs no reader while the tests run and can be
    // quoted if the start fails.
    Fd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    pid_ = tamsel::testing::spawn_process(
        mirror_path(), args, {tamsel::testing::path_entry()}, {},
        ChildFds{.in = lifeline.read_end.get(), .out = out.write_end.get(), .err = log.get()});
    // The child has its own copies of these ends. If this process kept the write end of stdout
    // open, a mirror that died during its start would never produce end of file, and the loop
    // below would run to its deadline.
    out.write_end.reset();
    lifeline.read_end.reset();
    // Released from the Pipe so that the descriptor stays open after the constructor; the
    // destructor closes it.
    lifeline_fd_ = lifeline.write_end.release();

    // The first line on stdout is the base URL, written once the mirror accepts connections.
    std::string line;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    // The URL may arrive in several pieces, so input is collected until a newline shows. Each poll
    // waits at most one second, so that the deadline is checked even when the mirror stays silent.
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd fd{out.read_end.get(), POLLIN, 0};
        if (::poll(&fd, 1, 1000) <= 0)
            continue;
        char buffer[256];
        ssize_t n = ::read(out.read_end.get(), buffer, sizeof buffer);
        // Zero means that the mirror closed its stdout, usually by exiting, so waiting longer is
        // pointless.
        if (n <= 0)
            break;
        line.append(buffer, static_cast<size_t>(n));
    }
    auto newline = line.find('\n');
    // The destructor does not run for an object whose constructor throws, so the descriptor, the
    // process and the directory are released by hand. The log has to be read before its directory
    // is removed.
    if (newline == std::string::npos) {
        ::close(lifeline_fd_);
        ::kill(pid_, SIGKILL);
        wait_exit_status(pid_);
        auto log_text = tamsel::testing::read_text(log_path);
        std::filesystem::remove_all(work_dir_);
        throw std::runtime_error("tamsel-mirror did not start: " + log_text);
    }
    base_url_ = line.substr(0, newline);
    // The harness's own requests skip the name lookup (and a refused ::1 first).
    control_url_ = base_url_;
    if (auto host = control_url_.find("://localhost:"); host != std::string::npos)
        control_url_.replace(host + 3, 9, "127.0.0.1");
}

// The kill makes sure that the wait ends even if the mirror hangs, and the wait collects the
// process so that no zombie stays behind.
Mirror::~Mirror() {
    if (lifeline_fd_ >= 0)
        ::close(lifeline_fd_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait_exit_status(pid_);
    }
    // The overload with an error code does not report a failed removal by throwing, which inside a
    // destructor would end the whole test program.
    std::error_code ec;
    std::filesystem::remove_all(work_dir_, ec);
}

std::string Mirror::base_url() const {
    return base_url_;
}

// Uses the base URL with its host name and not the numeric control address, since the installer
// may have to match that name against a certificate.
std::vector<std::string> Mirror::env() const {
    std::vector<std::string> entries{"TAMSEL_MANIFEST_URL=" + base_url_,
                                     "TAMSEL_META_URL=" + base_url_ + "/meta",
                                     "TAMSEL_MAVEN_URL=" + base_url_ + "/maven",
                                     // The mirror's loader is a stand-in that runs on any Java,
                                     // while its game versions ask for Java 8 or 17; the tests
                                     // of the Java choice set the check themselves.
                                     "TAMSEL_JAVA_CHECK=off"};
    // The path is given in the installer's own notation, because a Windows build could not open it
    // in Unix form.
    if (!ca_file_.empty())
        entries.push_back("SSL_CERT_FILE=" + shown_path(ca_file_));
    return entries;
}

namespace {

std::unique_ptr<httplib::Client> make_client(const std::string& base_url,
                                             const std::filesystem::path& ca_file) {
    auto client = std::make_unique<httplib::Client>(base_url);
    if (!ca_file.empty()) {
        client->set_ca_cert_path(ca_file.c_str());
        client->enable_server_certificate_verification(true);
    }
    client->set_connection_timeout(std::chrono::seconds(10));
    client->set_read_timeout(std::chrono::seconds(60));
    return client;
}

}  // namespace

// Turns both a failed connection and a status other than 200 into an exception, so a test cannot
// go on believing in a fault that the mirror never accepted. The response must be checked before
// its status is read.
std::string Mirror::control(const std::string& path, const std::string& body) const {
    auto client = make_client(control_url_, ca_file_);
    auto response = client->Post(path, body, "application/octet-stream");
    if (!response)
        throw std::runtime_error("mirror control " + path + ": " +
                                 httplib::to_string(response.error()));
    if (response->status != 200)
        throw std::runtime_error("mirror control " + path + ": " + response->body);
    return response->body;
}

// The fault's body travels as the body of the control request, so unlike the path it needs no
// encoding.
void Mirror::set_fault(const std::string& path, int status, const std::string& body) {
    control("/__control/fault?path=" + percent_encode(path) + "&status=" + std::to_string(status),
            body);
}

// A negative count leaves the parameter out of the query, while 0 is sent as a count like any
// other; reset_connection() follows the same rule.
void Mirror::set_truncated(const std::string& path, int count) {
    std::string query = "/__control/truncate?path=" + percent_encode(path);
    if (count >= 0)
        query += "&count=" + std::to_string(count);
    control(query);
}

void Mirror::set_stalled(const std::string& path) {
    control("/__control/stall?path=" + percent_encode(path));
}

// Unlike set_fault() this always sends a count and no body. A retry_after of 0 is sent, and only a
// negative one is left out.
void Mirror::fail_next(const std::string& path, int status, int count, int retry_after) {
    std::string query = "/__control/fault?path=" + percent_encode(path) +
                        "&status=" + std::to_string(status) + "&count=" + std::to_string(count);
    if (retry_after >= 0)
        query += "&retry_after=" + std::to_string(retry_after);
    control(query);
}

void Mirror::reset_connection(const std::string& path, int count) {
    std::string query = "/__control/reset-connection?path=" + percent_encode(path);
    if (count >= 0)
        query += "&count=" + std::to_string(count);
    control(query);
}

void Mirror::set_stalled_body(const std::string& path) {
    control("/__control/stall-body?path=" + percent_encode(path));
}

void Mirror::set_endless(const std::string& path) {
    control("/__control/endless?path=" + percent_encode(path));
}

// The target needs encoding as well: an "&" in its own query would otherwise end the "to"
// parameter early.
void Mirror::set_redirect(const std::string& path, const std::string& location) {
    control("/__control/redirect?path=" + percent_encode(path) + "&to=" + percent_encode(location));
}

void Mirror::set_latency(int ms) {
    control("/__control/latency?ms=" + std::to_string(ms));
}

void Mirror::set_delay(const std::string& path, int ms) {
    control("/__control/delay?path=" + percent_encode(path) + "&ms=" + std::to_string(ms));
}

void Mirror::clear_faults() {
    control("/__control/clear");
}

// Separate from clear_faults(), so a test can empty the log in the middle and keep the faults it
// has set.
void Mirror::reset_requests() {
    control("/__control/reset");
}

void Mirror::set_validators(bool etag, bool last_modified) {
    control(std::string("/__control/validators?etag=") + (etag ? "1" : "0") +
            "&last_modified=" + (last_modified ? "1" : "0"));
}

std::vector<std::string> Mirror::requests() const {
    return requests_with("");
}

// The header names go into the query as given. With an empty string the parameter is left out and
// the plain log is requested.
std::vector<std::string> Mirror::requests_with(const std::string& headers) const {
    auto client = make_client(control_url_, ca_file_);
    auto response = client->Get(headers.empty() ? std::string("/__control/requests")
                                                : "/__control/requests?with=" + headers);
    if (!response)
        throw std::runtime_error("mirror requests: " + httplib::to_string(response.error()));
    std::vector<std::string> paths;
    std::istringstream lines(response->body);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty())
            paths.push_back(line);
    }
    return paths;
}

// Gives tests the mirror's own copy of a document as a reference. It throws on any status but 200,
// so an error page is never mistaken for the document.
std::string Mirror::fetch(const std::string& path) const {
    auto client = make_client(control_url_, ca_file_);
    // The bypass header keeps this request out of the log and away from faults and latency.
    auto response = client->Get(path, httplib::Headers{{"X-Mirror-Bypass", "1"}});
    if (!response)
        throw std::runtime_error("mirror fetch " + path + ": " +
                                 httplib::to_string(response.error()));
    if (response->status != 200)
        throw std::runtime_error("mirror fetch " + path + ": status " +
                                 std::to_string(response->status));
    return response->body;
}

}  // namespace tamsel::e2e
