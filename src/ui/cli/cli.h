#pragma once
// The command line: command tree, parsing, dispatch and the version listings.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "actions/server/java_runtimes.h"
#include "actions/server/record.h"
#include "errors.h"
#include "net/manifest/manifest.h"
#include "net/meta/meta.h"
#include "net/session.h"
#include "platform/args.h"

namespace tamsel::ui::cli {

// Once at start-up, before any other thread exists: the process environment the transfers
// rely on (net::init_process).
void prepare_process();

// Parses the process arguments, runs the chosen command and reports its outcome.
// Returns the process exit status: 0 on success, help and version; 2 for usage errors;
// 1 after a failed command (the failure line is on standard error), or the status the failure
// carries (a failed server of "server run").
int run(std::span<char*> args);

struct DefaultDirectories {
    std::string dot_minecraft;
    std::string current;
    std::string server;
};
DefaultDirectories default_directories();

// The whole command tree with the given defaults for "--dir".
args::Command build_command_tree(const DefaultDirectories& defaults);

// Appends --minecraft-version (required), --loader-type and --loader-version.
args::Command add_arguments(args::Command command);

// Runs the matched command, every transfer through `session`. True when nothing was installed
// (a listing ran).
Result<bool> parse(const args::Matches& matches, net::Session& session);

// Resolvers of the common options, given the matches of the chosen command. Their failures
// are texts for the user; the resolve_ forms also carry a hint at the listing to look in.
Result<net::manifest::MinecraftVersion> resolve_minecraft_version(
    const args::Matches& matches, std::vector<net::manifest::MinecraftVersion> versions);
// "latest" is the first listed version, "stable" the first that is_stable accepts.
Result<net::meta::LoaderVersion> resolve_loader_version(
    const args::Matches& matches, const std::vector<net::meta::LoaderVersion>& versions);
std::expected<net::manifest::MinecraftVersion, std::string> get_minecraft_version(
    const args::Matches& matches, std::vector<net::manifest::MinecraftVersion> versions);
std::expected<net::meta::LoaderType, std::string> get_loader_type(const args::Matches& matches);
std::expected<net::meta::LoaderVersion, std::string> get_loader_version(
    const args::Matches& matches, const std::vector<net::meta::LoaderVersion>& versions);

// The manifest's versions that have intermediary mappings (under id, id-client or
// id-server), in manifest order.
std::vector<net::manifest::MinecraftVersion> supported_versions(
    std::vector<net::manifest::MinecraftVersion> versions,
    const net::meta::IntermediaryMap& intermediaries);

// The listings as the pieces written to standard output, one write each.
std::vector<std::string> game_versions_listing(
    const std::vector<net::manifest::MinecraftVersion>& supported, bool show_snapshots,
    bool show_historical);
std::vector<std::string> loader_versions_listing(
    net::meta::LoaderType type, const std::vector<net::meta::LoaderVersion>& versions,
    bool show_betas);
// Compact JSON with a final line feed, as every --json writes it. The texts come from parsed
// documents and so are valid UTF-8; should one not be, it is written with replacement
// characters rather than failing.
std::string json_line(const json::Value& value);

// The same listings with --json: one line of compact JSON with a final line feed.
std::string game_versions_json(const std::vector<net::manifest::MinecraftVersion>& supported,
                               bool show_snapshots, bool show_historical);
std::string loader_versions_json(const std::vector<net::meta::LoaderVersion>& versions,
                                 bool show_betas);

// An installing command's --json: one line of compact JSON with a final line feed, holding the
// versions installed and then the members of `written` (what the command wrote).
std::string installation_json(std::string_view command,
                              const net::manifest::MinecraftVersion& game_version,
                              net::meta::LoaderType loader_type,
                              const net::meta::LoaderVersion& loader_version,
                              std::string_view intermediary_version, const json::Value& written);

// "server ... verify": a line per problem ("MISSING <path>", "CORRUPT <path> (size differs)"
// or "(sha1 differs)"), then "<n> files checked, <k> problems"; as pieces, one write each.
std::vector<std::string> verification_listing(
    std::size_t checked, const std::vector<actions::server::FileCheck>& problems);
// The same with --json: one line of compact JSON with a final line feed.
std::string verification_json(std::size_t checked,
                              const std::vector<actions::server::FileCheck>& problems);

// "java -m": the game version asked about, the Java it needs and the runtime a server would
// use (none when none fits).
struct JavaUse {
    std::string game_version;
    int required_major = 0;
    std::optional<std::filesystem::path> program;
};
// "java": a line per runtime, "<path>  <version>  <arch>" ("unknown" for a runtime that did not
// tell), the one used marked "  (used for Minecraft <v>, needs <n>)"; as pieces, one write each.
std::vector<std::string> java_runtimes_listing(
    const std::vector<actions::server::ListedRuntime>& listed, const std::optional<JavaUse>& use);
// The same with --json: {"runtimes":[{"path","source","version","specificationVersion",
// "majorVersion","arch"[,"used"]}][,"minecraftVersion","requiredMajorVersion"]}, one line.
std::string java_runtimes_json(const std::vector<actions::server::ListedRuntime>& listed,
                               const std::optional<JavaUse>& use);

// "server run --args": cut at every single blank, empty pieces kept.
std::vector<std::string> split_java_arguments(std::string_view text);

}  // namespace tamsel::ui::cli
