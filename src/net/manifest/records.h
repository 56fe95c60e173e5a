#pragma once
// The records of the game version manifest and the version details, and their decoders.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "platform/json.h"
#include "platform/json_schema.h"
#include "platform/time.h"

namespace tamsel::net::manifest {

enum class GameSide { Client, Server };
std::string_view side_word(GameSide side);  // "client" / "server"

// Each record's fields, in one table that the general decoder and the version manifest's
// direct reader both follow (platform/json_schema.h).

struct LatestVersions {
    std::string old_alpha, classic_server, alpha_server, old_beta, snapshot, release, pending;

    friend bool operator==(const LatestVersions&, const LatestVersions&) = default;
};

constexpr auto schema(json::Type<LatestVersions>) {
    using R = LatestVersions;
    return json::record("LatestVersions", json::member("old_alpha", &R::old_alpha),
                        json::member("classic_server", &R::classic_server),
                        json::member("alpha_server", &R::alpha_server),
                        json::member("old_beta", &R::old_beta),
                        json::member("snapshot", &R::snapshot),
                        json::member("release", &R::release), json::member("pending", &R::pending));
}

struct MinecraftVersion {
    std::string id;
    std::string type;
    std::string url;
    time::Instant release_time;
    std::string details;
    std::string release_time_text = {};  // releaseTime as the manifest writes it

    bool is_historical() const;

    friend bool operator==(const MinecraftVersion&, const MinecraftVersion&) = default;
};

// What a date-time must be, as type and value errors name it.
inline constexpr std::string_view kDateTimeType = "an RFC 3339 date-time";
inline constexpr std::string_view kDateTimeValue = "an RFC 3339 date-time with a UTC offset";

// Takes a releaseTime text into both the instant and the text; false if it is no date-time.
bool read_release_time(std::string& text, MinecraftVersion& out);

constexpr auto schema(json::Type<MinecraftVersion>) {
    using R = MinecraftVersion;
    return json::record(
        "MinecraftVersion", json::member("id", &R::id), json::member("type", &R::type),
        json::member("url", &R::url),
        json::text("releaseTime", &read_release_time, kDateTimeType, kDateTimeValue),
        json::member("details", &R::details));
}

struct VersionManifest {
    LatestVersions latest;
    std::vector<MinecraftVersion> versions;

    friend bool operator==(const VersionManifest&, const VersionManifest&) = default;
};

constexpr auto schema(json::Type<VersionManifest>) {
    using R = VersionManifest;
    return json::record("VersionManifest", json::member("latest", &R::latest),
                        json::member("versions", &R::versions));
}

struct VersionDetailsManifest {
    std::string type;
    std::string url;

    friend bool operator==(const VersionDetailsManifest&, const VersionDetailsManifest&) = default;
};

constexpr auto schema(json::Type<VersionDetailsManifest>) {
    using R = VersionDetailsManifest;
    return json::record("VersionDetailsManifest", json::member("type", &R::type),
                        json::member("url", &R::url));
}

struct VersionDownload {
    std::string sha1;
    std::uint32_t size = 0;
    std::string url;

    friend bool operator==(const VersionDownload&, const VersionDownload&) = default;
};

constexpr auto schema(json::Type<VersionDownload>) {
    using R = VersionDownload;
    return json::record("VersionDownload", json::member("sha1", &R::sha1),
                        json::member("size", &R::size), json::member("url", &R::url));
}

struct VersionDownloads {
    VersionDownload client;
    // None for versions without a dedicated server (early alphas and the like).
    std::optional<VersionDownload> server;

    friend bool operator==(const VersionDownloads&, const VersionDownloads&) = default;
};

constexpr auto schema(json::Type<VersionDownloads>) {
    using R = VersionDownloads;
    return json::record("VersionDownloads", json::member("client", &R::client),
                        json::optional_member("server", &R::server));
}

struct VersionDetails {
    std::vector<VersionDetailsManifest> manifests;
    bool shared_mappings = false;
    std::string normalized_version;
    VersionDownloads downloads;

    friend bool operator==(const VersionDetails&, const VersionDetails&) = default;
};

constexpr auto schema(json::Type<VersionDetails>) {
    using R = VersionDetails;
    return json::record("VersionDetails", json::member("manifests", &R::manifests),
                        json::member("sharedMappings", &R::shared_mappings),
                        json::member("normalizedVersion", &R::normalized_version),
                        json::member("downloads", &R::downloads));
}

// Record decoders, following the schemas (usable with json::decode_text).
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
