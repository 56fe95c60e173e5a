#pragma once
// The game version manifest, version details, game version ids and the vanilla launch
// description.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "platform/json.h"
#include "platform/time.h"

namespace tamsel::net::manifest {

enum class GameSide { Client, Server };
std::string_view side_word(GameSide side);  // "client" / "server"

struct LatestVersions {
    std::string old_alpha, classic_server, alpha_server, old_beta, snapshot, release, pending;
};

struct MinecraftVersion {
    std::string id;
    std::string type;
    std::string url;
    time::Instant release_time;
    std::string details;
    std::string release_time_text = {};  // releaseTime as the manifest writes it

    // The id under which the loader metadata service knows this version: id, or
    // id + "-client"/"-server" when client and server have separate mappings.
    Result<std::string> get_id(GameSide side) const;
    bool is_historical() const;
};

struct VersionManifest {
    LatestVersions latest;
    std::vector<MinecraftVersion> versions;
};

struct VersionDetailsManifest {
    std::string type;
    std::string url;
};

struct VersionDownload {
    std::string sha1;
    std::uint32_t size = 0;
    std::string url;
};

struct VersionDownloads {
    VersionDownload client;
    // None for versions without a dedicated server (early alphas and the like).
    std::optional<VersionDownload> server;
};

struct VersionDetails {
    std::vector<VersionDetailsManifest> manifests;
    bool shared_mappings = false;
    std::string normalized_version;
    VersionDownloads downloads;
};

// Record decoders (used by the fetches below; usable with json::decode_text).
json::Result<void> decode(const json::Node& node, LatestVersions& out);
json::Result<void> decode(const json::Node& node, MinecraftVersion& out);
json::Result<void> decode(const json::Node& node, VersionManifest& out);
json::Result<void> decode(const json::Node& node, VersionDetailsManifest& out);
json::Result<void> decode(const json::Node& node, VersionDownload& out);
json::Result<void> decode(const json::Node& node, VersionDownloads& out);
json::Result<void> decode(const json::Node& node, VersionDetails& out);
// A text holding an RFC 3339 date-time with a UTC offset.
json::Result<void> decode_date_time(const json::Node& node, time::Instant& out);

// The fetches go through the run's documents (net/documents.h).
Result<VersionManifest> fetch_versions();
Result<VersionDetails> fetch_version_details(const MinecraftVersion& version);
// What get_id gives, from details already fetched.
std::string game_version_id(const MinecraftVersion& version, const VersionDetails& details,
                            GameSide side);

// The URL of the mirror's base launch document of a version.
std::string launch_base_url(const MinecraftVersion& version);
// Starts every fetch of fetch_launch_json as soon as its URL is known: the base document and
// the details at once, then the launch manifests the details name. Returns the details (or
// their failure) for the caller's own fetches that depend on them.
Result<VersionDetails> prefetch_launch_json(const MinecraftVersion& version);
// The merged vanilla launch description, with id "<id>-vanilla".
Result<json::Value> fetch_launch_json(const MinecraftVersion& version);
// Adds to `target` what it lacks from `manifest`, recursively into nested objects.
void build_version_json_from_manifest(json::Value& target, const json::Value& manifest);
Result<std::string> find_lwjgl_version(const MinecraftVersion& version);

}  // namespace tamsel::net::manifest
