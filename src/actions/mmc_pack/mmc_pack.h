#pragma once
// MultiMC/Prism instance generation, as a directory or a zip archive.
#include <filesystem>
#include <string>
#include <string_view>

#include "errors.h"
#include "net/manifest/manifest.h"
#include "net/meta/meta.h"

namespace tamsel::actions::mmc_pack {

Status install(net::manifest::MinecraftVersion game_version, net::meta::LoaderType loader_type,
               net::meta::LoaderVersion loader_version, std::filesystem::path output_directory,
               bool copy_profile_path, bool generate_zip);

// The game component file "patches/net.minecraft.json".
Result<std::string> get_mmc_launch_json(const net::manifest::MinecraftVersion& game_version,
                                        const std::string& lwjgl_version);

}  // namespace tamsel::actions::mmc_pack
