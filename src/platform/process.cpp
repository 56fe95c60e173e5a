#include "platform/process.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

extern char** environ;

namespace tamsel::process {
namespace {

struct FileActions {
    posix_spawn_file_actions_t actions;
    int init_error;
    FileActions() : init_error(posix_spawn_file_actions_init(&actions)) {}
    ~FileActions() {
        if (init_error == 0)
            posix_spawn_file_actions_destroy(&actions);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

}  // namespace

Result<Exit> run(const std::string& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& working_directory) {
    FileActions actions;
    if (actions.init_error != 0)
        return std::unexpected(io_error_from_errno(actions.init_error));
    if (!working_directory.empty()) {
        // posix_spawn reports a failed chdir with the same code as a missing program; check
        // the directory first so that the error names the right path.
        struct stat st {};
        if (::stat(working_directory.c_str(), &st) != 0) {
            return std::unexpected(io_error_from_errno(errno, working_directory.string()));
        }
        if (!S_ISDIR(st.st_mode)) {
            return std::unexpected(io_error_from_errno(ENOTDIR, working_directory.string()));
        }
        int rc = posix_spawn_file_actions_addchdir_np(&actions.actions, working_directory.c_str());
        if (rc != 0)
            return std::unexpected(io_error_from_errno(rc, working_directory.string()));
    }

    // The child gets the standard streams only, not our connections and files.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3); rc != 0)
        return std::unexpected(io_error_from_errno(rc));

    // A relative program path names a file from where we are, not from the child's directory.
    std::string executable = program;
    if (program.find('/') != std::string::npos && !working_directory.empty()) {
        std::error_code ec;
        std::filesystem::path absolute = std::filesystem::absolute(program, ec);
        if (!ec)
            executable = absolute.string();
    }

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    pid_t pid = 0;
    int rc =
        posix_spawnp(&pid, executable.c_str(), &actions.actions, nullptr, argv.data(), environ);
    if (rc != 0)
        return std::unexpected(io_error_from_errno(rc, program));

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return std::unexpected(io_error_from_errno(errno, program));
    }
    Exit exit;
    if (WIFEXITED(status)) {
        exit.exited = true;
        exit.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exit.signal = WTERMSIG(status);
    }
    return exit;
}

}  // namespace tamsel::process
