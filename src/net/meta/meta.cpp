/*
 * Builds the URLs of the metadata service's documents, fetches them through a Session and adapts
 * the results for the installers. What depends on the loader is looked up through traits(). The
 * client launch profile is read in two ways from one URL: as raw JSON, whose intermediary entries
 * are rewritten, and as a typed record that gives the libraries after the loader.
 * project_intermediary_version looks for the rewritten name, so it finds nothing in a profile that
 * still names the upstream intermediary.
 */
#include "net/meta/meta.h"

#include <fmt/format.h>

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
    .main_class_library = "net.fabricmc:fabric-loader",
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
    .main_class_library = "",
};

std::string loader_list_url(const Endpoints& endpoints, LoaderType type) {
    return fmt::format("{}/v3/versions/{}-loader", endpoints.meta, traits(type).word);
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
const LoaderTraits& traits(LoaderType type) {
    switch (type) {
        case LoaderType::Fabric:
            return kFabric;
        case LoaderType::Quilt:
            return kQuilt;
    }
    __builtin_unreachable();
}
#pragma GCC diagnostic pop

bool is_main_class_library(LoaderType type, std::string_view coordinate) {
    std::string_view library = traits(type).main_class_library;
    // Every text starts with an empty one, so without the first test Quilt would match ":". The
    // colon after the library ends the artifact name: "net.fabricmc:fabric-loader-extra:1" leaves
    // "-extra:1" and is turned down.
    return !library.empty() && coordinate.starts_with(library) &&
           coordinate.substr(library.size()).starts_with(':');
}

DocumentSpec<std::vector<LoaderVersion>> loader_list_document(const Endpoints& endpoints,
                                                              LoaderType type) {
    return record_document<std::vector<LoaderVersion>>(loader_list_url(endpoints, type));
}

DocumentSpec<std::vector<IntermediaryVersion>> intermediary_list_document(
    const Endpoints& endpoints) {
    return record_document<std::vector<IntermediaryVersion>>(endpoints.meta +
                                                             "/v3/versions/intermediary");
}

DocumentSpec<json::Value> launch_profile_document(const Endpoints& endpoints, LoaderType type,
                                                  std::string_view game_version_id,
                                                  const LoaderVersion& loader_version,
                                                  manifest::GameSide side) {
    // Fabric, "1.8.9", "0.16.10" and the client side give
    // "/v3/versions/fabric-loader/1.8.9/0.16.10/profile/json". Both ids are encoded so that a
    // slash or question mark in them cannot change the path.
    return value_document(fmt::format("{}/v3/versions/{}-loader/{}/{}/{}/json", endpoints.meta,
                                      traits(type).word, encode_path_segment(game_version_id),
                                      encode_path_segment(loader_version.version),
                                      side == manifest::GameSide::Client ? "profile" : "server"));
}

Result<std::vector<LoaderVersion>> fetch_loader_versions_type(Session& session, LoaderType type) {
    return session.fetch(loader_list_document(session.endpoints(), type));
}

void prefetch_loader_versions(Session& session, LoaderType type) {
    session.prefetch(loader_list_document(session.endpoints(), type));
}

void prefetch_intermediary_versions(Session& session) {
    session.prefetch(intermediary_list_document(session.endpoints()));
}

Result<IntermediaryMap> fetch_intermediary_versions(Session& session) {
    auto list = session.fetch(intermediary_list_document(session.endpoints()));
    if (!list)
        return fail(list);
    IntermediaryMap map;
    map.reserve(list->size());
    for (auto& entry : *list) {
        // The key is a copy because the entry is moved into the map as well; moving entry.version
        // into the key would leave the stored record without its version. When two entries share a
        // version, the later one replaces the earlier.
        std::string key = entry.version;
        map.insert_or_assign(std::move(key), std::move(entry));
    }
    return map;
}

std::optional<std::string> project_intermediary_version(const json::Value& libraries) {
    if (!libraries.is_array())
        return std::nullopt;
    // The colon belongs to the prefix, so a longer artifact name such as
    // "varnel-intermediary-extra" is passed over.
    const std::string prefix = std::string(kProjectIntermediary) + ":";
    for (const json::Value& library : libraries) {
        if (!library.is_object())
            continue;
        auto name = library.find("name");
        if (name == library.end() || !name->is_string())
            continue;
        const std::string& text = name->get_ref<const std::string&>();
        if (!text.starts_with(prefix))
            continue;
        std::string_view rest = std::string_view(text).substr(prefix.size());
        // Cuts off a classifier: "1.8.9:sources" gives "1.8.9". With no further colon, find
        // returns npos and substr keeps the whole rest. The first matching library decides.
        return std::string(rest.substr(0, rest.find(':')));
    }
    return std::nullopt;
}

Status check_library_count(std::size_t count, std::string_view what) {
    // The limit itself passes: 10000 libraries are accepted, 10001 are not.
    if (count <= kMaxLibraries)
        return {};
    return fail(fmt::format("The {} lists {} libraries; at most {} are accepted", what, count,
                            kMaxLibraries));
}

void rewrite_intermediary_library(json::Value& library, std::string_view repository) {
    if (!library.is_object())
        return;
    auto name = library.find("name");
    if (name == library.end() || !name->is_string())
        return;
    std::string original = name->get<std::string>();
    for (std::string_view upstream : kUpstreamIntermediaries) {
        // Only the start of the name counts, and no colon is asked for after it, so
        // "net.fabricmc:intermediary-extra:1" is rewritten as well.
        if (!original.starts_with(upstream))
            continue;
        *name = text::replace_all(original, upstream, kProjectIntermediary);
        // Adds the member when the entry had no url and overwrites it otherwise.
        library["url"] = repository;
        // They describe the upstream jar, not the project's.
        for (const char* digest : {"sha1", "size", "md5", "sha256", "sha512"})
            library.erase(digest);
        return;
    }
}

Result<json::Value> fetch_launch_json(Session& session, LoaderType type,
                                      std::string_view game_version_id,
                                      const LoaderVersion& loader_version,
                                      manifest::GameSide side) {
    auto profile = session.fetch(
        launch_profile_document(session.endpoints(), type, game_version_id, loader_version, side));
    if (!profile)
        return fail(profile);
    // A profile that is not an object is handed on as it came; the installers judge it.
    if (profile->is_object()) {
        auto libraries = profile->find("libraries");
        // An object without "libraries" gets an explicit null, so a caller can look the member up
        // in any object profile. A member that is neither missing nor an array stays as it is.
        if (libraries == profile->end()) {
            (*profile)["libraries"] = nullptr;
        } else if (libraries->is_array()) {
            // Held in a string for the whole loop, since the rewriting takes only a view of it.
            std::string repository = session.endpoints().maven_repository();
            for (auto& library : *libraries)
                rewrite_intermediary_library(library, repository);
        }
    }
    return std::move(*profile);
}

Result<std::vector<ProfileJsonLibrary>> fetch_profile_libraries(
    Session& session, LoaderType type, std::string_view game_version_id,
    const LoaderVersion& loader_version) {
    // Only the URL is taken from the raw document; the same address is then decoded as a
    // ProfileJson, which is stricter about its entries than the raw JSON is.
    auto url = launch_profile_document(session.endpoints(), type, game_version_id, loader_version,
                                       manifest::GameSide::Client)
                   .url;
    auto profile = session.fetch(record_document<ProfileJson>(std::move(url)));
    if (!profile)
        return fail(profile);
    auto& libraries = profile->libraries;
    std::string_view prefix = traits(type).artifact_prefix;
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        // The first name with this prefix is taken for the loader, and all that follows is moved
        // out of the local profile. If the loader comes last, i + 1 is the end and the result is
        // empty, just as when no loader is listed.
        if (libraries[i].name.starts_with(prefix))
            return std::vector<ProfileJsonLibrary>(
                std::make_move_iterator(libraries.begin() + static_cast<std::ptrdiff_t>(i + 1)),
                std::make_move_iterator(libraries.end()));
    }
    return std::vector<ProfileJsonLibrary>{};
}

}  // namespace tamsel::net::meta
