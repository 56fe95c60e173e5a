#pragma once
// The loader metadata service: loader versions, intermediaries and loader launch profiles.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors.h"
#include "net/manifest/manifest.h"
#include "platform/json.h"

namespace tamsel::net::meta {

enum class LoaderType { Fabric, Quilt };
std::string_view loader_word(LoaderType type);   // "fabric" / "quilt"
std::string_view display_name(LoaderType type);  // "Fabric" / "Quilt"

struct LoaderVersion {
    std::string version;
    bool stable = false;
    std::string maven;
    std::string separator;
    std::uint32_t build = 0;
    std::string version_no_side;

    // True when the version text has no "-"; the "stable" member plays no part.
    bool is_stable() const;
};

struct IntermediaryVersion {
    std::string version;
    bool stable = false;
    std::string maven;
    std::string version_no_side;
};

struct ProfileJsonLibrary {
    std::string name;
    std::string url;
};

struct ProfileJson {
    std::string id;
    std::vector<ProfileJsonLibrary> libraries;
};

using LoaderLists = std::map<LoaderType, std::vector<LoaderVersion>>;
using IntermediaryMap = std::unordered_map<std::string, IntermediaryVersion>;

// Record decoders (used by the fetches below; usable with json::decode_text).
json::Result<void> decode(const json::Node& node, LoaderVersion& out);
json::Result<void> decode(const json::Node& node, IntermediaryVersion& out);
json::Result<void> decode(const json::Node& node, ProfileJsonLibrary& out);
json::Result<void> decode(const json::Node& node, ProfileJson& out);

// The fetches go through the run's documents (net/documents.h).
Result<std::vector<LoaderVersion>> fetch_loader_versions_type(LoaderType type);
// Both lists, fetched at the same time; a failure of the Fabric list wins over one of the
// Quilt list, whichever came first.
Result<LoaderLists> fetch_loader_versions();
Result<IntermediaryMap> fetch_intermediary_versions();

// The URL of the loader's launch profile for one game version id and side; the game version
// id and the loader version are percent-encoded as path segments. The client profile also
// gives fetch_profile_libraries its libraries.
std::string launch_profile_url(LoaderType type, std::string_view game_version_id,
                               const LoaderVersion& loader_version, manifest::GameSide side);

// The loader's launch profile for one game version and side, with the intermediary library
// pointed at the project's Maven repository. A profile that is not a JSON object is handed
// on as it came.
Result<json::Value> fetch_launch_json(const manifest::MinecraftVersion& game_version,
                                      LoaderType type, const LoaderVersion& loader_version,
                                      manifest::GameSide side);

// The libraries of the client profile that follow the loader's own library.
Result<std::vector<ProfileJsonLibrary>> fetch_profile_libraries(
    LoaderType type, const std::string& game_version_id, const LoaderVersion& loader_version);

// Points one "libraries" entry at the project's intermediary when it names an upstream one,
// dropping the upstream jar's digest and size members.
void rewrite_intermediary_library(json::Value& library);

}  // namespace tamsel::net::meta
