/*
 * Receives response bodies into a growing string, a fixed buffer read by a second thread, or a
 * temporary file that later replaces its target. ArrivingBody guards its state with one mutex and
 * wakes the reader on each change; after a restart its bytes go to an inner MemorySink. FileSink
 * is finished first and committed second, and a restart throws away its file, hash and count
 * together.
 */
#include "net/sinks.h"

#include <algorithm>

namespace tamsel::net {

// The announced length only sizes the first allocation and is capped at the limit, so a huge
// announcement cannot reserve more than that.
Status MemorySink::begin(std::optional<std::uint64_t> announced) {
    if (announced)
        body_.reserve(static_cast<std::size_t>(std::min(*announced, limit_)));
    return {};
}

Status MemorySink::write(std::string_view bytes) {
    std::size_t needed = body_.size() + bytes.size();
    if (needed > body_.capacity()) {
        // With a limit of 100 and a capacity of 40, needing 50 asks for 80; from 80, needing 90
        // asks for 100 instead of 160.
        std::size_t grown = std::min<std::size_t>(std::max(needed, 2 * body_.capacity()),
                                                  static_cast<std::size_t>(limit_));
        body_.reserve(std::max(grown, needed));
    }
    body_.append(bytes);
    return {};
}

// May return fewer than `size` bytes when the body ended or was restarted, so the caller must
// check the length.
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

// The streamed buffer is shared, so views from wait_for() stay valid while the result is held. The
// later body is moved out, so take it once.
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
    // Appending within the capacity leaves the bytes already handed to the reader untouched, which
    // lets it read them without the lock.
    streaming_->append(bytes);
    size_ = streaming_->size();
    changed_.notify_all();
    return {};
}

void ArrivingBody::restart() {
    std::lock_guard lock(mutex_);
    later_.restart();
    // The old buffer is kept, because the reader may still hold a view of it. A restart before the
    // first body leaves streaming possible.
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
    return file_ ? Status{} : open();
}

Status FileSink::open() {
    std::filesystem::path parent = target_.parent_path();
    // A bare file name has no parent to look up or create.
    if (!parent.empty()) {
        auto found = fs::status(parent);
        if (!found)
            return fail(found);
        if (found->type == fs::FileType::None) {
            if (Status created = fs::create_directories(parent); !created)
                return created;
        }
    }
    auto created = fs::TempFile::create(target_, serial_);
    if (!created)
        return fail(created);
    file_.emplace(std::move(*created));
    return {};
}

// Opens the file if begin() was not called.
Status FileSink::write(std::string_view bytes) {
    if (Status opened = begin(std::nullopt); !opened)
        return opened;
    sha1_.update(bytes);
    written_ += bytes.size();
    return file_->write(bytes);
}

Result<StoredFile> FileSink::finish() {
    if (Status opened = begin(std::nullopt); !opened)
        return fail(opened);
    if (Status closed = file_->close(); !closed)
        return fail(closed);
    return StoredFile{written_, sha1_.finish_hex(), false};
}

// Needs an open file, so call it after finish(). The file object is dropped whether or not the
// rename succeeded.
Status FileSink::commit() {
    Status committed = file_->commit();
    file_.reset();
    return committed;
}

void FileSink::discard() {
    file_.reset();
    // A retry must hash and count only its own bytes.
    sha1_ = crypto::Sha1();
    written_ = 0;
}

}  // namespace tamsel::net
