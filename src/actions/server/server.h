#pragma once
// Dedicated server installation, its launch jar, and starting the server.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/server/java_runtimes.h"
#include "errors.h"
#include "net/downloads.h"
#include "net/manifest/manifest.h"
#include "net/meta/meta.h"
#include "platform/json.h"

namespace tamsel::actions::server {

// What an installation wrote.
struct Installation {
    std::filesystem::path directory;   // canonical
    std::string intermediary_version;  // empty when the server profile names none
    std::filesystem::path launch_jar;
    std::optional<std::filesystem::path> server_jar;  // when it was downloaded
    std::size_t libraries = 0;
};

// Installs the server into `directory` (install_path) and logs that it did.
Result<Installation> install(net::Session& session, net::manifest::MinecraftVersion game_version,
                             net::meta::LoaderType loader_type,
                             net::meta::LoaderVersion loader_version,
                             std::filesystem::path directory, bool download_minecraft);

// Writes the libraries and the launch jar into `directory` (created when missing), with the
// game's server jar when `download_minecraft`; the loaders' work directories are removed.
Status install_path(net::Session& session, const net::manifest::MinecraftVersion& game_version,
                    net::meta::LoaderType loader_type,
                    const net::meta::LoaderVersion& loader_version,
                    const std::filesystem::path& directory, bool download_minecraft);

// How the server is started.
struct JavaLaunch {
    std::optional<std::filesystem::path> java;  // --java: the one candidate
    std::vector<std::string> arguments;         // before -jar <launch jar> nogui
    // Off starts `java` as given; the command line asks for the check it was given.
    JavaCheck check = JavaCheck::Off;
    JavaLocations locations{};                               // where the other candidates are
    std::optional<std::filesystem::path> cache_directory{};  // keeps the probes' answers
    bool accept_eula = false;  // eula=true written into eula.txt before starting
};

// Writes eula=true into `directory`/eula.txt: other lines kept, an "eula=" line replaced, and a
// first line "#" comment telling when and by which option (one written before is dropped).
Status accept_eula(const std::filesystem::path& directory);

// The command line as "Starting:" shows it: an argument that is empty or holds a blank in
// double quotes (with '"' and '\\' escaped), control characters escaped.
std::string shown_command_line(const std::string& program,
                               const std::vector<std::string>& arguments);

// Installs the server unless `directory` already holds this installation, then starts Java in
// `directory` with a runtime the game can run on (choose_java); a server that fails fails the
// run with its exit status. A server that ends after a SIGTERM or SIGHUP passed on to it was
// stopped: that is logged, and the run ends with the server's status and no failure line. With an
// install record the installation is current when the record names these versions and every
// recorded file is there with its recorded size (and SHA-1, with `verify`); without one (an
// installation made before records), when the launch jar was written for this game version and
// server.jar is the one the version's details name.
Status install_and_run(net::Session& session, net::manifest::MinecraftVersion game_version,
                       net::meta::LoaderType loader_type, net::meta::LoaderVersion loader_version,
                       std::filesystem::path directory, const JavaLaunch& launch, bool verify);

// What a start of an installed server asks for: the game version, and the loader's type and
// version where they were given explicitly.
struct InstalledServerRequest {
    std::string game_version;
    std::optional<net::meta::LoaderType> loader_type;
    std::optional<std::string> loader_version;
    bool verify = false;  // the recorded SHA-1s checked too, not only the sizes
};

// Starts the server installed in `directory` without asking the metadata services anything,
// when its install record matches `request` and every recorded file is in place. False when
// it does not (nothing was started).
Result<bool> run_installed(const std::filesystem::path& directory,
                           const InstalledServerRequest& request, const JavaLaunch& launch);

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

// True when `name` is a Java binary class name as the launch jar takes one: identifiers
// separated by single dots, each of ASCII letters, digits, '_' and '$' and not starting with a
// digit ("net.fabricmc.loader.Main", "a.B$C"). Nothing else reaches a manifest or a properties
// line as a class: no blank, control character (a line break would start an attribute of its
// own), '/', ';', '\\' or empty part. Identifiers beyond ASCII, which Java allows, are refused
// too: no loader's main class needs one.
bool is_java_class_name(std::string_view name);
// Fails unless is_java_class_name: `<what> "<name, controls escaped>"<where> is not a Java
// class name`.
Status require_java_class_name(std::string_view name, std::string_view what,
                               std::string_view where = {});
// Fails when `value` holds a carriage return, a line feed or NUL, which would end its manifest
// line: `<what> "<value, controls escaped>" holds a line break or NUL, ...`.
Status require_manifest_value(std::string_view value, std::string_view what);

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
