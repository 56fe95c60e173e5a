/*
 * Decodes the JSON of the game version manifest and version details into records, and forms the id
 * that stands for a game version on the loader metadata service. The record decoders all pass to
 * json::decode_fields, which follows the schema tables beside the structs, so a change of fields
 * belongs there. Release times are parsed apart, because a MinecraftVersion keeps both the instant
 * and its text.
 */
#include "net/manifest/records.h"

#include <fmt/format.h>

namespace tamsel::net::manifest {

std::string_view side_word(GameSide side) {
    return side == GameSide::Client ? "client" : "server";
}

// ---- Decoders ----

json::Result<void> decode_date_time(const json::Node& node, time::Instant& out) {
    // The type is settled before get_ref asks for a string: a number gives the type error, a text
    // that does not parse the value error.
    if (!node.value().is_string())
        return std::unexpected(node.invalid_type(kDateTimeType));
    auto instant = time::parse_rfc3339(node.value().get_ref<const std::string&>());
    if (!instant)
        return std::unexpected(node.invalid_value(kDateTimeValue));
    out = *instant;
    return {};
}

// Parsing comes before the move, so on failure both `text` and `out` are as they were; on success
// `text` has been moved from.
bool read_release_time(std::string& text, MinecraftVersion& out) {
    auto instant = time::parse_rfc3339(text);
    if (!instant)
        return false;
    out.release_time = *instant;
    out.release_time_text = std::move(text);
    return true;
}

json::Result<void> decode(const json::Node& node, LatestVersions& out) {
    return json::decode_fields(node, out);
}
json::Result<void> decode(const json::Node& node, MinecraftVersion& out) {
    return json::decode_fields(node, out);
}
json::Result<void> decode(const json::Node& node, VersionManifest& out) {
    return json::decode_fields(node, out);
}
json::Result<void> decode(const json::Node& node, VersionDetailsManifest& out) {
    return json::decode_fields(node, out);
}
json::Result<void> decode(const json::Node& node, VersionDownload& out) {
    return json::decode_fields(node, out);
}
json::Result<void> decode(const json::Node& node, VersionDownloads& out) {
    return json::decode_fields(node, out);
}
json::Result<void> decode(const json::Node& node, VersionDetails& out) {
    return json::decode_fields(node, out);
}

// ---- Versions ----

std::string game_version_id(const MinecraftVersion& version, const VersionDetails& details,
                            GameSide side) {
    if (details.shared_mappings)
        return version.id;
    return fmt::format("{}-{}", version.id, side_word(side));
}

bool MinecraftVersion::is_historical() const {
    // An unknown or empty type counts as historical too.
    return type != "release" && type != "snapshot" && type != "pending";
}

}  // namespace tamsel::net::manifest
