#pragma once
// Client installation into the official launcher's directory.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "net/manifest/manifest.h"
#include "net/meta/meta.h"

namespace tamsel::actions::client {

// What an installation wrote.
struct Installation {
    std::string intermediary_version;  // empty when the loader's profile names none
    // The vanilla and the loader version's directory, canonical.
    std::vector<std::filesystem::path> version_directories;
    std::optional<std::string> profile;  // the profile's name, when one was written
};

// Writes the vanilla and loader versions under <location>/versions, then the profile if asked.
Result<Installation> install(net::Session& session, net::manifest::MinecraftVersion game_version,
                             net::meta::LoaderType loader_type,
                             net::meta::LoaderVersion loader_version,
                             std::filesystem::path location, bool generate_profile);

// Creates `directory` with its parents and an empty file directory/name + ".jar".
Status create_empty_jar(const std::filesystem::path& directory, const std::string& name);

// Adds the profile "Tamsel (<Loader>) <id>" to launcher_profiles.json and to
// launcher_profiles_microsoft_store.json, to each that exists (one of them must), or
// re-targets it there. Every list is read and checked before any is replaced.
Status update_profiles(const std::filesystem::path& launcher_directory,
                       const std::string& loader_version_name,
                       const net::manifest::MinecraftVersion& game_version,
                       net::meta::LoaderType loader_type);

}  // namespace tamsel::actions::client
