#pragma once
// The names of the commands and options, as the command tree declares them and the handlers
// read them: a typo is a compile error, not a value that is never there.
#include <string_view>

namespace tamsel::ui::cli::names {

inline constexpr std::string_view client = "client";
inline constexpr std::string_view mmc = "mmc";
inline constexpr std::string_view server = "server";
inline constexpr std::string_view run = "run";
inline constexpr std::string_view verify = "verify";
inline constexpr std::string_view game_versions = "game-versions";
inline constexpr std::string_view loader_versions = "loader-versions";
inline constexpr std::string_view completions = "completions";
inline constexpr std::string_view cache = "cache";
inline constexpr std::string_view info = "info";
inline constexpr std::string_view clean = "clean";

inline constexpr std::string_view minecraft_version = "minecraft-version";
inline constexpr std::string_view loader_type = "loader-type";
inline constexpr std::string_view loader_version = "loader-version";
inline constexpr std::string_view dir = "dir";
inline constexpr std::string_view generate_profile = "generate-profile";
inline constexpr std::string_view generate_zip = "generate-zip";
inline constexpr std::string_view copy_profile_path = "copy-profile-path";
inline constexpr std::string_view download_minecraft = "download-minecraft";
inline constexpr std::string_view args = "args";
inline constexpr std::string_view java = "java";  // the option of "run", and the command
inline constexpr std::string_view java_check = "java-check";
inline constexpr std::string_view accept_eula = "accept-eula";
inline constexpr std::string_view show_snapshots = "show-snapshots";
inline constexpr std::string_view show_historical = "show-historical";
inline constexpr std::string_view show_betas = "show-betas";
inline constexpr std::string_view json = "json";
inline constexpr std::string_view shell = "shell";
inline constexpr std::string_view offline = "offline";
inline constexpr std::string_view quiet = "quiet";

}  // namespace tamsel::ui::cli::names
