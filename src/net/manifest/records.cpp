#include "net/manifest/records.h"

#include <fmt/format.h>

namespace tamsel::net::manifest {

std::string_view side_word(GameSide side) {
    return side == GameSide::Client ? "client" : "server";
}

// ---- Decoders ----

json::Result<void> decode_date_time(const json::Node& node, time::Instant& out) {
    if (!node.value().is_string())
        return std::unexpected(node.invalid_type("an RFC 3339 date-time"));
    auto instant = time::parse_rfc3339(node.value().get_ref<const std::string&>());
    if (!instant)
        return std::unexpected(node.invalid_value("an RFC 3339 date-time with a UTC offset"));
    out = *instant;
    return {};
}

namespace {

// Keeps the text beside the instant, for listings that show it as the manifest wrote it.
json::Result<void> decode_release_time(const json::Node& node, MinecraftVersion& out) {
    if (auto status = decode_date_time(node, out.release_time); !status)
        return status;
    out.release_time_text = node.value().get_ref<const std::string&>();
    return {};
}

}  // namespace

json::Result<void> decode(const json::Node& node, LatestVersions& out) {
    return json::decode_record(
        node, "LatestVersions",
        {json::field("old_alpha", out.old_alpha), json::field("classic_server", out.classic_server),
         json::field("alpha_server", out.alpha_server), json::field("old_beta", out.old_beta),
         json::field("snapshot", out.snapshot), json::field("release", out.release),
         json::field("pending", out.pending)});
}

json::Result<void> decode(const json::Node& node, MinecraftVersion& out) {
    return json::decode_record(
        node, "MinecraftVersion",
        {json::field("id", out.id), json::field("type", out.type), json::field("url", out.url),
         json::field<decode_release_time>("releaseTime", out),
         json::field("details", out.details)});
}

json::Result<void> decode(const json::Node& node, VersionManifest& out) {
    return json::decode_record(
        node, "VersionManifest",
        {json::field("latest", out.latest), json::field("versions", out.versions)});
}

json::Result<void> decode(const json::Node& node, VersionDetailsManifest& out) {
    return json::decode_record(node, "VersionDetailsManifest",
                               {json::field("type", out.type), json::field("url", out.url)});
}

json::Result<void> decode(const json::Node& node, VersionDownload& out) {
    return json::decode_record(node, "VersionDownload",
                               {json::field("sha1", out.sha1), json::field("size", out.size),
                                json::field("url", out.url)});
}

json::Result<void> decode(const json::Node& node, VersionDownloads& out) {
    // A version without a dedicated server has no "server" member (or a null one).
    const json::Value& value = node.value();
    if (value.is_object()) {
        auto server = value.find("server");
        if (server == value.end() || server->is_null()) {
            out.server.reset();
            return json::decode_record(node, "VersionDownloads",
                                       {json::field("client", out.client)});
        }
    }
    out.server.emplace();
    return json::decode_record(
        node, "VersionDownloads",
        {json::field("client", out.client), json::field("server", *out.server)});
}

json::Result<void> decode(const json::Node& node, VersionDetails& out) {
    return json::decode_record(node, "VersionDetails",
                               {json::field("manifests", out.manifests),
                                json::field("sharedMappings", out.shared_mappings),
                                json::field("normalizedVersion", out.normalized_version),
                                json::field("downloads", out.downloads)});
}

// ---- Versions ----

std::string game_version_id(const MinecraftVersion& version, const VersionDetails& details,
                            GameSide side) {
    if (details.shared_mappings)
        return version.id;
    return fmt::format("{}-{}", version.id, side_word(side));
}

bool MinecraftVersion::is_historical() const {
    return type != "release" && type != "snapshot" && type != "pending";
}

}  // namespace tamsel::net::manifest
