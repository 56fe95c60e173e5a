/*
 * Gives tests loopback servers, temporary directories, environment changes and child processes,
 * with destructors that clean up after them. Programs are run through one internal function that
 * builds the environment, starts the child with spawn_process, drains its pipes until they close
 * or time runs out, and then collects the status. The ZIP helpers look at an archive both through
 * zipinfo and unzip and by parsing its central directory. Document servers answer on other
 * threads, so a mutex guards their documents and their request log.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tamsel::testing {

LoopbackServer::LoopbackServer(KeepAlive keep_alive) {
    // Keep-alive connections hold worker threads; the packaged default pool is too small.
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // The library's default keeps an idle connection, and so the stop, for 5 s.
    server_.set_keep_alive_timeout(1);
    // One request per connection: the server closes it after the answer.
    if (keep_alive == KeepAlive::Close)
        server_.set_keep_alive_max_count(1);
    server_.set_socket_options([this](socket_t fd) {
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Accepted sockets inherit this: headers and body go out without waiting for an ACK.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        // Remembered so that start can raise the backlog, for which the library passes no
        // descriptor on.
        listen_fd_ = fd;
    });
}

LoopbackServer::~LoopbackServer() {
    // Makes the listening call return, so the join below can end. The thread is not joinable if
    // start never ran or has already joined it.
    server_.stop();
    if (thread_.joinable())
        thread_.join();
}

void LoopbackServer::start() {
    // Bound before the thread starts, so the port is known to the caller and fixed from then on.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("cannot bind a loopback port");
    // The packaged library listens with a backlog of 5, which stalls parallel connects.
    if (listen_fd_ >= 0)
        ::listen(listen_fd_, 128);
    thread_ = std::thread([this] {
        server_.listen_after_bind();
        listen_returned_ = true;
    });
    // Returns only when the server is running, so a test can connect at once. The flag ends the
    // wait when listening fails early; without it the loop would never finish.
    while (!server_.is_running()) {
        if (listen_returned_) {
            thread_.join();
            throw std::runtime_error("the loopback server stopped before it ran");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string LoopbackServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

DocumentServer::DocumentServer(Handler fallback) : fallback_(std::move(fallback)) {
    // One handler for every GET path: it logs the request, then answers from the stored documents,
    // then from the fallback, else with 404.
    server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        {
            // Held only for the log and the lookup. The fallback runs without it and may therefore
            // call serve or targets itself.
            std::lock_guard lock(mutex_);
            // The log keeps the query but the lookup ignores it: "/a?b=1" is logged as such and
            // answered with the document for "/a".
            targets_.push_back(req.target);
            if (auto found = documents_.find(req.path); found != documents_.end()) {
                res.set_content(found->second, "application/json");
                return;
            }
        }
        if (fallback_) {
            fallback_(req, res);
        } else {
            res.status = 404;
        }
    });
    // Last, so that the handler is registered before the first request can arrive.
    server_.start();
}

void DocumentServer::serve(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    documents_[path] = std::move(body);
}

void DocumentServer::clear() {
    std::lock_guard lock(mutex_);
    documents_.clear();
    targets_.clear();
}

// Returns a copy, as server threads may go on appending to the log.
std::vector<std::string> DocumentServer::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

DocumentServer& DocumentServerTest::start_document_server(DocumentServer::Handler fallback) {
    // A second call replaces the server and ends the earlier one, so references to that one must
    // not be used any more.
    server_ = std::make_unique<DocumentServer>(std::move(fallback));
    return *server_;
}

TempDir::TempDir() {
    std::random_device rd;
    for (;;) {
        auto candidate = std::filesystem::temp_directory_path() /
                         ("tamsel-test-" + std::to_string(rd()) + std::to_string(rd()));
        // Returns false when the name is already taken, and the loop then draws another; other
        // errors throw.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // The form with an error code, because a destructor must not throw when something cannot be
    // removed.
    std::filesystem::remove_all(path_, ec);
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so a caller who
// must tell the two apart has to check first.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // Searches on behind the inserted text, so a replacement that contains the pattern is not
    // replaced again: "a" to "aa" turns "aa" into "aaaa". The pattern must not be empty, since
    // that matches everywhere.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::vector<std::string> entry_names(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order; sorting lets tests compare with a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Saved before the change. An unset variable leaves old_ empty, which differs from one set to
    // an empty text.
    if (const char* old = std::getenv(name_.c_str()))
        old_ = old;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::ScopedEnv(std::string name, const char* value)
    : ScopedEnv(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}

ScopedEnv::~ScopedEnv() {
    // A variable that was not set before is removed again instead of being left empty.
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

// ---- Child processes ------------------------------------------------------------------

int Fd::release() {
    // Hands the descriptor to the caller, who has to close it; -1 marks the object as holding
    // none.
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset(int fd) {
    // Closes the descriptor held so far, so reset without a new one simply closes.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

Pipe make_pipe() {
    std::array<int, 2> fds{};
    // Close-on-exec keeps both ends out of children unless they are duplicated on purpose. A stray
    // copy of the write end would keep the reader from ever seeing the end.
    if (::pipe2(fds.data(), O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2: " + std::string(std::strerror(errno)));
    Pipe pipe;
    pipe.read_end.reset(fds[0]);
    pipe.write_end.reset(fds[1]);
    return pipe;
}

namespace {

using Clock = std::chrono::steady_clock;

// Owns the file actions of one posix_spawn call.
struct SpawnActions {
    posix_spawn_file_actions_t actions{};
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

// Name of an environment entry "NAME=value".
std::string env_name(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

// Later entries replace earlier ones of the same name; order of first appearance is kept.
std::vector<std::string> merge_env(const std::vector<std::string>& base,
                                   const std::vector<std::string>& extra) {
    // Base {A=1, B=2} with extra {A=3} gives {A=3, B=2}: the index maps each name to its place,
    // and a repeated name overwrites that place.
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

// The pointers lead into the given strings, which must outlive them and stay unchanged. The
// closing null is what exec expects at the end of argv and envp.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

void add_stream(posix_spawn_file_actions_t& actions, int from, int to, int null_flags) {
    // A negative descriptor means the caller gave none, and the child gets /dev/null instead of
    // the test's own stream.
    if (from >= 0) {
        posix_spawn_file_actions_adddup2(&actions, from, to);
    } else {
        posix_spawn_file_actions_addopen(&actions, to, "/dev/null", null_flags, 0);
    }
}

RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env, const std::filesystem::path& cwd,
              std::chrono::seconds timeout, bool merged) {
    // A fresh home unless the caller names one, so no program touches the user's files. It lives
    // until this function returns, after the child has been waited for.
    std::optional<TempDir> home;
    // The child sees PATH, HOME and the caller's entries and nothing else of the test's
    // environment.
    std::vector<std::string> base_env{path_entry()};
    bool home_given = false;
    for (const auto& entry : env)
        home_given = home_given || env_name(entry) == "HOME";
    if (!home_given) {
        home.emplace();
        base_env.push_back("HOME=" + home->path().string());
    }

    RunResult result;
    Pipe out = make_pipe();
    std::optional<Pipe> err;
    if (!merged)
        err.emplace(make_pipe());
    // Merged output shares one pipe, which keeps the two streams in the order they were written.
    int err_fd = merged ? out.write_end.get() : err->write_end.get();
    pid_t pid = spawn_process(program, args, merge_env(base_env, env), cwd,
                              {.out = out.write_end.get(), .err = err_fd});
    // The parent's copy has to go, or the read below would never report the end after the child
    // exits.
    out.write_end.reset();
    std::vector<pollfd> fds{pollfd{out.read_end.get(), POLLIN, 0}};
    std::vector<std::string*> sinks{&result.out};
    if (err) {
        err->write_end.reset();
        fds.push_back(pollfd{err->read_end.get(), POLLIN, 0});
        sinks.push_back(&result.err);
    }

    // One deadline for the whole loop, not a fresh one for each read.
    auto deadline = Clock::now() + timeout;
    bool timed_out = false;
    size_t open_streams = fds.size();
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
        // Both pipes are drained in turn; reading one to its end first could block a child that
        // fills the other.
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            std::array<char, 65536> buffer{};
            ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                sinks[i]->append(buffer.data(), static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips negative descriptors, so a finished stream drops out while its index
                // still matches its sink.
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    if (timed_out) {
        ::kill(pid, SIGKILL);
        // Reaps the killed child. The output read so far is kept, with a note after it on standard
        // error, or on the merged output.
        wait_exit_status(pid);
        sinks.back()->append("\n[harness] killed after " + std::to_string(timeout.count()) +
                             " s\n");
        result.exit_status = -1;
        return result;
    }
    result.exit_status = wait_exit_status(pid);
    return result;
}

}  // namespace

pid_t spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                    std::vector<std::string> env, const std::filesystem::path& cwd,
                    const ChildFds& fds) {
    SpawnActions setup;
    add_stream(setup.actions, fds.in, 0, O_RDONLY);
    add_stream(setup.actions, fds.out, 1, O_WRONLY);
    add_stream(setup.actions, fds.err, 2, O_WRONLY);
    if (fds.fd3 >= 0)
        posix_spawn_file_actions_adddup2(&setup.actions, fds.fd3, 3);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str());

    // By convention the first argument is the program itself.
    std::vector<std::string> argv_texts{program.string()};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    auto argv = c_strings(argv_texts);
    auto envp = c_strings(env);
    pid_t pid = -1;
    // A name without a slash, such as "unzip", is looked up in PATH. Errors come back as the
    // return value, not through errno.
    int rc =
        ::posix_spawnp(&pid, program.c_str(), &setup.actions, nullptr, argv.data(), envp.data());
    if (rc != 0)
        throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
    return pid;
}

int wait_exit_status(pid_t pid) {
    int status = 0;
    // A signal to the test process may interrupt the wait, which then starts again.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A child ended by a signal has no exit code and gives -1, as does a failed wait.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string path_entry() {
    const char* path = std::getenv("PATH");
    return std::string("PATH=") + (path ? path : "/usr/local/bin:/usr/bin:/bin");
}

RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::filesystem::path& cwd,
                      std::chrono::seconds timeout) {
    return run(program, args, env, cwd, timeout, false);
}

RunResult run_program_merged(const std::filesystem::path& program,
                             const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const std::filesystem::path& cwd,
                             std::chrono::seconds timeout) {
    return run(program, args, env, cwd, timeout, true);
}

// ---- ZIP archives as other tools see them ---------------------------------------------

std::vector<ZipListing> zipinfo_listing(const std::filesystem::path& archive) {
    RunResult listing = run_program("zipinfo", {archive.string()});
    EXPECT_EQ(listing.exit_status, 0) << archive << ": " << listing.err;
    std::vector<ZipListing> entries;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string mode, version, os, size, kind, method, date, time, name;
        // Lines with fewer than eight fields, such as the one naming the archive, are no entries.
        if (!(fields >> mode >> version >> os >> size >> kind >> method >> date >> time))
            continue;
        // The size line of the heading has enough words to pass the check above, but its third is
        // "size:". Entries made on other systems than Unix are left out as well.
        if (os != "unx")
            continue;
        // Takes the rest of the line, so a name with blanks stays whole.
        std::getline(fields >> std::ws, name);
        entries.push_back({mode, method, name});
    }
    return entries;
}

void expect_valid_zip(const std::filesystem::path& archive) {
    RunResult test = run_program_merged("unzip", {"-t", archive.string()});
    EXPECT_EQ(test.exit_status, 0) << test.out;
    EXPECT_NE(test.out.find("No errors detected"), std::string::npos) << test.out;
}

namespace {

std::uint16_t get16(std::string_view s, std::size_t at) {
    // The casts matter where char is signed: a byte such as 0xFF would otherwise spread its sign
    // over the upper bits.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      static_cast<unsigned char>(s[at + 1]) << 8);
}

std::uint32_t get32(std::string_view s, std::size_t at) {
    return static_cast<std::uint32_t>(get16(s, at)) | static_cast<std::uint32_t>(get16(s, at + 2))
                                                          << 16;
}

}  // namespace

std::expected<std::vector<ZipEntry>, std::string> zip_entries(
    const std::filesystem::path& archive) {
    constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
    constexpr std::uint32_t kEndOfCentralDirectorySignature = 0x06054b50;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(archive, ec))
        return std::unexpected(archive.string() + ": not a readable file");
    const std::string bytes = read_text(archive);
    auto invalid = [&](std::string_view what) {
        return std::unexpected(archive.string() + ": " + std::string(what));
    };
    // The end record sits in the last 22 bytes plus at most a 65535-byte comment.
    if (bytes.size() < 22)
        return invalid("no end of central directory record");
    std::size_t end = bytes.size() - 22;
    // The farthest the record can start when its comment is as long as possible; 0 for smaller
    // files.
    std::size_t lowest = bytes.size() > 22 + 0xFFFF ? bytes.size() - 22 - 0xFFFF : 0;
    // Searches backwards, so an archive without a comment matches at the first try.
    while (get32(bytes, end) != kEndOfCentralDirectorySignature) {
        if (end == lowest)
            return invalid("no end of central directory record");
        --end;
    }
    // The record holds the entry count at offset 10 and the start of the directory at 16. ZIP64
    // values are not followed.
    std::size_t count = get16(bytes, end + 10);
    std::size_t at = get32(bytes, end + 16);
    std::vector<ZipEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        // The 46 fixed bytes must lie inside the file before any field is read; the name is
        // checked separately once its length is known.
        if (at + 46 > bytes.size() || get32(bytes, at) != kCentralHeaderSignature)
            return invalid("damaged central directory");
        std::size_t name_length = get16(bytes, at + 28);
        std::size_t extra_length = get16(bytes, at + 30);
        std::size_t comment_length = get16(bytes, at + 32);
        if (at + 46 + name_length > bytes.size())
            return invalid("damaged central directory");
        ZipEntry entry;
        entry.name = bytes.substr(at + 46, name_length);
        entry.method = get16(bytes, at + 10);
        entry.crc32 = get32(bytes, at + 16);
        entry.size = get32(bytes, at + 24);
        // A high byte of 3 means the entry was made on Unix, and the upper half of the external
        // attributes then holds the mode, such as 0100644. Other entries get 0.
        entry.unix_mode = get16(bytes, at + 4) >> 8 == 3 ? get32(bytes, at + 38) >> 16 : 0;
        entries.push_back(std::move(entry));
        // The next header follows the name, the extra field and the comment, all of variable
        // length.
        at += 46 + name_length + extra_length + comment_length;
    }
    return entries;
}

// ---- X11 --------------------------------------------------------------------------------

Xvfb::Xvfb() {
    Pipe display_fd = make_pipe();
    try {
        // Xvfb picks a free display itself and reports it on descriptor 3, so parallel tests do
        // not compete for a number.
        pid_ = spawn_process("Xvfb",
                             {"-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "320x240x24"},
                             current_environment(), {}, {.fd3 = display_fd.write_end.get()});
    } catch (const std::runtime_error&) {
        // A machine without Xvfb is no error here: the object is left without a process and
        // without a display name.
        pid_ = -1;
        return;
    }
    // If Xvfb exits without writing, the read below then sees the end instead of waiting for good.
    display_fd.write_end.reset();
    // Xvfb writes the display number once it accepts connections.
    std::string number;
    char c;
    while (::read(display_fd.read_end.get(), &c, 1) == 1 && c != '\n')
        number += c;
    if (!number.empty())
        display_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Waits until the server is gone, so no process outlives the object.
        wait_exit_status(pid_);
    }
}

std::string read_clipboard(const std::string& display) {
    // Only the output is returned; the status and error text of xclip are dropped.
    return run_program("xclip", {"-selection", "clipboard", "-o"}, {"DISPLAY=" + display}).out;
}

}  // namespace tamsel::testing
