#pragma once
// The records of the game version manifest and the version details, and their decoders.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
// The id under which the loader metadata service knows a version: its id, or
// id + "-client"/"-server" when client and server have separate mappings.
std::string game_version_id(const MinecraftVersion& version, const VersionDetails& details,
                            GameSide side);

// A text holding an RFC 3339 date-time with a UTC offset.
json::Result<void> decode_date_time(const json::Node& node, time::Instant& out);

}  // namespace tamsel::net::manifest
