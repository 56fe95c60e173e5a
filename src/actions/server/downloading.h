#pragma once
// What the server's downloads share: the progress line and the check of a downloaded file.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "net/downloads.h"
#include "platform/log.h"
#include "platform/text.h"

namespace tamsel::actions::server {

// The live progress line of a batch of downloads, drawn only where the log can draw one and
// shows the server's progress records (not with TAMSEL_LOG=off or --quiet), at most ten
// times a second; removed again when the batch ends either way.
class DownloadStatus {
  public:
    DownloadStatus(std::string_view what, std::size_t files)
        : enabled_(files > 0 && log::status_supported() &&
                   log::enabled(log::Level::Info, "tamsel_installer::actions::server")),
          what_(what),
          files_(files) {
        draw(true);
    }
    ~DownloadStatus() {
        if (enabled_)
            log::set_status("");
    }
    DownloadStatus(const DownloadStatus&) = delete;
    DownloadStatus& operator=(const DownloadStatus&) = delete;

    void file_done() {
        ++done_;
        draw(true);
    }
    void bytes(std::uint64_t received, std::uint64_t announced) {
        received_ = received;
        announced_ = announced;
        draw(false);
    }

  private:
    using Clock = std::chrono::steady_clock;

    void draw(bool always) {
        if (!enabled_)
            return;
        Clock::time_point now = Clock::now();
        if (!always && now - last_draw_ < std::chrono::milliseconds(100))
            return;
        last_draw_ = now;
        double seconds = std::chrono::duration<double>(now - start_).count();
        std::string amount = announced_ > received_
                                 ? text::format_bytes(static_cast<double>(received_)) + " of " +
                                       text::format_bytes(static_cast<double>(announced_))
                                 : text::format_bytes(static_cast<double>(received_));
        std::string rate =
            seconds > 0.2
                ? ", " + text::format_bytes(static_cast<double>(received_) / seconds) + "/s"
                : "";
        log::set_status(fmt::format("{}: {}/{} files, {}{}", what_, done_, files_, amount, rate));
    }

    bool enabled_;
    std::string what_;
    std::size_t files_;
    std::size_t done_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t announced_ = 0;
    Clock::time_point start_ = Clock::now();
    Clock::time_point last_draw_{};
};

// Checks a downloaded file before it replaces the target; one that does not match is removed
// (the target stays as it was).
Status check_downloaded(const std::filesystem::path& target, const net::StoredFile& file,
                        std::string_view what, std::optional<std::uint64_t> size,
                        const std::optional<std::string>& sha1);

}  // namespace tamsel::actions::server
