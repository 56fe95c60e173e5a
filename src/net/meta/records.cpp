#include "net/meta/records.h"

namespace tamsel::net::meta {

bool LoaderVersion::is_stable() const {
    return version.find('-') == std::string::npos;
}

json::Result<void> decode(const json::Node& node, LoaderVersion& out) {
    return json::decode_record(
        node, "LoaderVersion",
        {json::field("version", out.version), json::field("stable", out.stable),
         json::field("maven", out.maven), json::field("separator", out.separator),
         json::field("build", out.build), json::field("versionNoSide", out.version_no_side)});
}

json::Result<void> decode(const json::Node& node, IntermediaryVersion& out) {
    return json::decode_record(
        node, "IntermediaryVersion",
        {json::field("version", out.version), json::field("stable", out.stable),
         json::field("maven", out.maven), json::field("versionNoSide", out.version_no_side)});
}

json::Result<void> decode(const json::Node& node, ProfileJsonLibrary& out) {
    return json::decode_record(node, "ProfileJsonLibrary",
                               {json::field("name", out.name), json::field("url", out.url)});
}

json::Result<void> decode(const json::Node& node, ProfileJson& out) {
    return json::decode_record(
        node, "ProfileJson", {json::field("id", out.id), json::field("libraries", out.libraries)});
}

}  // namespace tamsel::net::meta
