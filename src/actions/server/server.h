#pragma once
// Dedicated server installation, its launch jar, and starting the server.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "net/manifest/manifest.h"
#include "net/meta/meta.h"

namespace tamsel::actions::server {

Status install(net::manifest::MinecraftVersion game_version, net::meta::LoaderType loader_type,
               net::meta::LoaderVersion loader_version, std::filesystem::path directory,
               bool download_minecraft);

Status install_path(const net::manifest::MinecraftVersion& game_version,
                    net::meta::LoaderType loader_type,
                    const net::meta::LoaderVersion& loader_version,
                    const std::filesystem::path& directory, bool download_minecraft);

Status install_and_run(net::manifest::MinecraftVersion game_version,
                       net::meta::LoaderType loader_type, net::meta::LoaderVersion loader_version,
                       std::filesystem::path directory, std::optional<std::filesystem::path> java,
                       std::optional<std::vector<std::string>> extra_arguments);

// group:artifact:version[:...] -> group/with/slashes/artifact/version/artifact-version.jar
std::string split_artifact(std::string_view coordinate);

// Folds a manifest line at 72 characters (Unicode scalar values).
std::string wrap_manifest_line(std::string_view line);

Result<std::string> read_jar_manifest_attribute(const std::filesystem::path& jar,
                                                std::string_view name);

}  // namespace tamsel::actions::server
