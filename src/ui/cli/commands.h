#pragma once
// The commands of the installer: each one's place in the command tree, beside the handler that
// runs it. build_command_tree() and dispatch both read this one table.
#include <string_view>
#include <vector>

#include "errors.h"
#include "net/session.h"
#include "platform/args.h"
#include "ui/cli/cli.h"

namespace tamsel::ui::cli {

struct CliCommand {
    args::Command command;
    // Runs the command with the run's session; for a command that crosses the network.
    Result<bool> (*run)(const args::Matches& matches, net::Session& session) = nullptr;
    // Runs a command that needs no network.
    Result<bool> (*run_local)(const args::Matches& matches) = nullptr;
    // False for a command whose output is all there is to it (a script a shell sources at
    // every start): no banner is logged before it.
    bool logs_banner = true;
};

// The root's subcommands, in the order of the tree.
std::vector<CliCommand> cli_commands(const DefaultDirectories& defaults);
// The command tree of these commands.
args::Command command_tree(const std::vector<CliCommand>& commands);
// Whether a switch every command takes was given at any level.
bool global_switch(const args::Matches& root, std::string_view name);
// The command the matches chose, and its matches; null when none was.
const CliCommand* chosen_command(const std::vector<CliCommand>& commands, const args::Matches& root,
                                 const args::Matches*& matches);

// The handlers. Each returns true when nothing was installed (a listing ran).
Result<bool> run_client(const args::Matches& matches, net::Session& session);
Result<bool> run_mmc(const args::Matches& matches, net::Session& session);
Result<bool> run_server(const args::Matches& matches, net::Session& session);
Result<bool> run_game_versions(const args::Matches& matches, net::Session& session);
Result<bool> run_loader_versions(const args::Matches& matches, net::Session& session);
Result<bool> run_java(const args::Matches& matches, net::Session& session);
Result<bool> write_completions(const args::Matches& matches);
Result<bool> run_cache(const args::Matches& matches);

}  // namespace tamsel::ui::cli
