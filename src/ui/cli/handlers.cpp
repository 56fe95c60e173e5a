// The handlers of the commands: what each fetches, resolves and runs.
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "actions/client/client.h"
#include "actions/mmc_pack/mmc_pack.h"
#include "actions/server/record.h"
#include "actions/server/server.h"
#include "platform/fs.h"
#include "platform/log.h"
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

std::filesystem::path directory_of(const args::Matches& matches) {
    return fs::path_from_utf8(matches.value(names::dir).value_or(""));
}

// A start of the server installed in the directory, from what the command line gives.
actions::server::InstalledServerRequest installed_server_request(const args::Matches& server,
                                                                 const args::Matches& run) {
    actions::server::InstalledServerRequest request;
    request.game_version = server.value(names::minecraft_version).value_or("");
    if (server.explicit_options.contains(names::loader_type)) {
        if (auto type = get_loader_type(server))
            request.loader_type = *type;
    }
    if (server.explicit_options.contains(names::loader_version))
        request.loader_version = server.value(names::loader_version);
    request.verify = run.is_true(names::verify);
    return request;
}

// How "run" starts Java: the --args pieces, then the words after "--" as they are; the check
// of --java-check, else of TAMSEL_JAVA_CHECK.
actions::server::JavaLaunch java_launch(const args::Matches& run, const net::Session& session) {
    actions::server::JavaLaunch launch;
    if (auto value = run.value(names::java))
        launch.java = fs::path_from_utf8(*value);
    if (auto value = run.value(names::args))
        launch.arguments = split_java_arguments(*value);
    launch.arguments.insert(launch.arguments.end(), run.trailing.begin(), run.trailing.end());
    auto named_check = actions::server::java_check_of(run.value(names::java_check).value_or(""));
    launch.check = named_check ? *named_check : actions::server::java_check_from_environment();
    launch.locations = actions::server::java_locations_from_environment();
    launch.cache_directory = session.settings().cache_directory;
    launch.accept_eula = run.is_true(names::accept_eula);
    return launch;
}

// "server ... verify": one line per file that is not as recorded, then the count.
Result<bool> verify_server(const args::Matches& server, const args::Matches& verify) {
    std::filesystem::path directory = directory_of(server);
    auto record = actions::server::read_install_record(directory);
    if (!record)
        return fail(fmt::format("No install record in {}; run 'server' to install",
                                fs::path_for_error(directory)));
    auto problems = actions::server::check_recorded_files(directory, *record, true);
    Status written =
        verify.is_true(names::json)
            ? fs::write_all(STDOUT_FILENO, verification_json(record->files.size(), problems))
            : write_pieces(verification_listing(record->files.size(), problems));
    if (!written)
        return fail(written);
    if (!problems.empty())
        return fail(fmt::format("{} of {} installed files are not as recorded in {}",
                                problems.size(), record->files.size(),
                                fs::path_for_error(directory)));
    return true;
}

template <class T>
Result<T> resolved(std::expected<T, std::string> value) {
    if (!value)
        return fail(std::move(value.error()));
    return std::move(*value);
}

// What every installing command starts from: the versions with mappings and the list of the
// loader in use.
struct Dispatched {
    std::vector<MinecraftVersion> supported;
    std::vector<LoaderVersion> loader_versions;
};

// The fetches do not depend on each other: all go out at once (the manifest is read while it
// arrives), and are read in the order manifest, intermediaries, loader list, which is the
// order their failures are reported in. Only the loader in use is asked about. The session
// cancels what an early failure leaves going.
Result<Dispatched> fetch_versions(net::Session& session, std::optional<LoaderType> loader) {
    net::meta::prefetch_intermediary_versions(session);
    if (loader)
        net::meta::prefetch_loader_versions(session, *loader);
    auto versions = net::manifest::fetch_versions(session);
    if (!versions)
        return fail(versions);
    auto intermediaries = net::meta::fetch_intermediary_versions(session);
    if (!intermediaries)
        return fail(intermediaries);
    Dispatched dispatched{supported_versions(std::move(versions->versions), *intermediaries), {}};
    if (loader) {
        auto list = net::meta::fetch_loader_versions_type(session, *loader);
        if (!list)
            return fail(list);
        dispatched.loader_versions = std::move(*list);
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
    // Needs no network: the option's values are the loaders' words.
    auto loader_type = resolved(get_loader_type(matches));
    if (!loader_type)
        return fail(loader_type);
    auto dispatched = fetch_versions(session, *loader_type);
    if (!dispatched)
        return fail(dispatched);
    auto game_version = resolve_minecraft_version(matches, std::move(dispatched->supported));
    if (!game_version)
        return fail(game_version);
    auto loader_version = resolve_loader_version(matches, dispatched->loader_versions);
    if (!loader_version)
        return fail(loader_version);
    return Chosen{std::move(*game_version), *loader_type, std::move(*loader_version),
                  directory_of(matches)};
}

// With --json, what the installation wrote goes to standard output as one JSON object.
Result<bool> report_installed(const args::Matches& matches, std::string_view command,
                              const Chosen& chosen, std::string_view intermediary_version,
                              const json::Value& written) {
    if (matches.is_true(names::json)) {
        Status status = fs::write_all(
            STDOUT_FILENO, installation_json(command, chosen.game_version, chosen.loader_type,
                                             chosen.loader_version, intermediary_version, written));
        if (!status)
            return fail(status);
    }
    return false;
}

json::Value path_text(const std::filesystem::path& path) {
    return fs::path_for_error(path);
}

}  // namespace

Result<bool> run_client(const args::Matches& matches, net::Session& session) {
    auto chosen = resolve_common(matches, session);
    if (!chosen)
        return fail(chosen);
    auto installed = actions::client::install(session, chosen->game_version, chosen->loader_type,
                                              chosen->loader_version, chosen->directory,
                                              matches.is_true(names::generate_profile));
    if (!installed)
        return fail(installed);
    json::Value directories = json::Value::array();
    for (const auto& directory : installed->version_directories)
        directories.push_back(path_text(directory));
    json::Value written = {
        {"version_directories", std::move(directories)},
        {"profile", installed->profile ? json::Value(*installed->profile) : json::Value(nullptr)}};
    return report_installed(matches, names::client, *chosen, installed->intermediary_version,
                            written);
}

Result<bool> run_mmc(const args::Matches& matches, net::Session& session) {
    auto chosen = resolve_common(matches, session);
    if (!chosen)
        return fail(chosen);
    bool zip = matches.is_true(names::generate_zip);
    auto installed = actions::mmc_pack::install(session, chosen->game_version, chosen->loader_type,
                                                chosen->loader_version, chosen->directory,
                                                matches.is_true(names::copy_profile_path), zip);
    if (!installed)
        return fail(installed);
    json::Value written = {{"instance", path_text(installed->instance)}, {"zip", zip}};
    return report_installed(matches, names::mmc, *chosen, installed->intermediary_version, written);
}

Result<bool> run_server(const args::Matches& matches, net::Session& session) {
    const args::Matches* verify = matches.subcommand_matches(names::verify);
    const args::Matches* run = matches.subcommand_matches(names::run);
    if ((verify || run) && matches.is_true(names::json))
        return fail(
            "The server's --json describes an installation; it does not go with 'run' "
            "or 'verify' (use 'verify --json')");
    if (verify)
        return verify_server(matches, *verify);
    if (run) {
        // A complete installation of what is asked for starts without the network.
        auto started = actions::server::run_installed(directory_of(matches),
                                                      installed_server_request(matches, *run),
                                                      java_launch(*run, session));
        if (!started)
            return fail(started);
        if (*started)
            return false;
    }
    auto chosen = resolve_common(matches, session);
    if (!chosen)
        return fail(chosen);
    if (run) {
        Status ran = actions::server::install_and_run(
            session, std::move(chosen->game_version), chosen->loader_type,
            std::move(chosen->loader_version), std::move(chosen->directory),
            java_launch(*run, session), run->is_true(names::verify));
        if (!ran)
            return fail(ran);
        return false;
    }
    auto installed = actions::server::install(session, chosen->game_version, chosen->loader_type,
                                              chosen->loader_version, chosen->directory,
                                              matches.is_true(names::download_minecraft));
    if (!installed)
        return fail(installed);
    json::Value written = {{"directory", path_text(installed->directory)},
                           {"launch_jar", path_text(installed->launch_jar)},
                           {"server_jar", installed->server_jar ? path_text(*installed->server_jar)
                                                                : json::Value(nullptr)},
                           {"libraries", installed->libraries}};
    return report_installed(matches, names::server, *chosen, installed->intermediary_version,
                            written);
}

Result<bool> run_game_versions(const args::Matches& matches, net::Session& session) {
    auto dispatched = fetch_versions(session, std::nullopt);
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
    auto type = resolved(get_loader_type(matches));
    if (!type)
        return fail(type);
    auto list = net::meta::fetch_loader_versions_type(session, *type);
    if (!list)
        return fail(list);
    const auto& versions = *list;
    bool show_betas = matches.is_true(names::show_betas);
    auto status = matches.is_true(names::json)
                      ? fs::write_all(STDOUT_FILENO, loader_versions_json(versions, show_betas))
                      : write_pieces(loader_versions_listing(*type, versions, show_betas));
    if (!status)
        return fail(status);
    return true;
}

// The runtimes found; with -m also the one a server of that version would use, which needs
// the version's launch description, resolved as "server" resolves it.
Result<bool> run_java(const args::Matches& matches, net::Session& session) {
    actions::server::JavaLocations locations = actions::server::java_locations_from_environment();
    actions::server::JavaProbes probes =
        actions::server::open_java_probes(session.settings().cache_directory);
    std::vector<actions::server::ListedRuntime> listed =
        actions::server::list_java_runtimes(locations, probes);
    std::optional<JavaUse> use;
    if (matches.explicit_options.contains(names::minecraft_version)) {
        auto dispatched = fetch_versions(session, std::nullopt);
        if (!dispatched)
            return fail(dispatched);
        auto game_version =
            resolved(get_minecraft_version(matches, std::move(dispatched->supported)));
        if (!game_version)
            return fail(game_version);
        auto launch = net::manifest::fetch_launch_json(session, *game_version);
        if (!launch)
            return fail(launch);
        use = JavaUse{game_version->id, actions::server::required_java_major(*launch), {}};
        // Every runtime was asked above: the choice starts no JVM again.
        auto choice =
            actions::server::choose_java({use->game_version, use->required_major, std::nullopt,
                                          actions::server::JavaCheck::Error},
                                         locations, probes);
        if (choice)
            use->program = choice->program;
        else
            log::warn("tamsel_installer::ui::cli", "{}", choice.error().message);
    }
    actions::server::save_java_probes(probes);
    Status written = matches.is_true(names::json)
                         ? fs::write_all(STDOUT_FILENO, java_runtimes_json(listed, use))
                         : write_pieces(java_runtimes_listing(listed, use));
    if (!written)
        return fail(written);
    return true;
}

// Needs nothing from the network: the script comes from the command tree alone. A reader
// that stops early (`completions bash | head`) has all it wanted.
Result<bool> write_completions(const args::Matches& matches) {
    auto shell = parse_shell(matches.value(names::shell).value_or(""));
    if (!shell)
        return fail("Unsupported shell!");
    auto written = fs::write_unless_reader_left(
        STDOUT_FILENO, completion_script(build_command_tree(default_directories()), *shell));
    if (!written)
        return fail(written);
    return true;
}

}  // namespace tamsel::ui::cli
