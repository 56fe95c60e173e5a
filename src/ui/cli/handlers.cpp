// The handlers of the commands: what each fetches, resolves and runs.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "actions/client/client.h"
#include "actions/mmc_pack/mmc_pack.h"
#include "actions/server/server.h"
#include "platform/fs.h"
#include "platform/utf8_path.h"
#include "ui/cli/commands.h"
#include "ui/cli/completions.h"
#include "ui/cli/names.h"

namespace tamsel::ui::cli {
namespace {

using net::manifest::MinecraftVersion;
using net::meta::LoaderType;
using net::meta::LoaderVersion;

// A listing goes out in pieces, one write each. The ids and versions in it come from the
// metadata services, so the listing builders escape their control characters.
Status write_pieces(const std::vector<std::string>& pieces) {
    for (const auto& piece : pieces) {
        if (auto status = fs::write_all(STDOUT_FILENO, piece); !status)
            return status;
    }
    return {};
}

const std::vector<LoaderVersion>& list_of(const net::meta::LoaderLists& lists, LoaderType type) {
    static const std::vector<LoaderVersion> empty;
    auto found = lists.find(type);
    return found == lists.end() ? empty : found->second;
}

template <class T>
Result<T> resolved(std::expected<T, std::string> value) {
    if (!value)
        return fail(std::move(value.error()));
    return std::move(*value);
}

// What every installing command starts from: the versions with mappings and both loader
// lists.
struct Dispatched {
    std::vector<MinecraftVersion> supported;
    net::meta::LoaderLists lists;
};

// The fetches do not depend on each other: all go out at once (the manifest is read while it
// arrives), and are read in the order manifest, intermediaries, loader lists, which is the
// order their failures are reported in. The session cancels what an early failure leaves
// going.
Result<Dispatched> fetch_versions(net::Session& session, bool with_loader_lists) {
    net::meta::prefetch_intermediary_versions(session);
    if (with_loader_lists)
        net::meta::prefetch_loader_versions(session);
    auto versions = net::manifest::fetch_versions(session);
    if (!versions)
        return fail(versions);
    auto intermediaries = net::meta::fetch_intermediary_versions(session);
    if (!intermediaries)
        return fail(intermediaries);
    Dispatched dispatched{supported_versions(std::move(versions->versions), *intermediaries), {}};
    if (with_loader_lists) {
        auto lists = net::meta::fetch_loader_versions(session);
        if (!lists)
            return fail(lists);
        dispatched.lists = std::move(*lists);
    }
    return dispatched;
}

struct Chosen {
    MinecraftVersion game_version;
    LoaderType loader_type = LoaderType::Fabric;
    LoaderVersion loader_version;
    std::filesystem::path directory;
};

// The dispatch fetches and the common options of an installing command, resolved.
Result<Chosen> resolve_common(const args::Matches& matches, net::Session& session) {
    auto dispatched = fetch_versions(session, true);
    if (!dispatched)
        return fail(dispatched);
    auto game_version = resolved(get_minecraft_version(matches, std::move(dispatched->supported)));
    if (!game_version)
        return fail(game_version);
    auto loader_type = resolved(get_loader_type(matches));
    if (!loader_type)
        return fail(loader_type);
    auto loader_version =
        resolved(get_loader_version(matches, list_of(dispatched->lists, *loader_type)));
    if (!loader_version)
        return fail(loader_version);
    return Chosen{std::move(*game_version), *loader_type, std::move(*loader_version),
                  fs::path_from_utf8(matches.value(names::dir).value_or(""))};
}

Result<bool> installed(Status status) {
    if (!status)
        return fail(status);
    return false;
}

}  // namespace

Result<bool> run_client(const args::Matches& matches, net::Session& session) {
    auto chosen = resolve_common(matches, session);
    if (!chosen)
        return fail(chosen);
    return installed(
        actions::client::install(session, std::move(chosen->game_version), chosen->loader_type,
                                 std::move(chosen->loader_version), std::move(chosen->directory),
                                 matches.is_true(names::generate_profile)));
}

Result<bool> run_mmc(const args::Matches& matches, net::Session& session) {
    auto chosen = resolve_common(matches, session);
    if (!chosen)
        return fail(chosen);
    return installed(actions::mmc_pack::install(
        session, std::move(chosen->game_version), chosen->loader_type,
        std::move(chosen->loader_version), std::move(chosen->directory),
        matches.is_true(names::copy_profile_path), matches.is_true(names::generate_zip)));
}

Result<bool> run_server(const args::Matches& matches, net::Session& session) {
    auto chosen = resolve_common(matches, session);
    if (!chosen)
        return fail(chosen);
    if (const args::Matches* run = matches.subcommand_matches(names::run)) {
        std::optional<std::filesystem::path> java;
        if (auto value = run->value(names::java))
            java = fs::path_from_utf8(*value);
        std::optional<std::vector<std::string>> arguments;
        if (auto value = run->value(names::args))
            arguments = split_java_arguments(*value);
        return installed(actions::server::install_and_run(
            session, std::move(chosen->game_version), chosen->loader_type,
            std::move(chosen->loader_version), std::move(chosen->directory), std::move(java),
            std::move(arguments)));
    }
    return installed(
        actions::server::install(session, std::move(chosen->game_version), chosen->loader_type,
                                 std::move(chosen->loader_version), std::move(chosen->directory),
                                 matches.is_true(names::download_minecraft)));
}

Result<bool> run_game_versions(const args::Matches& matches, net::Session& session) {
    auto dispatched = fetch_versions(session, false);
    if (!dispatched)
        return fail(dispatched);
    bool show_snapshots = matches.is_true(names::show_snapshots);
    bool show_historical = matches.is_true(names::show_historical);
    const auto& supported = dispatched->supported;
    auto status =
        matches.is_true(names::json)
            ? fs::write_all(STDOUT_FILENO,
                            game_versions_json(supported, show_snapshots, show_historical))
            : write_pieces(game_versions_listing(supported, show_snapshots, show_historical));
    if (!status)
        return fail(status);
    return true;
}

Result<bool> run_loader_versions(const args::Matches& matches, net::Session& session) {
    auto lists = net::meta::fetch_loader_versions(session);
    if (!lists)
        return fail(lists);
    auto type = resolved(get_loader_type(matches));
    if (!type)
        return fail(type);
    const auto& versions = list_of(*lists, *type);
    bool show_betas = matches.is_true(names::show_betas);
    auto status = matches.is_true(names::json)
                      ? fs::write_all(STDOUT_FILENO, loader_versions_json(versions, show_betas))
                      : write_pieces(loader_versions_listing(*type, versions, show_betas));
    if (!status)
        return fail(status);
    return true;
}

// Needs nothing from the network: the script comes from the command tree alone.
Result<bool> write_completions(const args::Matches& matches) {
    auto shell = parse_shell(matches.value(names::shell).value_or(""));
    if (!shell)
        return fail("Unsupported shell!");
    auto status = fs::write_all(
        STDOUT_FILENO, completion_script(build_command_tree(default_directories()), *shell));
    if (!status)
        return fail(status);
    return true;
}

}  // namespace tamsel::ui::cli
