#include "ui/cli/cli.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "actions/client/client.h"
#include "actions/mmc_pack/mmc_pack.h"
#include "actions/server/server.h"
#include "net/curl_transport.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/utf8_path.h"
#include "ui/cli/completions.h"
#include "ui/ui.h"
#include "version.h"

namespace tamsel::ui::cli {

namespace {

constexpr std::string_view TARGET = "tamsel_installer::ui::cli";

using net::manifest::MinecraftVersion;
using net::meta::LoaderType;
using net::meta::LoaderVersion;

args::Option dir_option(std::string help, std::string default_value) {
    return {.long_name = "dir",
            .short_name = 'd',
            .value_name = "DIR",
            .kind = args::Kind::Path,
            .help = std::move(help),
            .default_value = std::move(default_value)};
}

args::Option boolean_option(std::string long_name, char short_name, std::string help,
                            std::string default_value) {
    return {.long_name = std::move(long_name),
            .short_name = short_name,
            .value_name = "VALUE",
            .kind = args::Kind::Boolean,
            .help = std::move(help),
            .default_value = std::move(default_value)};
}

args::Option switch_option(std::string long_name, char short_name, std::string help) {
    return {.long_name = std::move(long_name),
            .short_name = short_name,
            .kind = args::Kind::Switch,
            .help = std::move(help)};
}

std::vector<std::string> loader_words() {
    std::vector<std::string> words;
    for (LoaderType type : net::meta::kLoaderTypes)
        words.emplace_back(net::meta::traits(type).word);
    return words;
}

args::Option loader_type_option() {
    return {.long_name = "loader-type",
            .value_name = "TYPE",
            .help = "Loader type to use",
            .default_value = std::string(net::meta::traits(LoaderType::Fabric).word),
            .possible_values = loader_words(),
            .ignore_case = true};
}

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

struct Chosen {
    MinecraftVersion game_version;
    LoaderType loader_type = LoaderType::Fabric;
    LoaderVersion loader_version;
    std::filesystem::path directory;
};

Result<Chosen> resolve_common(const args::Matches& matches, std::vector<MinecraftVersion> supported,
                              const net::meta::LoaderLists& lists) {
    auto game_version = resolved(get_minecraft_version(matches, std::move(supported)));
    if (!game_version)
        return std::unexpected(game_version.error());
    auto loader_type = resolved(get_loader_type(matches));
    if (!loader_type)
        return std::unexpected(loader_type.error());
    auto loader_version = resolved(get_loader_version(matches, list_of(lists, *loader_type)));
    if (!loader_version)
        return std::unexpected(loader_version.error());
    return Chosen{std::move(*game_version), *loader_type, std::move(*loader_version),
                  fs::path_from_utf8(matches.value("dir").value_or(""))};
}

// Runs the installing command that was chosen: true when there was none (nothing installed).
Result<bool> install(net::Session& session, const args::Matches& root,
                     std::vector<MinecraftVersion> supported,
                     const net::meta::LoaderLists& lists) {
    std::string_view command;
    const args::Matches* matches = nullptr;
    for (std::string_view name : {"client", "server", "mmc"}) {
        if ((matches = root.subcommand_matches(name))) {
            command = name;
            break;
        }
    }
    if (matches == nullptr)
        return true;
    auto chosen = resolve_common(*matches, std::move(supported), lists);
    if (!chosen)
        return std::unexpected(chosen.error());
    auto& [game_version, loader_type, loader_version, directory] = *chosen;
    auto installed = [](Status status) -> Result<bool> {
        if (!status)
            return std::unexpected(status.error());
        return false;
    };

    if (command == "client") {
        return installed(actions::client::install(session, std::move(game_version), loader_type,
                                                  std::move(loader_version), std::move(directory),
                                                  matches->is_true("generate-profile")));
    }
    if (command == "mmc") {
        return installed(actions::mmc_pack::install(
            session, std::move(game_version), loader_type, std::move(loader_version), std::move(directory),
            matches->is_true("copy-profile-path"), matches->is_true("generate-zip")));
    }
    if (const args::Matches* run = matches->subcommand_matches("run")) {
        std::optional<std::filesystem::path> java;
        if (auto value = run->value("java"))
            java = fs::path_from_utf8(*value);
        std::optional<std::vector<std::string>> arguments;
        if (auto value = run->value("args"))
            arguments = split_java_arguments(*value);
        return installed(actions::server::install_and_run(
            session, std::move(game_version), loader_type, std::move(loader_version), std::move(directory),
            std::move(java), std::move(arguments)));
    }
    return installed(actions::server::install(session, std::move(game_version), loader_type,
                                              std::move(loader_version), std::move(directory),
                                              matches->is_true("download-minecraft")));
}

// The message may quote remote text; its control characters, line feeds included, are shown
// as escapes so that the failure stays one line and cannot drive the terminal.
void report_failure(const InstallerError& error) {
    log::set_status("");
    if (!fs::write_all(STDERR_FILENO, "Failed to load Tamsel Installer CLI: " +
                                          text::escape_control(error.message))) {
        constexpr std::string_view diagnostic = "Failed to print error!\n";
        [[maybe_unused]] auto ignored =
            ::write(STDERR_FILENO, diagnostic.data(), diagnostic.size());
        std::abort();
    }
}

// Needs nothing from the network: the script comes from the command tree alone.
Result<bool> write_completions(const args::Matches& matches) {
    auto shell = parse_shell(matches.value("shell").value_or(""));
    if (!shell)
        return fail("Unsupported shell!");
    auto status = fs::write_all(
        STDOUT_FILENO, completion_script(build_command_tree(default_directories()), *shell));
    if (!status)
        return std::unexpected(status.error());
    return true;
}

}  // namespace

void prepare_process() {
    net::init_process();
}

DefaultDirectories default_directories() {
    return {dot_minecraft_location(), current_location(), server_location()};
}

args::Command add_arguments(args::Command command) {
    command.options.push_back({.long_name = "minecraft-version",
                               .short_name = 'm',
                               .value_name = "VERSION",
                               .help = "Minecraft version to use",
                               .required = true});
    command.options.push_back(loader_type_option());
    command.options.push_back({.long_name = "loader-version",
                               .value_name = "VERSION",
                               .help = "Loader version to use",
                               .default_value = "latest"});
    return command;
}

args::Command build_command_tree(const DefaultDirectories& defaults) {
    args::Command client{
        .name = "client",
        .long_flag = "client",
        .about = "Client installation for the official launcher",
        .options = {dir_option("Installation directory", defaults.dot_minecraft),
                    boolean_option("generate-profile", 'p', "Whether to generate a launch profile",
                                   "true")}};

    args::Command mmc{
        .name = "mmc",
        .long_flag = "mmc",
        .aliases = {{"prism", false, true}, {"prism", true, true}},
        .about = "Generate an instance for MultiMC/PrismLauncher",
        .options = {
            dir_option("Output directory", defaults.current),
            boolean_option("generate-zip", 'z',
                           "Whether to generate an instance zip instead of installing an "
                           "instance into the directory",
                           "true"),
            boolean_option("copy-profile-path", 'c',
                           "Whether to copy the path of the generated profile to the clipboard",
                           "false")}};

    args::Command run{
        .name = "run",
        .about = "Install and run the server",
        .options = {{.long_name = "args",
                     .value_name = "ARGS",
                     .help = "Java arguments to pass to the server (before the server jar)",
                     .allow_hyphen_values = true},
                    {.long_name = "java",
                     .value_name = "PATH",
                     .kind = args::Kind::Path,
                     .help = "The java binary to use to run the server"}}};

    args::Command server{.name = "server",
                         .long_flag = "server",
                         .about = "Server installation",
                         .options = {dir_option("Installation directory", defaults.server),
                                     switch_option("download-minecraft", 0,
                                                   "Whether to download the minecraft server jar")},
                         .subcommands = {std::move(run)}};

    args::Command game_versions{
        .name = "game-versions",
        .long_flag = "list-game-versions",
        .aliases = {{"minecraft-versions", false, false}, {"list-minecraft-versions", true, false}},
        .about = "List supported game versions",
        .options = {switch_option("show-snapshots", 's', "Include snapshot versions"),
                    switch_option("show-historical", 0, "Include historical versions"),
                    switch_option("json", 0, "Print the versions as JSON")}};

    args::Command loader_versions{
        .name = "loader-versions",
        .long_flag = "list-loader-versions",
        .about = "List available loader versions",
        .options = {switch_option("show-betas", 'b', "Include beta versions"), loader_type_option(),
                    switch_option("json", 0, "Print the versions as JSON")}};

    args::Command completions{.name = "completions",
                              .long_flag = "completions",
                              .about = "Generate a shell completion script",
                              .arguments = {{.long_name = "shell",
                                             .value_name = "SHELL",
                                             .help = "Shell to complete for",
                                             .required = true,
                                             .possible_values = {"bash", "zsh", "fish"}}}};

    return {.name = "Tamsel Installer",
            .version = std::string(VERSION),
            .subcommands = {add_arguments(std::move(client)), add_arguments(std::move(mmc)),
                            add_arguments(std::move(server)), std::move(game_versions),
                            std::move(loader_versions), std::move(completions)},
            .arg_required_else_help = true};
}

std::expected<MinecraftVersion, std::string> get_minecraft_version(
    const args::Matches& matches, std::vector<MinecraftVersion> versions) {
    std::string wanted = matches.value("minecraft-version").value_or("");
    for (auto& version : versions) {
        if (version.id == wanted)
            return std::move(version);
    }
    return std::unexpected("Could not find Minecraft version " + wanted +
                           " among supported versions!");
}

std::expected<LoaderType, std::string> get_loader_type(const args::Matches& matches) {
    std::string text = text::ascii_lower(matches.value("loader-type").value_or(""));
    for (LoaderType type : net::meta::kLoaderTypes) {
        if (text == net::meta::traits(type).word)
            return type;
    }
    return std::unexpected(std::string("Unsupported loader type!"));
}

std::expected<LoaderVersion, std::string> get_loader_version(
    const args::Matches& matches, const std::vector<LoaderVersion>& versions) {
    std::string wanted = matches.value("loader-version").value_or("latest");
    if (wanted == "latest") {
        if (versions.empty())
            return std::unexpected(std::string("Failed to find loader version in list"));
        return versions.front();
    }
    for (const auto& version : versions) {
        if (version.version == wanted)
            return version;
    }
    return std::unexpected("Could not find loader version: " + wanted);
}

std::vector<MinecraftVersion> supported_versions(std::vector<MinecraftVersion> versions,
                                                 const net::meta::IntermediaryMap& intermediaries) {
    // The ids with mappings, each also without a "-client" or "-server" ending: one lookup per
    // version of a long manifest instead of three, and no id built for it.
    std::unordered_set<std::string_view> mapped;
    mapped.reserve(2 * intermediaries.size());
    for (const auto& [id, intermediary] : intermediaries) {
        std::string_view key = id;
        mapped.insert(key);
        if (key.ends_with("-client") || key.ends_with("-server"))
            mapped.insert(key.substr(0, key.size() - 7));
    }
    std::vector<MinecraftVersion> supported;
    for (auto& version : versions) {
        if (mapped.contains(version.id))
            supported.push_back(std::move(version));
    }
    return supported;
}

namespace {

bool listed(const MinecraftVersion& version, bool show_snapshots, bool show_historical) {
    return (show_snapshots && show_historical) || version.type == "release" ||
           (show_snapshots && version.type == "snapshot") ||
           (show_historical && version.is_historical());
}

// Compact JSON with a final line feed. The texts come from parsed documents and so are valid
// UTF-8; should one not be, it is written with replacement characters rather than failing.
std::string json_line(const json::Value& value) {
    return value.dump(-1, ' ', false, json::Value::error_handler_t::replace) + "\n";
}

}  // namespace

std::vector<std::string> game_versions_listing(const std::vector<MinecraftVersion>& supported,
                                               bool show_snapshots, bool show_historical) {
    std::string text;
    for (const auto& version : supported) {
        if (listed(version, show_snapshots, show_historical))
            text += text::escape_control(version.id) + " ";
    }
    return {"Available Minecraft versions:\n\n", text + "\n"};
}

std::string game_versions_json(const std::vector<MinecraftVersion>& supported, bool show_snapshots,
                               bool show_historical) {
    json::Value list = json::Value::array();
    for (const auto& version : supported) {
        if (listed(version, show_snapshots, show_historical)) {
            list.push_back({{"id", version.id},
                            {"type", version.type},
                            {"releaseTime", version.release_time_text}});
        }
    }
    return json_line(list);
}

std::string loader_versions_json(const std::vector<LoaderVersion>& versions, bool show_betas) {
    json::Value list = json::Value::array();
    for (const auto& version : versions) {
        if (show_betas || version.is_stable())
            list.push_back({{"version", version.version}, {"stable", version.is_stable()}});
    }
    json::Value document = json::Value::object();
    document["latest"] =
        versions.empty() ? json::Value(nullptr) : json::Value(versions.front().version);
    document["versions"] = std::move(list);
    return json_line(document);
}

std::vector<std::string> loader_versions_listing(LoaderType type,
                                                 const std::vector<LoaderVersion>& versions,
                                                 bool show_betas) {
    std::string text;
    for (const auto& version : versions) {
        if (show_betas || version.is_stable())
            text += text::escape_control(version.version) + " ";
    }
    std::string latest =
        versions.empty() ? "<not available>" : text::escape_control(versions.front().version);
    std::string name(net::meta::traits(type).display_name);
    return {"Latest " + name + " Loader version: " + latest + "\n",
            "Available " + name + " Loader versions:\n", text + "\n"};
}

std::vector<std::string> split_java_arguments(std::string_view text) {
    std::vector<std::string> pieces;
    while (true) {
        auto blank = text.find(' ');
        pieces.emplace_back(text.substr(0, blank));
        if (blank == std::string_view::npos)
            break;
        text.remove_prefix(blank + 1);
    }
    return pieces;
}

Result<bool> parse(const args::Matches& matches, net::Session& session) {
    if (const args::Matches* listing = matches.subcommand_matches("loader-versions")) {
        auto lists = net::meta::fetch_loader_versions(session);
        if (!lists)
            return std::unexpected(lists.error());
        auto type = resolved(get_loader_type(*listing));
        if (!type)
            return std::unexpected(type.error());
        const auto& versions = list_of(*lists, *type);
        bool show_betas = listing->is_true("show-betas");
        auto status = listing->is_true("json")
                          ? fs::write_all(STDOUT_FILENO, loader_versions_json(versions, show_betas))
                          : write_pieces(loader_versions_listing(*type, versions, show_betas));
        if (!status)
            return std::unexpected(status.error());
        return true;
    }

    // The fetches do not depend on each other: all go out at once (the manifest is read while
    // it arrives), and are read in the order manifest, intermediaries, loader lists, which
    // is the order their failures are reported in. The run cancels what an early failure
    // leaves going.
    const args::Matches* game_listing = matches.subcommand_matches("game-versions");
    net::meta::prefetch_intermediary_versions(session);
    if (game_listing == nullptr)
        net::meta::prefetch_loader_versions(session);
    auto versions = net::manifest::fetch_versions(session);
    if (!versions)
        return std::unexpected(versions.error());
    auto intermediary_map = net::meta::fetch_intermediary_versions(session);
    if (!intermediary_map)
        return std::unexpected(intermediary_map.error());
    auto supported = supported_versions(std::move(versions->versions), *intermediary_map);

    if (game_listing != nullptr) {
        bool show_snapshots = game_listing->is_true("show-snapshots");
        bool show_historical = game_listing->is_true("show-historical");
        auto status =
            game_listing->is_true("json")
                ? fs::write_all(STDOUT_FILENO,
                                game_versions_json(supported, show_snapshots, show_historical))
                : write_pieces(game_versions_listing(supported, show_snapshots, show_historical));
        if (!status)
            return std::unexpected(status.error());
        return true;
    }

    auto lists = net::meta::fetch_loader_versions(session);
    if (!lists)
        return std::unexpected(lists.error());
    return install(session, matches, std::move(supported), *lists);
}

int run(std::span<char*> arguments) {
    std::vector<std::string> argv(arguments.begin(), arguments.end());
    args::Command tree = build_command_tree(default_directories());
    args::Outcome outcome = args::parse(tree, argv);
    if (auto* exit = std::get_if<args::Exit>(&outcome)) {
        [[maybe_unused]] Status written =
            fs::write_all(exit->to_stderr ? STDERR_FILENO : STDOUT_FILENO, exit->text);
        return exit->status;
    }

    const auto& matches = std::get<args::Matches>(outcome);
    Result<bool> result;
    try {
        if (const args::Matches* chosen = matches.subcommand_matches("completions")) {
            result = write_completions(*chosen);
        } else {
            // One session per run: every document is fetched at most once, by dispatch or
            // by the installer. It ends before its transport.
            net::Settings settings = net::settings_from_environment();
            net::CurlTransport transport(settings);
            net::Session session(std::move(settings), transport);
            result = parse(matches, session);
        }
    } catch (const std::bad_alloc&) {
        // Memory that cannot be had ends the command like any other failure, not the process.
        result = fail("Out of memory");
    }
    if (!result) {
        report_failure(result.error());
        return result.error().exit_status.value_or(1);
    }
    if (!*result) {
        log::info(TARGET, "Installation complete!");
        log::info(TARGET, "Tamsel has been successfully installed.");
        log::info(TARGET,
                  "Most mods require that you also download the Tamsel Standard Libraries mod and "
                  "place it in your mods folder.");
        log::info(TARGET, "You can find it at {}", net::MOD_PAGE_URL);
    }
    return 0;
}

}  // namespace tamsel::ui::cli
