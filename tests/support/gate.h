#pragma once
// A gate test handlers wait on until the test opens it. One opening releases every wait begun
// before it, also when the gate is closed again at once for the next test.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tamsel::testing {

class Gate {
  public:
    void close() {
        std::lock_guard lock(mutex_);
        closed_at_ = openings_;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            ++openings_;
        }
        changed_.notify_all();
    }
    // False when the gate stayed closed for the whole `limit`.
    bool wait(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        std::uint64_t seen = closed_at_;
        return changed_.wait_for(lock, limit, [&] { return openings_ != seen; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t openings_ = 0;
    std::uint64_t closed_at_ = 0;
};

}  // namespace tamsel::testing
