#pragma once
// An X display for the tests: a private Xvfb server, and the CLIPBOARD selection read back
// from it.
#include <sys/types.h>

#include <string>

namespace tamsel::testing {

// An X server of our own on a display number it picks itself; ended by its PID. display() is
// empty when it did not start.
class Xvfb {
  public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

// The text of the CLIPBOARD selection on `display`, as xclip reads it back.
std::string read_clipboard(const std::string& display);

}  // namespace tamsel::testing
