#pragma once
// Files downloaded side by side through the session's transport, each streamed to a temporary
// file beside its target (sinks.h) while its SHA-1 and size are computed. A file replaces its
// target only once it is complete and accepted; on any failure the temporary file is removed
// and whatever was at the target stays as it was.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "errors.h"
#include "net/cache.h"
#include "net/sinks.h"
#include "net/transport.h"

namespace tamsel::net {

struct FileRequest {
    std::string url;
    std::filesystem::path target;
    // The size the metadata announces: a body that runs past it fails at once (kind "body").
    std::optional<std::uint64_t> size;
    // The SHA-1 the metadata gives (hexadecimal). With it, a regular file already at `target`
    // with this digest (and `size`, when given) is kept and not downloaded again.
    std::optional<std::string> sha1;
};

// Accepts a file before it replaces the target (or, when reused, as found). A failure leaves
// the target as it was and ends the downloads like a failed transfer.
using OnFileDone = std::function<Status(std::size_t index, const StoredFile& file)>;

// Bytes received so far over all files, and the sum of the sizes announced so far
// (Content-Length of the responses whose body has started). Called on the thread that waits,
// between OnFileDone calls, at most every 50 ms.
using Progress = std::function<void(std::uint64_t received, std::uint64_t announced)>;

// Where files may come from besides the network: the user's cache, which also keeps each file
// downloaded with a digest and size; offline, only from there or from the target itself.
struct LocalFiles {
    Cache* cache = nullptr;
    bool offline = false;
};

// Starts every download at once when made; wait() hands them over in completion order,
// reused files first. The first failure, of a transfer or of `on_done`, cancels the rest.
// Destroying it cancels what is still going and waits until the transport has handed back
// every transfer, whether wait() ran or not.
class Downloads {
  public:
    Downloads(Transport& transport, std::span<const FileRequest> files, LocalFiles local = {});
    ~Downloads();
    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;

    Status wait(const OnFileDone& on_done, const Progress& progress = {});

  private:
    struct File;
    struct Finished {
        std::size_t index;
        Status outcome;
    };
    // Starts downloading `request`, the file of that index.
    void download(std::size_t index, const FileRequest& request);
    void on_finished(std::size_t index, Status outcome);
    void cancel_all();
    void count(File& file);
    void keep_in_cache(const File& file, const StoredFile& stored);

    Transport& transport_;
    Cache* cache_ = nullptr;
    // Offline: the first file that is neither at its target nor in the cache.
    std::optional<InstallerError> missing_;
    std::vector<std::unique_ptr<File>> files_;
    std::vector<std::pair<std::size_t, StoredFile>> reused_;
    std::size_t started_ = 0;
    std::size_t returned_ = 0;  // guarded by mutex_

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Finished> finished_;
    std::uint64_t received_ = 0;
    std::uint64_t announced_ = 0;
    bool progress_changed_ = false;
    std::chrono::steady_clock::time_point progress_woken_{};
};

}  // namespace tamsel::net
