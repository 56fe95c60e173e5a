#include "net/downloads.h"

#include <atomic>

#include "net/transfer_errors.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/text.h"

namespace tamsel::net {
namespace {

constexpr std::string_view kTarget = "tamsel_installer::net";
// Progress wakes the waiting thread at most this often: a large body arrives in thousands of
// pieces.
constexpr std::chrono::milliseconds kProgressInterval{50};

// The file already at the target when it has the digest (and size) the request gives.
std::optional<StoredFile> reusable(const FileRequest& file) {
    if (!file.sha1)
        return std::nullopt;
    auto found = fs::status(file.target);
    if (!found || found->type != fs::FileType::Regular)
        return std::nullopt;
    std::uint64_t size = found->size;
    if (file.size && size != *file.size)
        return std::nullopt;
    auto digest = crypto::sha1_file_hex(file.target);
    if (!digest || *digest != text::ascii_lower(*file.sha1))
        return std::nullopt;
    log::debug(kTarget, "{} already holds the verified download of {}; not downloaded again",
               fs::display(file.target, "<not representable>"), redact_credentials(file.url));
    return StoredFile{size, std::move(*digest), true};
}

// Offline, a file without a digest is taken as it is found at the target.
std::optional<StoredFile> found_offline(const FileRequest& file) {
    auto found = fs::status(file.target);
    if (!found || found->type != fs::FileType::Regular || file.sha1)
        return std::nullopt;
    auto digest = crypto::sha1_file_hex(file.target);
    if (!digest)
        return std::nullopt;
    return StoredFile{found->size, std::move(*digest), true};
}

std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> serial{1};
    return serial++;
}

}  // namespace

// One download: its file sink behind a sink that counts what arrives for the progress line.
struct Downloads::File final : BodySink {
    Downloads& owner;
    std::size_t index;
    FileRequest request;
    FileSink sink;
    TransferId id = 0;
    // Of the current attempt, and what went into the progress counters over all attempts, so
    // that the counters never go back when a transfer is retried.
    std::uint64_t bytes = 0;
    std::uint64_t length = 0;
    std::uint64_t counted_bytes = 0;
    std::uint64_t counted_length = 0;

    File(Downloads& o, std::size_t i, const FileRequest& r)
        : owner(o), index(i), request(r), sink(r.target, next_serial()) {}

    Status begin(std::optional<std::uint64_t> announced) override {
        length = announced.value_or(0);
        owner.count(*this);
        return sink.begin(announced);
    }
    Status write(std::string_view data) override {
        bytes += data.size();
        owner.count(*this);
        return sink.write(data);
    }
    void restart() override {
        bytes = length = 0;
        sink.restart();
    }
};

Downloads::Downloads(Transport& transport, std::span<const FileRequest> files, LocalFiles local)
    : transport_(transport), cache_(local.cache) {
    // What the cache holds is checked (read whole) while the other files download.
    std::vector<std::size_t> in_cache;
    auto without_cache = [&](std::size_t index) {
        const FileRequest& file = files[index];
        if (!local.offline) {
            download(index, file);
        } else if (auto found = found_offline(file)) {
            reused_.emplace_back(index, std::move(*found));
        } else if (!missing_) {
            missing_ = offline_error(file.url);
        }
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FileRequest& file = files[i];
        fs::remove_leftovers_of(file.target);
        if (auto found = reusable(file)) {
            reused_.emplace_back(i, std::move(*found));
        } else if (cache_ && file.sha1 && file.size && cache_->holds_file(*file.sha1, *file.size)) {
            in_cache.push_back(i);
        } else {
            without_cache(i);
        }
    }
    for (std::size_t i : in_cache) {
        const FileRequest& file = files[i];
        if (cache_->place_file(*file.sha1, *file.size, file.target)) {
            reused_.emplace_back(i, StoredFile{*file.size, text::ascii_lower(*file.sha1), true});
        } else {
            without_cache(i);
        }
    }
}

void Downloads::download(std::size_t index, const FileRequest& request) {
    // The transport hands back by slot, which is the file's place in files_.
    auto& file = files_.emplace_back(std::make_unique<File>(*this, index, request));
    TransferRequest transfer{
        .url = request.url, .sink = file.get(), .body_limit = request.size, .large = true};
    std::size_t slot = started_++;
    file->id = transport_.start(std::move(transfer), [this, slot](Status outcome) {
        on_finished(slot, std::move(outcome));
    });
}

Downloads::~Downloads() {
    cancel_all();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return returned_ == started_; });
}

void Downloads::keep_in_cache(const File& file, const StoredFile& stored) {
    // Only a file the metadata vouches for is shared: its digest and size as announced.
    const FileRequest& request = file.request;
    if (request.sha1 && request.size && *request.size == stored.size &&
        text::ascii_lower(*request.sha1) == stored.sha1)
        cache_->store_file(request.target, stored.sha1);
}

void Downloads::cancel_all() {
    for (auto& file : files_)
        transport_.cancel(file->id);
}

void Downloads::on_finished(std::size_t slot, Status outcome) {
    // Notified under the lock: once the last one is back, the owner may be destroyed.
    std::lock_guard lock(mutex_);
    finished_.push_back({slot, std::move(outcome)});
    ++returned_;
    changed_.notify_all();
}

void Downloads::count(File& file) {
    std::uint64_t bytes = file.bytes > file.counted_bytes ? file.bytes - file.counted_bytes : 0;
    std::uint64_t length =
        file.length > file.counted_length ? file.length - file.counted_length : 0;
    file.counted_bytes += bytes;
    file.counted_length += length;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        received_ += bytes;
        announced_ += length;
        progress_changed_ = true;
        auto now = std::chrono::steady_clock::now();
        wake = now - progress_woken_ >= kProgressInterval;
        if (wake)
            progress_woken_ = now;
    }
    if (wake)
        changed_.notify_all();
}

Status Downloads::wait(const OnFileDone& on_done, const Progress& progress) {
    if (missing_)
        return std::unexpected(*missing_);
    for (const auto& [index, file] : reused_) {
        if (Status accepted = on_done(index, file); !accepted) {
            cancel_all();
            return accepted;
        }
    }
    std::optional<InstallerError> failure;
    for (std::size_t handled = 0; handled < files_.size();) {
        std::optional<Finished> next;
        bool report = false;
        std::uint64_t received = 0, announced = 0;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock,
                          [&] { return !finished_.empty() || (progress && progress_changed_); });
            if (!finished_.empty()) {
                next.emplace(std::move(finished_.front()));
                finished_.pop_front();
            }
            report = progress_changed_;
            progress_changed_ = false;
            received = received_;
            announced = announced_;
        }
        if (report && progress && !failure)
            progress(received, announced);
        if (!next)
            continue;
        ++handled;
        File& file = *files_[next->index];
        if (failure)
            continue;
        Status status = std::move(next->outcome);
        if (status) {
            auto stored = file.sink.finish();
            if (!stored) {
                status = fail(stored);
            } else {
                status = on_done(file.index, *stored);
                if (status)
                    status = file.sink.commit();
                if (status && cache_)
                    keep_in_cache(file, *stored);
            }
        }
        file.sink.discard();  // a file not committed leaves no trace
        if (!status) {
            failure = status.error();
            cancel_all();
        }
    }
    if (failure)
        return std::unexpected(std::move(*failure));
    return {};
}

}  // namespace tamsel::net
