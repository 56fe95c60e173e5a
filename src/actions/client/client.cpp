#include "actions/client/client.h"

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "actions/client/version_directories.h"
#include "net/session.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/time.h"
#include "resources/icon.h"

namespace tamsel::actions::client {
namespace {

namespace stdfs = std::filesystem;
using net::manifest::MinecraftVersion;
using net::meta::LoaderType;

constexpr std::string_view kTarget = "tamsel_installer::actions::client";
constexpr std::string_view kProfilesFile = "launcher_profiles.json";
// Beside the profile list, hidden; the launcher itself takes no part in it.
constexpr std::string_view kProfilesLock = ".launcher_profiles.json.lock";
// The launcher installed from the Microsoft Store reads this list instead, in the same directory.
constexpr std::string_view kStoreProfilesFile = "launcher_profiles_microsoft_store.json";
constexpr std::string_view kStoreProfilesLock = ".launcher_profiles_microsoft_store.json.lock";

struct ProfileList {
    std::string_view file;
    std::string_view lock;
};
// In the order every install locks and replaces them, so that two installs never wait on each
// other's second lock. The lock of "versions" is never held while they are.
constexpr ProfileList kProfileLists[] = {{kProfilesFile, kProfilesLock},
                                         {kStoreProfilesFile, kStoreProfilesLock}};

std::string vanilla_version_name(const MinecraftVersion& game_version) {
    return game_version.id + "-vanilla";
}

std::string loader_version_name(LoaderType type, const net::meta::LoaderVersion& loader_version,
                                const MinecraftVersion& game_version) {
    return fmt::format("{}-loader-{}-{}-tamsel", net::meta::traits(type).word,
                       loader_version.version, game_version.id);
}

// True unless nothing at all is at `path`; a path whose status cannot be read counts as there.
bool has_entry(const stdfs::path& path) {
    auto found = fs::link_status(path);
    return !found || found->type != fs::FileType::None;
}

// The launcher writes its profile list at its first start.
InstallerError read_failure(const stdfs::path& path, std::string_view file) {
    return {.message = fmt::format("Failed to read {}", file),
            .hint = fmt::format("could not read {}; start the official launcher once, or pass "
                                "-p false",
                                fs::path_for_error(path))};
}

std::string profile_name(const MinecraftVersion& game_version, LoaderType loader_type) {
    return fmt::format("Tamsel ({}) {}", net::meta::traits(loader_type).display_name,
                       game_version.id);
}

json::Value new_profile(const std::string& key, const std::string& loader_version_name) {
    json::Value profile = json::Value::object();
    profile["name"] = key;
    profile["type"] = "custom";
    profile["created"] = time::format_rfc3339(time::now());
    profile["lastUsed"] = time::format_rfc3339(time::now());
    profile["icon"] = "data:image/png;base64," + crypto::base64_unpadded(resources::icon_png());
    profile["lastVersionId"] = loader_version_name;
    return profile;
}

// The text of the profile list at `path` with the profile `key` added or re-targeted. A new
// profile is made once, in `added`, so that every list gets the same one. `file` names the
// list in failures.
Result<std::string> edited_profile_list(const stdfs::path& path, std::string_view file,
                                        const std::string& key,
                                        const std::string& loader_version_name,
                                        std::optional<json::Value>& added) {
    Result<std::string> text = fs::read_regular_file(path);
    if (!text || !text::is_valid_utf8(*text))
        return std::unexpected(read_failure(path, file));

    json::Result<json::Value> parsed = json::parse_keeping_numbers(*text);
    if (!parsed)
        return fail(fmt::format("Failed to parse {} json", file));
    json::Value& document = *parsed;

    if (!document.is_object())
        return fail(fmt::format("{} does not hold a JSON object", file));
    auto profiles = document.find("profiles");
    if (profiles == document.end())
        return fail(fmt::format("{} has no \"profiles\" field", file));
    if (!profiles->is_object())
        return fail("\"profiles\" field must be an object");

    auto profile = profiles->find(key);
    if (profile == profiles->end()) {
        if (!added)
            added = new_profile(key, loader_version_name);
        (*profiles)[key] = *added;
    } else if (profile->is_object()) {
        (*profile)["lastVersionId"] = loader_version_name;
    } else {
        return fail("Cannot update profile of name " + key + " because it is not an object!");
    }
    return json::installer_result(json::compact_keeping_numbers(document));
}

// Starts every fetch of the installation as soon as its URL is known: the details and the
// base document at once, then the launch manifests beside the loader profile. Returns the
// game version id the loader profile is fetched for.
Result<std::string> prefetch_launch_documents(net::Session& session,
                                              const MinecraftVersion& game_version,
                                              LoaderType loader_type,
                                              const net::meta::LoaderVersion& loader_version) {
    auto details = net::manifest::prefetch_launch_json(session, game_version);
    if (!details)
        return fail(details);
    constexpr auto side = net::manifest::GameSide::Client;
    std::string id = net::manifest::game_version_id(game_version, *details, side);
    session.prefetch(net::meta::launch_profile_document(session.endpoints(), loader_type, id,
                                                        loader_version, side));
    return id;
}

// A launch description as the text written to its file.
Result<std::string> description_text(const Result<json::Value>& description) {
    if (!description)
        return fail(description);
    return json::installer_result(json::pretty(*description));
}

}  // namespace

Status create_empty_jar(const stdfs::path& directory, const std::string& name) {
    if (Status created = fs::create_directories(directory); !created)
        return created;
    return fs::write_file(directory / (name + ".jar"), {});
}

Status update_profiles(const stdfs::path& launcher_directory,
                       const std::string& loader_version_name, const MinecraftVersion& game_version,
                       LoaderType loader_type) {
    // A launcher keeps one of the two lists or both; whichever is there gets the profile. Only
    // an entry that is not there at all counts as absent: anything else in its place is a list
    // we fail to read.
    std::vector<ProfileList> lists;
    for (const ProfileList& list : kProfileLists) {
        if (has_entry(launcher_directory / list.file))
            lists.push_back(list);
    }
    if (lists.empty())
        return std::unexpected(read_failure(launcher_directory / kProfilesFile, kProfilesFile));

    // Looked at before any lock is taken, so that a launcher directory without a readable
    // profile list gets no lock file either.
    for (const ProfileList& list : lists) {
        if (auto regular = fs::is_regular_file(launcher_directory / list.file);
            !regular || !*regular)
            return std::unexpected(read_failure(launcher_directory / list.file, list.file));
    }
    // Held from the read to the replace: installs into one directory at the same time would
    // otherwise each write back what they read, and all but the last profile would be lost.
    std::vector<fs::FileLock> locks;
    for (const ProfileList& list : lists) {
        Result<fs::FileLock> lock = fs::FileLock::acquire(launcher_directory / list.lock);
        if (!lock)
            return fail(lock);
        locks.push_back(std::move(*lock));
    }
    // What a run killed while it replaced a list left beside it: under the lock, nobody
    // else is writing one.
    for (const ProfileList& list : lists)
        fs::remove_leftovers_of(launcher_directory / list.file, true);

    // Every list is read and edited before any is replaced, so that a broken second list
    // leaves the first one as it was.
    const std::string key = profile_name(game_version, loader_type);
    std::optional<json::Value> added;
    std::vector<std::string> texts;
    for (const ProfileList& list : lists) {
        Result<std::string> text = edited_profile_list(launcher_directory / list.file, list.file,
                                                       key, loader_version_name, added);
        if (!text)
            return fail(text);
        texts.push_back(std::move(*text));
    }
    for (std::size_t i = 0; i < lists.size(); ++i) {
        if (Status replaced =
                fs::replace_file_atomically(launcher_directory / lists[i].file, texts[i]);
            !replaced) {
            return replaced;
        }
    }
    return {};
}

Result<Installation> install(net::Session& session, MinecraftVersion game_version,
                             LoaderType loader_type, net::meta::LoaderVersion loader_version,
                             stdfs::path location, bool generate_profile) {
    // Both texts come from remote services and become directory names that are deleted
    // recursively below: refuse anything that could leave "versions".
    if (Status safe = fs::require_safe_component(game_version.id, "game version id"); !safe) {
        return fail(safe);
    }
    if (Status safe = fs::require_safe_component(loader_version.version, "loader version"); !safe) {
        return fail(safe);
    }

    Result<stdfs::path> launcher_directory = fs::ensure_directory_canonical(location);
    if (!launcher_directory)
        return fail(launcher_directory);
    const stdfs::path& root = *launcher_directory;

    log::info(kTarget, "Installing Minecraft client at {}",
              fs::display(root, "<not representable>"));
    log::info(kTarget, "Fetching launch jsons..");
    // A failure of the details is reported where the vanilla description needs them.
    Result<std::string> game_version_id =
        prefetch_launch_documents(session, game_version, loader_type, loader_version);
    Result<std::string> vanilla_json =
        description_text(net::manifest::fetch_launch_json(session, game_version));
    if (!vanilla_json)
        return fail(vanilla_json);
    if (!game_version_id)
        return fail(game_version_id);
    Result<json::Value> loader_description = net::meta::fetch_launch_json(
        session, loader_type, *game_version_id, loader_version, net::manifest::GameSide::Client);
    Result<std::string> loader_json = description_text(loader_description);
    if (!loader_json)
        return fail(loader_json);
    Installation installation;
    if (loader_description->is_object() && loader_description->contains("libraries")) {
        installation.intermediary_version =
            net::meta::project_intermediary_version((*loader_description)["libraries"])
                .value_or("");
    }

    log::info(kTarget, "Setting up destination..");
    const std::string loader_name = loader_version_name(loader_type, loader_version, game_version);
    {
        // Let go before the profile lists' locks are taken: no install holds it while it waits
        // for those.
        Result<VersionsDirectory> versions = VersionsDirectory::open(root / "versions");
        if (!versions)
            return fail(versions);
        log::info(kTarget, "Creating files..");
        const VersionFiles directories[] = {
            {vanilla_version_name(game_version), std::move(*vanilla_json)},
            {loader_name, std::move(*loader_json)},
        };
        if (Status s = versions->replace(directories); !s)
            return fail(s);
        for (const VersionFiles& directory : directories)
            installation.version_directories.push_back(root / "versions" / directory.name);
    }

    if (generate_profile) {
        if (Status s = update_profiles(root, loader_name, game_version, loader_type); !s)
            return fail(s);
        installation.profile = profile_name(game_version, loader_type);
    }
    return installation;
}

}  // namespace tamsel::actions::client
