#pragma once
// Dedicated server installation, its launch jar, and starting the server.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "net/downloads.h"
#include "net/manifest/manifest.h"
#include "net/meta/meta.h"
#include "platform/json.h"

namespace tamsel::actions::server {

// Installs the server into `directory` (install_path) and logs that it did.
Status install(net::Session& session, net::manifest::MinecraftVersion game_version,
               net::meta::LoaderType loader_type, net::meta::LoaderVersion loader_version,
               std::filesystem::path directory, bool download_minecraft);

// Writes the libraries and the launch jar into `directory` (created when missing), with the
// game's server jar when `download_minecraft`; the loaders' work directories are removed.
Status install_path(net::Session& session, const net::manifest::MinecraftVersion& game_version,
                    net::meta::LoaderType loader_type,
                    const net::meta::LoaderVersion& loader_version,
                    const std::filesystem::path& directory, bool download_minecraft);

// Installs the server unless `directory` already holds this game version's installation, then
// starts `java` (default "java") with the extra arguments, -jar <launch jar> nogui in
// `directory`; a server that fails fails the run with its exit status.
Status install_and_run(net::Session& session, net::manifest::MinecraftVersion game_version,
                       net::meta::LoaderType loader_type, net::meta::LoaderVersion loader_version,
                       std::filesystem::path directory, std::optional<std::filesystem::path> java,
                       std::optional<std::vector<std::string>> extra_arguments);

// group:artifact:version[:...] -> group/with/slashes/artifact/version/artifact-version.jar
// Further parts are ignored. A coordinate of fewer than three parts gives the empty text.
std::string split_artifact(std::string_view coordinate);

// One library of a server launch description, checked and placed.
struct LibraryDownload {
    std::string coordinate;
    std::string url;               // repository URL + "/" (when missing) + artifact path
    std::filesystem::path target;  // libraries directory joined with the artifact path
    // From the entry's "sha1" and "size" members, when it has them.
    std::optional<std::string> sha1;
    std::optional<std::uint64_t> size;
};

// Applies the path rules: a coordinate of fewer than three parts, or whose artifact path is
// absolute or has a ".." component, fails with an error naming the coordinate.
Result<LibraryDownload> plan_library_download(const std::filesystem::path& libraries_directory,
                                              std::string_view name, std::string_view url);

struct DownloadedLibraries {
    std::vector<std::filesystem::path> stored;  // in the order of the libraries array
    std::vector<net::StoredFile> files;         // their sizes and digests, in the same order
    // The last library whose jar gives the launch jar's main class (LoaderTraits).
    std::optional<std::string> loader_coordinate;
};

// Downloads every entry of a "libraries" array into `installation_directory`/libraries, all
// at once. The first failure cancels the rest ("Failed to download libraries: " + cause).
Result<DownloadedLibraries> download_libraries(net::Session& session,
                                               net::meta::LoaderType loader_type,
                                               const std::filesystem::path& installation_directory,
                                               const json::Value& libraries);

// Folds a manifest line at 72 characters (Unicode scalar values).
std::string wrap_manifest_line(std::string_view line);

// The launch jar's manifest text for libraries stored below `installation_directory`.
Result<std::string> launch_manifest(const std::filesystem::path& installation_directory,
                                    std::string_view main_class,
                                    const std::vector<std::filesystem::path>& libraries,
                                    std::string_view game_version_id);

struct LaunchJar {
    net::meta::LoaderType loader_type = net::meta::LoaderType::Fabric;
    std::string main_class;  // the jar's Main-Class
    std::vector<std::filesystem::path> libraries;
    std::string game_version_id;
    std::string launch_main_class;  // for a loader with launch properties: their main class
};

// Rewrites <loader>-server-launch.jar in `installation_directory`.
Status write_launch_jar(const std::filesystem::path& installation_directory, const LaunchJar& jar);

// The value of the main-section attribute `name` in the jar's manifest, continuation lines
// joined.
Result<std::string> read_jar_manifest_attribute(const std::filesystem::path& jar,
                                                std::string_view name);

}  // namespace tamsel::actions::server
