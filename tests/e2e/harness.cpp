#include "e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "support/test_support.h"

namespace tamsel::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Closes a file descriptor on scope exit.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

struct Pipe {
    Fd read_end;
    Fd write_end;
};

Pipe make_pipe() {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2: " + std::string(std::strerror(errno)));
    Pipe pipe;
    pipe.read_end.reset(fds[0]);
    pipe.write_end.reset(fds[1]);
    return pipe;
}

// Owns the file actions and attributes of one posix_spawn call.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    SpawnSetup() { posix_spawn_file_actions_init(&actions); }
    ~SpawnSetup() { posix_spawn_file_actions_destroy(&actions); }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Name of an environment entry "NAME=value".
std::string env_name(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

// Later entries replace earlier ones of the same name; order of first appearance is kept.
std::vector<std::string> merge_env(const std::vector<std::string>& base,
                                   const std::vector<std::string>& extra) {
    std::vector<std::string> merged;
    std::map<std::string, size_t> index;
    for (const auto* list : {&base, &extra}) {
        for (const auto& entry : *list) {
            auto name = env_name(entry);
            if (auto it = index.find(name); it != index.end()) {
                merged[it->second] = entry;
            } else {
                index.emplace(name, merged.size());
                merged.push_back(entry);
            }
        }
    }
    return merged;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
            std::vector<std::string> env, const std::filesystem::path& cwd, int stdout_fd,
            int stderr_fd, int stdin_fd = -1) {
    SpawnSetup setup;
    if (stdin_fd >= 0) {
        posix_spawn_file_actions_adddup2(&setup.actions, stdin_fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&setup.actions, stdout_fd, 1);
    posix_spawn_file_actions_adddup2(&setup.actions, stderr_fd, 2);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str());

    std::vector<std::string> argv_texts{program.string()};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    auto argv = c_strings(argv_texts);
    auto envp = c_strings(env);
    pid_t pid = -1;
    int rc =
        ::posix_spawnp(&pid, program.c_str(), &setup.actions, nullptr, argv.data(), envp.data());
    if (rc != 0)
        throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
    return pid;
}

int wait_exit_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string percent_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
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

std::string parent_path_variable() {
    const char* path = std::getenv("PATH");
    return path ? path : "/usr/local/bin:/usr/bin:/bin";
}

}  // namespace

std::filesystem::path installer_path() {
    return TAMSEL_INSTALLER_BINARY;
}
std::filesystem::path mirror_path() {
    return TAMSEL_MIRROR_BINARY;
}
std::filesystem::path mirror_data_dir() {
    return TAMSEL_MIRROR_DATA_DIR;
}

RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::filesystem::path& cwd,
                      std::chrono::seconds timeout) {
    std::optional<tamsel::testing::TempDir> home;
    std::vector<std::string> base_env{"PATH=" + parent_path_variable()};
    bool home_given = false;
    for (const auto& entry : env)
        home_given = home_given || env_name(entry) == "HOME";
    if (!home_given) {
        home.emplace();
        base_env.push_back("HOME=" + home->path().string());
    }

    Pipe out = make_pipe();
    Pipe err = make_pipe();
    pid_t pid = spawn(program, args, merge_env(base_env, env), cwd, out.write_end.get(),
                      err.write_end.get());
    out.write_end.reset();
    err.write_end.reset();

    RunResult result;
    std::array<pollfd, 2> fds{pollfd{out.read_end.get(), POLLIN, 0},
                              pollfd{err.read_end.get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    auto deadline = Clock::now() + timeout;
    bool timed_out = false;
    int open_streams = 2;
    while (open_streams > 0) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        int ready =
            ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR)
            break;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            std::array<char, 65536> buffer{};
            ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                sinks[i]->append(buffer.data(), static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    if (timed_out) {
        ::kill(pid, SIGKILL);
        wait_exit_status(pid);
        result.err += "\n[harness] killed after " + std::to_string(timeout.count()) + " s\n";
        result.exit_status = -1;
        return result;
    }
    result.exit_status = wait_exit_status(pid);
    return result;
}

RunResult run_installer(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::filesystem::path& cwd, std::chrono::seconds timeout) {
    return run_program(installer_path(), args, env, cwd, timeout);
}

Mirror::Mirror(MirrorOptions options) {
    work_dir_ = std::filesystem::temp_directory_path() /
                ("tamsel-e2e-mirror-" + std::to_string(::getpid()) + "-" +
                 std::to_string(Clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(work_dir_);
    auto log_path = work_dir_ / "mirror.log";

    std::vector<std::string> args{"--port", "0", "--data", mirror_data_dir().string(),
                                  "--exit-on-stdin-eof"};
    if (options.tls) {
        ca_file_ = work_dir_ / "ca.pem";
        args.insert(args.end(), {"--tls", "--ca-out", ca_file_.string()});
    }
    if (options.latency_ms > 0)
        args.insert(args.end(), {"--latency", std::to_string(options.latency_ms)});

    Pipe out = make_pipe();
    // We keep the write end of the mirror's stdin; if this process dies, the mirror exits.
    Pipe lifeline = make_pipe();
    Fd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    std::vector<std::string> env{"PATH=" + parent_path_variable()};
    pid_ = spawn(mirror_path(), args, env, {}, out.write_end.get(), log.get(),
                 lifeline.read_end.get());
    out.write_end.reset();
    lifeline.read_end.reset();
    lifeline_fd_ = lifeline.write_end.release();

    // The first line on stdout is the base URL, written once the mirror accepts connections.
    std::string line;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd fd{out.read_end.get(), POLLIN, 0};
        if (::poll(&fd, 1, 1000) <= 0)
            continue;
        char buffer[256];
        ssize_t n = ::read(out.read_end.get(), buffer, sizeof buffer);
        if (n <= 0)
            break;
        line.append(buffer, static_cast<size_t>(n));
    }
    auto newline = line.find('\n');
    if (newline == std::string::npos) {
        ::close(lifeline_fd_);
        ::kill(pid_, SIGKILL);
        wait_exit_status(pid_);
        auto log_text = tamsel::testing::read_text(log_path);
        std::filesystem::remove_all(work_dir_);
        throw std::runtime_error("tamsel-mirror did not start: " + log_text);
    }
    base_url_ = line.substr(0, newline);
}

Mirror::~Mirror() {
    if (lifeline_fd_ >= 0)
        ::close(lifeline_fd_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait_exit_status(pid_);
    }
    std::error_code ec;
    std::filesystem::remove_all(work_dir_, ec);
}

std::string Mirror::base_url() const {
    return base_url_;
}

std::vector<std::string> Mirror::env() const {
    std::vector<std::string> entries{"TAMSEL_MANIFEST_URL=" + base_url_,
                                     "TAMSEL_META_URL=" + base_url_ + "/meta",
                                     "TAMSEL_MAVEN_URL=" + base_url_ + "/maven"};
    if (!ca_file_.empty())
        entries.push_back("SSL_CERT_FILE=" + ca_file_.string());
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

std::string Mirror::control(const std::string& path, const std::string& body) const {
    auto client = make_client(base_url_, ca_file_);
    auto response = client->Post(path, body, "application/octet-stream");
    if (!response)
        throw std::runtime_error("mirror control " + path + ": " +
                                 httplib::to_string(response.error()));
    if (response->status != 200)
        throw std::runtime_error("mirror control " + path + ": " + response->body);
    return response->body;
}

void Mirror::set_fault(const std::string& path, int status, const std::string& body) {
    control("/__control/fault?path=" + percent_encode(path) + "&status=" + std::to_string(status),
            body);
}

void Mirror::set_truncated(const std::string& path) {
    control("/__control/truncate?path=" + percent_encode(path));
}

void Mirror::set_stalled(const std::string& path) {
    control("/__control/stall?path=" + percent_encode(path));
}

void Mirror::set_latency(int ms) {
    control("/__control/latency?ms=" + std::to_string(ms));
}

void Mirror::clear_faults() {
    control("/__control/clear");
}

void Mirror::reset_requests() {
    control("/__control/reset");
}

std::vector<std::string> Mirror::requests() const {
    auto client = make_client(base_url_, ca_file_);
    auto response = client->Get("/__control/requests");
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

std::string Mirror::fetch(const std::string& path) const {
    auto client = make_client(base_url_, ca_file_);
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
