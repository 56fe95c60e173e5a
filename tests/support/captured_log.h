/*
 * Points the logger at a filter and captures stderr until the text is first read or the object
 * dies. googletest allows one stderr capture at a time, so two of these must not overlap.
 */
#pragma once
// Everything the logger lets through a filter while it lives; the default filter is back
// afterwards.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace tamsel::testing {

class CapturedLog {
  public:
    explicit CapturedLog(std::string_view filter) {
        std::vector<std::string> warnings;
        log::configure(log::parse_filter(filter, warnings), false);
        ::testing::internal::CaptureStderr();
    }
    std::string text() {
        // The capture can be fetched once: the first call ends it and keeps the text, and later
        // calls repeat that text without anything logged since.
        if (!taken_) {
            text_ = ::testing::internal::GetCapturedStderr();
            taken_ = true;
        }
        return text_;
    }
    ~CapturedLog() {
        text();
        std::vector<std::string> warnings;
        log::configure(log::parse_filter("tamsel_installer=info", warnings), false);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

  private:
    bool taken_ = false;
    std::string text_;
};

}  // namespace tamsel::testing
