#pragma once
// The desktop clipboard, set through the desktop's own command-line tool: wl-copy on
// Wayland, xclip (or xsel) on X11, pbcopy on macOS. The text goes to the tool's standard
// input; no shell is involved.
#include <string>
#include <string_view>

#include "errors.h"

namespace tamsel::clipboard {

// Fails when there is no display to talk to, no tool is installed, or the tool fails.
Status set_text(std::string_view utf8_text);

}  // namespace tamsel::clipboard
