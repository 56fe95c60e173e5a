/*
 * Hands each decode overload straight to json::decode_fields, leaving the key-to-field mapping to
 * the header's schemas; only is_stable has logic of its own.
 */
#include "net/meta/records.h"

namespace tamsel::net::meta {

bool LoaderVersion::is_stable() const {
    // An empty version has no hyphen either, so it counts as stable.
    return version.find('-') == std::string::npos;
}

json::Result<void> decode(const json::Node& node, LoaderVersion& out) {
    return json::decode_fields(node, out);
}
json::Result<void> decode(const json::Node& node, IntermediaryVersion& out) {
    return json::decode_fields(node, out);
}
json::Result<void> decode(const json::Node& node, ProfileJsonLibrary& out) {
    return json::decode_fields(node, out);
}
json::Result<void> decode(const json::Node& node, ProfileJson& out) {
    return json::decode_fields(node, out);
}

}  // namespace tamsel::net::meta
