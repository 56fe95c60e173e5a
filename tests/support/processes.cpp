/*
 * Starts child processes with a chosen environment, directory and descriptors, and collects their
 * output and exit status. `run` makes the pipes, spawns the child through `spawn_process`, polls
 * until every stream has ended or the time is up, and then reaps the child. A child sees only the
 * environment entries handed over, not those of the test process. Descriptors are owned by `Fd`,
 * so pipes are closed on each way out, also when spawning throws.
 */
#include "support/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

#include "support/files.h"

extern char** environ;

namespace tamsel::testing {

// The caller takes over closing the descriptor; -1 stands for owning none.
int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

Pipe make_pipe() {
    std::array<int, 2> fds{};
    // Close-on-exec keeps the pipe ends out of the children. The duplicates made for a child's
    // standard streams do not carry the flag and stay open.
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
    // An entry without '=' is its own name, since `substr` then takes the whole text.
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
                // Overwrites in place: PATH=a, HOME=x merged with HOME=y gives PATH=a, HOME=y.
                merged[it->second] = entry;
            } else {
                index.emplace(name, merged.size());
                merged.push_back(entry);
            }
        }
    }
    return merged;
}

// The pointers lead into `texts`, which must outlive them and stay unchanged. The null pointer at
// the end marks where argv and envp stop.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

void add_stream(posix_spawn_file_actions_t& actions, int from, int to, int null_flags) {
    // A negative descriptor means the child gets /dev/null, so it does not share the test's own
    // stream.
    if (from >= 0) {
        posix_spawn_file_actions_adddup2(&actions, from, to);
    } else {
        posix_spawn_file_actions_addopen(&actions, to, "/dev/null", null_flags, 0);
    }
}

RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env, const std::filesystem::path& cwd,
              std::chrono::seconds timeout, bool merged) {
    // Without a HOME from the caller the child gets an empty one of its own, which lives until
    // this function returns.
    std::optional<TempDir> home;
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
    // Merged, both streams share one pipe, so the output keeps the order in which the child wrote
    // it.
    int err_fd = merged ? out.write_end.get() : err->write_end.get();
    pid_t pid = spawn_process(program, args, merge_env(base_env, env), cwd,
                              {.out = out.write_end.get(), .err = err_fd});
    // The parent's copy has to go: while any write end is open, reading never reports the end of
    // the stream.
    out.write_end.reset();
    std::vector<pollfd> fds{pollfd{out.read_end.get(), POLLIN, 0}};
    std::vector<std::string*> sinks{&result.out};
    if (err) {
        err->write_end.reset();
        fds.push_back(pollfd{err->read_end.get(), POLLIN, 0});
        sinks.push_back(&result.err);
    }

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
        // Waits at most a second per round, which also keeps the value within an int; the deadline
        // is checked again each time.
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
                // `poll` ignores negative descriptors, so an ended stream drops out while its
                // index still matches its sink.
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    if (timed_out) {
        ::kill(pid, SIGKILL);
        // The killed child is reaped here too. What it wrote before stays in the result, followed
        // by the note, in `err` or, when merged, in `out`.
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
    // An entry from the caller wins; the variable is added only when there is none.
    if (std::none_of(env.begin(), env.end(), [](const std::string& entry) {
            return env_name(entry) == "TAMSEL_CACHE_DIR";
        }))
        env.push_back("TAMSEL_CACHE_DIR=");
    SpawnActions setup;
    add_stream(setup.actions, fds.in, 0, O_RDONLY);
    add_stream(setup.actions, fds.out, 1, O_WRONLY);
    add_stream(setup.actions, fds.err, 2, O_WRONLY);
    // Descriptor 3 is replaced last: the actions run in order, so a pipe end that happens to be
    // number 3 has already been copied to its stream.
    if (fds.fd3 >= 0)
        posix_spawn_file_actions_adddup2(&setup.actions, fds.fd3, 3);
    // The change of directory happens in the child; the test process stays where it is.
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str());

    std::vector<std::string> argv_texts{program.string()};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    // Pointers are taken only now that both lists are complete, as adding an entry could move the
    // strings.
    auto argv = c_strings(argv_texts);
    auto envp = c_strings(env);
    pid_t pid = -1;
    int rc =
        ::posix_spawnp(&pid, program.c_str(), &setup.actions, nullptr, argv.data(), envp.data());
    // The spawn call returns its error number directly, so `rc` is used rather than errno.
    if (rc != 0)
        throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
    return pid;
}

int wait_exit_status(pid_t pid) {
    int status = 0;
    // A signal can interrupt the wait, which is then repeated; any other error gives -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // Exiting with 3 gives 3; a child ended by a signal gives -1, which no normal exit can
    // produce.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string path_entry() {
    const char* path = std::getenv("PATH");
    return std::string("PATH=") + (path ? path : "/usr/local/bin:/usr/bin:/bin");
}

std::vector<std::string> current_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    return entries;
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

}  // namespace tamsel::testing
