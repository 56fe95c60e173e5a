#include "actions/client/client.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <string_view>
#include <system_error>

#include "net/documents.h"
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

std::string vanilla_version_name(const MinecraftVersion& game_version) {
    return game_version.id + "-vanilla";
}

std::string loader_version_name(LoaderType type, const net::meta::LoaderVersion& loader_version,
                                const MinecraftVersion& game_version) {
    return fmt::format("{}-loader-{}-{}-tamsel", net::meta::traits(type).word,
                       loader_version.version, game_version.id);
}

// Removes an earlier installation of one version directory. A path whose status cannot be
// read counts as absent; a dangling symbolic link counts as present and is removed.
Status remove_version_directory(const stdfs::path& directory) {
    std::error_code ec;
    stdfs::file_status status = stdfs::symlink_status(directory, ec);
    if (ec || !stdfs::exists(status))
        return {};
    stdfs::remove_all(directory, ec);
    if (ec)
        return std::unexpected(io_error(ec, directory.string()));
    return {};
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

// Starts every fetch of the installation as soon as its URL is known: the details and the
// base document at once, then the launch manifests beside the loader profile. Failures are
// left to the fetches that need the documents.
void prefetch_launch_documents(const MinecraftVersion& game_version, LoaderType loader_type,
                               const net::meta::LoaderVersion& loader_version) {
    auto details = net::manifest::prefetch_launch_json(game_version);
    if (!details)
        return;
    constexpr auto side = net::manifest::GameSide::Client;
    net::prefetch(net::meta::launch_profile_url(
        loader_type, net::manifest::game_version_id(game_version, *details, side), loader_version,
        side));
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
    const stdfs::path path = launcher_directory / kProfilesFile;

    // Looked at before the lock is taken, so that a launcher directory without a profile list
    // gets no lock file either.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("Failed to read launcher_profiles.json");
    // Held from the read to the replace: installs into one directory at the same time would
    // otherwise each write back what they read, and all but the last profile would be lost.
    Result<fs::FileLock> lock = fs::FileLock::acquire(launcher_directory / kProfilesLock);
    if (!lock)
        return fail(lock);

    Result<std::string> text = fs::read_regular_file(path);
    if (!text || !text::is_valid_utf8(*text))
        return fail("Failed to read launcher_profiles.json");

    json::Result<json::Value> parsed = json::parse(*text);
    if (!parsed)
        return fail("Failed to parse launcher_profiles.json json");
    json::Value& document = *parsed;

    if (!document.is_object())
        return fail("launcher_profiles.json does not hold a JSON object");
    auto profiles = document.find("profiles");
    if (profiles == document.end())
        return fail("launcher_profiles.json has no \"profiles\" field");
    if (!profiles->is_object())
        return fail("\"profiles\" field must be an object");

    const std::string key =
        fmt::format("Tamsel ({}) {}", net::meta::traits(loader_type).display_name, game_version.id);
    auto profile = profiles->find(key);
    if (profile == profiles->end()) {
        (*profiles)[key] = new_profile(key, loader_version_name);
    } else if (profile->is_object()) {
        (*profile)["lastVersionId"] = loader_version_name;
    } else {
        return fail("Cannot update profile of name " + key + " because it is not an object!");
    }

    auto serialised = json::installer_result(json::compact(document));
    if (!serialised)
        return fail(serialised);
    return fs::replace_file_atomically(path, *serialised);
}

Status install(MinecraftVersion game_version, LoaderType loader_type,
               net::meta::LoaderVersion loader_version, stdfs::path location,
               bool generate_profile) {
    // Both texts come from remote services and become directory names that are deleted
    // recursively below: refuse anything that could leave "versions".
    if (Status safe = fs::require_safe_component(game_version.id, "game version id"); !safe) {
        return safe;
    }
    if (Status safe = fs::require_safe_component(loader_version.version, "loader version"); !safe) {
        return safe;
    }

    Result<stdfs::path> launcher_directory = fs::ensure_directory_canonical(location);
    if (!launcher_directory)
        return fail(launcher_directory);
    const stdfs::path& root = *launcher_directory;

    log::info(kTarget, "Installing Minecraft client at {}",
              fs::display(root, "<not representable>"));
    log::info(kTarget, "Fetching launch jsons..");
    net::DocumentRun run;
    prefetch_launch_documents(game_version, loader_type, loader_version);
    Result<std::string> vanilla_json =
        description_text(net::manifest::fetch_launch_json(game_version));
    if (!vanilla_json)
        return fail(vanilla_json);
    Result<std::string> loader_json = description_text(net::meta::fetch_launch_json(
        game_version, loader_type, loader_version, net::manifest::GameSide::Client));
    if (!loader_json)
        return fail(loader_json);

    log::info(kTarget, "Setting up destination..");
    const std::string vanilla_name = vanilla_version_name(game_version);
    const std::string loader_name = loader_version_name(loader_type, loader_version, game_version);
    const stdfs::path versions = root / "versions";
    const stdfs::path vanilla_directory = versions / vanilla_name;
    const stdfs::path loader_directory = versions / loader_name;
    if (Status removed = remove_version_directory(vanilla_directory); !removed)
        return removed;
    if (Status removed = remove_version_directory(loader_directory); !removed)
        return removed;

    log::info(kTarget, "Creating files..");
    if (Status s = create_empty_jar(vanilla_directory, vanilla_name); !s)
        return s;
    if (Status s = create_empty_jar(loader_directory, loader_name); !s)
        return s;
    // Written beside and renamed: a failed write leaves no cut-off description for the
    // launcher to read.
    if (Status s = fs::replace_file_atomically(vanilla_directory / (vanilla_name + ".json"),
                                               *vanilla_json);
        !s) {
        return s;
    }
    if (Status s =
            fs::replace_file_atomically(loader_directory / (loader_name + ".json"), *loader_json);
        !s) {
        return s;
    }

    if (!generate_profile)
        return {};
    return update_profiles(root, loader_name, game_version, loader_type);
}

}  // namespace tamsel::actions::client
