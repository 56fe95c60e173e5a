#pragma once
// The loader metadata service: loader versions, intermediaries and loader launch profiles.
#include <cstdint>
#include <optional>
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
    // The library whose jar's Main-Class the launch jar starts instead of the profile's
    // class (group:artifact), or empty.
    std::string_view main_class_library;
};

// A loader type without traits fails to compile.
const LoaderTraits& traits(LoaderType type);

// True when `coordinate` (group:artifact:version...) names the loader's main_class_library.
bool is_main_class_library(LoaderType type, std::string_view coordinate);

using IntermediaryMap = std::unordered_map<std::string, IntermediaryVersion>;

// The documents. Game version ids and loader versions are percent-encoded as path segments.
DocumentSpec<std::vector<LoaderVersion>> loader_list_document(const Endpoints& endpoints,
                                                              LoaderType type);
DocumentSpec<std::vector<IntermediaryVersion>> intermediary_list_document(
    const Endpoints& endpoints);
// The loader's launch profile for one game version id and side; the client profile also gives
// fetch_profile_libraries its libraries.
DocumentSpec<json::Value> launch_profile_document(const Endpoints& endpoints, LoaderType type,
                                                  std::string_view game_version_id,
                                                  const LoaderVersion& loader_version,
                                                  manifest::GameSide side);

Result<std::vector<LoaderVersion>> fetch_loader_versions_type(Session& session, LoaderType type);
Result<IntermediaryMap> fetch_intermediary_versions(Session& session);
void prefetch_loader_versions(Session& session, LoaderType type);
void prefetch_intermediary_versions(Session& session);

// The loader's launch profile, with the intermediary library pointed at the project's Maven
// repository. A profile that is not a JSON object is handed on as it came.
Result<json::Value> fetch_launch_json(Session& session, LoaderType type,
                                      std::string_view game_version_id,
                                      const LoaderVersion& loader_version, manifest::GameSide side);

// The libraries of the client profile that follow the loader's own library.
Result<std::vector<ProfileJsonLibrary>> fetch_profile_libraries(
    Session& session, LoaderType type, std::string_view game_version_id,
    const LoaderVersion& loader_version);

// The version of the project's intermediary among a profile's (rewritten) libraries.
std::optional<std::string> project_intermediary_version(const json::Value& libraries);

// Far above any real profile's few dozen libraries: a profile listing more is refused, not
// worked through.
inline constexpr std::size_t kMaxLibraries = 10000;
// Fails when a profile (`what`, e.g. "server profile") lists more than kMaxLibraries.
Status check_library_count(std::size_t count, std::string_view what);

// Points one "libraries" entry at the project's intermediary in `repository` when it names an
// upstream one, dropping the upstream jar's digest and size members.
void rewrite_intermediary_library(json::Value& library, std::string_view repository);

}  // namespace tamsel::net::meta
