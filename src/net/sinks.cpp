#include "net/sinks.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs.h"

namespace tamsel::net {

Status MemorySink::begin(std::optional<std::uint64_t> announced) {
    if (announced)
        body_.reserve(static_cast<std::size_t>(std::min(*announced, limit_)));
    return {};
}

Status MemorySink::write(std::string_view bytes) {
    std::size_t needed = body_.size() + bytes.size();
    if (needed > body_.capacity()) {
        std::size_t grown = std::min<std::size_t>(std::max(needed, 2 * body_.capacity()),
                                                  static_cast<std::size_t>(limit_));
        body_.reserve(std::max(grown, needed));
    }
    body_.append(bytes);
    return {};
}

std::string_view ArrivingBody::wait_for(std::size_t size) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_ || restarted_ || size_ >= size; });
    return {start_, size_};
}

std::size_t ArrivingBody::announced() {
    std::lock_guard lock(mutex_);
    return announced_;
}

bool ArrivingBody::streamed_whole() {
    std::lock_guard lock(mutex_);
    return streaming_ && !restarted_;
}

std::shared_ptr<const std::string> ArrivingBody::take() {
    std::lock_guard lock(mutex_);
    if (restarted_ || !streaming_)
        return std::make_shared<const std::string>(later_.take());
    return streaming_;
}

Status ArrivingBody::begin(std::optional<std::uint64_t> announced) {
    std::lock_guard lock(mutex_);
    if (restarted_ || streaming_)
        return later_.begin(announced);
    announced_ = static_cast<std::size_t>(announced.value_or(0));
    streaming_ = std::make_shared<std::string>();
    streaming_->reserve(static_cast<std::size_t>(std::min(announced.value_or(limit_), limit_)));
    start_ = streaming_->data();
    return {};
}

Status ArrivingBody::write(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (restarted_ || !streaming_)
        return later_.write(bytes);
    // The reader follows this buffer: it must never move. The transport keeps the body within
    // the length it announced, which the buffer was made for.
    if (streaming_->size() + bytes.size() > streaming_->capacity())
        return fail("internal error: an arriving body outgrew its buffer");
    streaming_->append(bytes);
    size_ = streaming_->size();
    changed_.notify_all();
    return {};
}

void ArrivingBody::restart() {
    std::lock_guard lock(mutex_);
    later_.restart();
    if (streaming_)
        restarted_ = true;
    changed_.notify_all();
}

void ArrivingBody::end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

Status FileSink::begin(std::optional<std::uint64_t>) {
    if (fd_ < 0 && temporary_.empty())
        return open();
    return {};
}

Status FileSink::open() {
    std::filesystem::path parent = target_.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        bool exists = std::filesystem::exists(parent, ec);
        if (ec)
            return std::unexpected(io_error(ec, parent.string()));
        if (!exists) {
            if (Status created = fs::create_directories(parent); !created)
                return created;
        }
    }
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path candidate = target_;
        candidate += fmt::format(".{}-{}-{}.part", ::getpid(), serial_, attempt);
        // 0666 and the umask, as for a file written in place.
        int opened = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (opened >= 0) {
            fd_ = opened;
            temporary_ = std::move(candidate);
            return {};
        }
        if (errno != EEXIST || attempt >= 100)
            return std::unexpected(io_error_from_errno(errno, target_.string()));
    }
}

Status FileSink::write(std::string_view bytes) {
    if (Status opened = begin(std::nullopt); !opened)
        return opened;
    sha1_.update(bytes);
    written_ += bytes.size();
    const char* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        // At most 1 GiB a call: Windows' write() takes an unsigned int count.
        auto chunk = static_cast<unsigned>(std::min<std::size_t>(size, std::size_t{1} << 30));
        ssize_t n = ::write(fd_, data, chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(io_error_from_errno(errno, target_.string()));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<StoredFile> FileSink::finish() {
    if (Status opened = begin(std::nullopt); !opened)
        return fail(opened);
    int closing = fd_;
    fd_ = -1;
    if (closing >= 0 && ::close(closing) != 0)
        return std::unexpected(io_error_from_errno(errno, target_.string()));
    return StoredFile{written_, sha1_.finish_hex(), false};
}

Status FileSink::commit() {
    if (::rename(temporary_.c_str(), target_.c_str()) != 0)
        return std::unexpected(io_error_from_errno(errno, target_.string()));
    temporary_.clear();
    return {};
}

void FileSink::discard() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty())
        ::unlink(temporary_.c_str());
    temporary_.clear();
    sha1_ = crypto::Sha1();
    written_ = 0;
}

}  // namespace tamsel::net
