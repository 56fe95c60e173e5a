#pragma once
// Child processes: start a program with the installer's standard streams and environment,
// optionally in another working directory, and wait for it.
#include <filesystem>
#include <string>
#include <vector>

#include "errors.h"

namespace tamsel::process {

// How a child ended: `exit_code` when it exited, `signal` when a signal ended it.
struct Exit {
    bool exited = false;
    int exit_code = 0;
    int signal = 0;
};

// Starts `program` (looked up on PATH when it has no "/") with `arguments` after it, in
// `working_directory` when that is not empty, and waits until it ends. Our buffered output
// is flushed first so that it comes before the child's. A program that cannot be started
// (not found, not executable, working directory missing) fails with a file-system error.
Result<Exit> run(const std::string& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& working_directory = {});

}  // namespace tamsel::process
