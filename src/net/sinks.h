#pragma once
// Where the body of a transfer goes while it arrives: into memory, into a buffer that another
// thread reads while it fills, or into a temporary file beside its target.
//
// Contract with the transport (transport.h), which calls a sink on its own thread:
// - begin(announced) once a response's body starts; `announced` is the length of the body as
//   the sink will receive it (the Content-Length of an uncompressed body), when known.
// - write() the body's bytes in order; the transport never writes more than `announced` nor
//   more than the request's body limit: it fails the transfer first. A failed write ends the
//   transfer with that failure, which is not retried.
// - restart() before a new attempt of the same transfer: what arrived is forgotten.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace tamsel::net {

// What arrived for a file, or what was found in place.
struct StoredFile {
    std::uint64_t size = 0;
    std::string sha1;     // lower-case hexadecimal
    bool reused = false;  // the file at the target already matched; nothing was downloaded
};

class BodySink {
  public:
    virtual ~BodySink() = default;
    virtual Status begin(std::optional<std::uint64_t> announced) = 0;
    virtual Status write(std::string_view bytes) = 0;
    virtual void restart() = 0;
};

// The body in memory, grown by doubling but never past `limit`.
class MemorySink final : public BodySink {
  public:
    explicit MemorySink(std::uint64_t limit) : limit_(limit) {}
    Status begin(std::optional<std::uint64_t> announced) override;
    Status write(std::string_view bytes) override;
    void restart() override { body_ = std::string(); }
    std::string take() { return std::move(body_); }

  private:
    std::uint64_t limit_;
    std::string body_;
};

// A body that another thread reads while it arrives. Its first attempt goes into a buffer of
// the announced length (of the body limit, when the length is not known: only the pages
// written to are ever touched), which never moves, so the reader can follow it. A later
// attempt (a retry) ends the reading early and goes into memory of its own.
class ArrivingBody final : public BodySink {
  public:
    explicit ArrivingBody(std::uint64_t limit) : limit_(limit) {}

    // Waits until `size` bytes are there or no more will come here; returns the bytes there.
    // The view grows from call to call and its start does not move.
    std::string_view wait_for(std::size_t size);
    // The length the response announced, once the body streams here (else 0).
    std::size_t announced();
    // Whether the whole body, as the transfer ended, is the text the reader followed.
    bool streamed_whole();
    // The body once the transfer succeeded.
    std::shared_ptr<const std::string> take();

    Status begin(std::optional<std::uint64_t> announced) override;
    Status write(std::string_view bytes) override;
    void restart() override;
    // No more will come: wakes the reader.
    void end();

  private:
    std::uint64_t limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<std::string> streaming_;  // the first attempt's buffer
    const char* start_ = nullptr;
    std::size_t size_ = 0;
    std::size_t announced_ = 0;
    bool ended_ = false;
    bool restarted_ = false;
    MemorySink later_{limit_};  // after a restart
};

// The body in a temporary file beside `target`, created (with missing parent directories)
// when the body starts; its SHA-1 and size computed on the way. commit() renames it onto the
// target; until then, and on any failure, the target stays as it was. The temporary file is
// removed unless committed.
class FileSink final : public BodySink {
  public:
    FileSink(std::filesystem::path target, std::uint64_t serial)
        : target_(std::move(target)), serial_(serial) {}
    ~FileSink() override { discard(); }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    Status begin(std::optional<std::uint64_t> announced) override;
    Status write(std::string_view bytes) override;
    void restart() override { discard(); }

    // Closes the complete temporary file (an empty one for an empty body).
    Result<StoredFile> finish();
    Status commit();
    // Removes the temporary file; the target is not touched.
    void discard();

  private:
    Status open();

    std::filesystem::path target_;
    std::uint64_t serial_;
    std::optional<fs::TempFile> file_;  // from the start of the body
    crypto::Sha1 sha1_;
    std::uint64_t written_ = 0;
};

}  // namespace tamsel::net
