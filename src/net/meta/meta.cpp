#include "net/meta/meta.h"

#include <fmt/format.h>

#include "net/documents.h"
#include "net/net.h"
#include "platform/text.h"

namespace tamsel::net::meta {
namespace {

constexpr std::string_view kProjectIntermediary = "net.tamselmc:varnel-intermediary";
constexpr std::string_view kUpstreamIntermediaries[] = {"net.fabricmc:intermediary",
                                                        "org.quiltmc:hashed"};

constexpr LoaderTraits kFabric{
    .word = "fabric",
    .display_name = "Fabric",
    .artifact_prefix = "net.fabricmc:fabric-loader",
    .instance_uid = "net.fabricmc.fabric-loader",
    .work_directory = ".fabric",
    .launch_jar = "fabric-server-launch.jar",
    .main_class_member = "mainClass",
    .server_launcher = "net.fabricmc.loader.launch.server.FabricServerLauncher",
    .launch_properties = "fabric-server-launch.properties",
};

constexpr LoaderTraits kQuilt{
    .word = "quilt",
    .display_name = "Quilt",
    .artifact_prefix = "org.quiltmc:quilt-loader",
    .instance_uid = "org.quiltmc.quilt-loader",
    .work_directory = ".quilt",
    .launch_jar = "quilt-server-launch.jar",
    .main_class_member = "launcherMainClass",
    .server_launcher = "",
    .launch_properties = "",
};

std::string loader_list_url(LoaderType type) {
    return fmt::format("{}/v3/versions/{}-loader", meta_base_url(), traits(type).word);
}

std::string intermediary_list_url() {
    return meta_base_url() + "/v3/versions/intermediary";
}

std::string profile_url(LoaderType type, std::string_view game_version_id,
                        std::string_view loader_version, std::string_view kind) {
    return fmt::format("{}/v3/versions/{}-loader/{}/{}/{}/json", meta_base_url(), traits(type).word,
                       encode_path_segment(game_version_id), encode_path_segment(loader_version),
                       kind);
}

}  // namespace

const LoaderTraits& traits(LoaderType type) {
    return type == LoaderType::Fabric ? kFabric : kQuilt;
}

Result<std::vector<LoaderVersion>> fetch_loader_versions_type(LoaderType type) {
    return fetch_document_json<std::vector<LoaderVersion>>(loader_list_url(type));
}

void prefetch_loader_versions() {
    for (LoaderType type : kLoaderTypes)
        prefetch(loader_list_url(type));
}

void prefetch_intermediary_versions() {
    prefetch(intermediary_list_url());
}

Result<LoaderLists> fetch_loader_versions() {
    // Both lists at the same time, failing as fetching Fabric's and then Quilt's would.
    DocumentRun run;
    prefetch_loader_versions();
    LoaderLists lists;
    for (LoaderType type : kLoaderTypes) {
        auto list = fetch_loader_versions_type(type);
        if (!list)
            return fail(list);
        lists[type] = std::move(*list);
    }
    return lists;
}

Result<IntermediaryMap> fetch_intermediary_versions() {
    auto list = fetch_document_json<std::vector<IntermediaryVersion>>(intermediary_list_url());
    if (!list)
        return fail(list);
    IntermediaryMap map;
    map.reserve(list->size());
    for (auto& entry : *list) {
        std::string key = entry.version;
        map.insert_or_assign(std::move(key), std::move(entry));
    }
    return map;
}

void rewrite_intermediary_library(json::Value& library) {
    if (!library.is_object())
        return;
    auto name = library.find("name");
    if (name == library.end() || !name->is_string())
        return;
    std::string original = name->get<std::string>();
    for (std::string_view upstream : kUpstreamIntermediaries) {
        if (!original.starts_with(upstream))
            continue;
        *name = text::replace_all(original, upstream, kProjectIntermediary);
        library["url"] = maven_repository_url();
        // They describe the upstream jar, not the project's.
        for (const char* digest : {"sha1", "size", "md5", "sha256", "sha512"})
            library.erase(digest);
        return;
    }
}

std::string launch_profile_url(LoaderType type, std::string_view game_version_id,
                               const LoaderVersion& loader_version, manifest::GameSide side) {
    return profile_url(type, game_version_id, loader_version.version,
                       side == manifest::GameSide::Client ? "profile" : "server");
}

Result<json::Value> fetch_launch_json(const manifest::MinecraftVersion& game_version,
                                      LoaderType type, const LoaderVersion& loader_version,
                                      manifest::GameSide side) {
    auto game_version_id = game_version.get_id(side);
    if (!game_version_id)
        return fail(game_version_id);
    auto profile =
        fetch_document_value(launch_profile_url(type, *game_version_id, loader_version, side));
    if (!profile)
        return fail(profile);
    // A profile that is not an object is handed on as it came; the installers judge it.
    if (profile->is_object()) {
        auto libraries = profile->find("libraries");
        if (libraries == profile->end()) {
            (*profile)["libraries"] = nullptr;
        } else if (libraries->is_array()) {
            for (auto& library : *libraries)
                rewrite_intermediary_library(library);
        }
    }
    return std::move(*profile);
}

Result<std::vector<ProfileJsonLibrary>> fetch_profile_libraries(
    LoaderType type, const std::string& game_version_id, const LoaderVersion& loader_version) {
    auto profile = fetch_document_json<ProfileJson>(
        launch_profile_url(type, game_version_id, loader_version, manifest::GameSide::Client));
    if (!profile)
        return fail(profile);
    auto& libraries = profile->libraries;
    std::string_view prefix = traits(type).artifact_prefix;
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        if (libraries[i].name.starts_with(prefix))
            return std::vector<ProfileJsonLibrary>(
                std::make_move_iterator(libraries.begin() + static_cast<std::ptrdiff_t>(i + 1)),
                std::make_move_iterator(libraries.end()));
    }
    return std::vector<ProfileJsonLibrary>{};
}

}  // namespace tamsel::net::meta
