#pragma once
#include <span>

namespace tamsel::resources {

// The product icon: a 512x512 8-bit RGB PNG compiled into the executable.
std::span<const unsigned char> icon_png();

}  // namespace tamsel::resources
