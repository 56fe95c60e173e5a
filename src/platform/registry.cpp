#include "platform/registry.h"

namespace tamsel::registry {

std::vector<std::string> subkeys(std::string_view) {
    return {};
}

std::optional<std::string> text_value(std::string_view, std::string_view) {
    return std::nullopt;
}

}  // namespace tamsel::registry
