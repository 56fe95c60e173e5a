#pragma once
// Shared helpers for the tests: a loopback HTTP server and temporary directories.
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tamsel::testing {

// An httplib::Server listening on 127.0.0.1 on a free port in a thread of its own.
class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& server() { return server_; }
    // Starts listening; register handlers before.
    void start();
    int port() const { return port_; }
    std::string base_url() const;

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// A fresh directory under the system temp directory, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace tamsel::testing
