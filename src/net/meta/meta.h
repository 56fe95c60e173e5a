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
#include "net/meta/records.h"
#include "platform/json.h"

namespace tamsel::net::meta {

enum class LoaderType { Fabric, Quilt };
inline constexpr LoaderType kLoaderTypes[] = {LoaderType::Fabric, LoaderType::Quilt};

// Everything that differs between the two loaders, in one place.
struct LoaderTraits {
    std::string_view word;             // "fabric": URLs, the option value, version names, files
    std::string_view display_name;     // "Fabric"
    std::string_view artifact_prefix;  // group:artifact of the loader's own library
    std::string_view instance_uid;     // the loader's component in an instance
    std::string_view work_directory;   // the loader's working directory in a server
    std::string_view launch_jar;       // the server's launch jar, word + "-server-launch.jar"
    // The server profile member naming the class the server starts with.
    std::string_view main_class_member;
    // Fabric's launch jar starts this launcher, which takes the profile's main class from the
    // properties entry below; empty for Quilt, whose launch jar starts the profile's class.
    std::string_view server_launcher;
    std::string_view launch_properties;  // the properties entry of the launch jar, or empty
};

const LoaderTraits& traits(LoaderType type);

using LoaderLists = std::map<LoaderType, std::vector<LoaderVersion>>;
using IntermediaryMap = std::unordered_map<std::string, IntermediaryVersion>;

// The fetches go through the run's documents (net/documents.h).
Result<std::vector<LoaderVersion>> fetch_loader_versions_type(LoaderType type);
// Both lists, fetched at the same time; a failure of the Fabric list wins over one of the
// Quilt list, whichever came first.
Result<LoaderLists> fetch_loader_versions();
Result<IntermediaryMap> fetch_intermediary_versions();
// Start those fetches for a later call in the same run (net/documents.h).
void prefetch_loader_versions();
void prefetch_intermediary_versions();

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
