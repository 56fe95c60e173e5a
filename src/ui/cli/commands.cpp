/*
 * Builds the command line's tree of commands and pairs its top-level commands with the handlers
 * that run them. Small helpers make the options, one builder per command assembles them, and
 * cli_commands() gathers the results into a table. command_tree() copies the commands out of that
 * table into a root for the parser, and chosen_command() goes back from the parsed matches to the
 * table entry. Both have to work from the same names, because the way back is a lookup by name.
 * Nothing here is kept between calls: callers own the table, the tree and the matches.
 */
#include "ui/cli/commands.h"

#include <string>
#include <utility>

#include "ui/cli/names.h"
#include "version.h"

namespace tamsel::ui::cli {
namespace {

using net::meta::LoaderType;

// Shared by the installing commands so that directory_of() in the handlers can read one option
// name for all of them. The caller supplies the default, which differs per command.
args::Option dir_option(std::string help, std::string default_value) {
    return {.long_name = std::string(names::dir),
            .short_name = 'd',
            .value_name = "DIR",
            .kind = args::Kind::Path,
            .help = std::move(help),
            .default_value = std::move(default_value)};
}

// Takes a written value, unlike a switch, so an option that defaults to "true" can still be turned
// off: `-p false` skips the launch profile.
args::Option boolean_option(std::string_view long_name, char short_name, std::string help,
                            std::string default_value) {
    return {.long_name = std::string(long_name),
            .short_name = short_name,
            .value_name = "VALUE",
            .kind = args::Kind::Boolean,
            .help = std::move(help),
            .default_value = std::move(default_value)};
}

// A switch has no value and no default here; handlers read it with is_true(). Callers pass 0 as
// short_name when the option has no one-letter form.
args::Option switch_option(std::string_view long_name, char short_name, std::string help) {
    return {.long_name = std::string(long_name),
            .short_name = short_name,
            .kind = args::Kind::Switch,
            .help = std::move(help)};
}

// Of an installing command: what was written, as one JSON object on standard output.
args::Option json_option() {
    return switch_option(names::json, 0, "Print what was installed as JSON");
}

// Built from the same loader table that supplies the default word, so a loader added to
// kLoaderTypes becomes an accepted and completable value without a change here.
std::vector<std::string> loader_words() {
    std::vector<std::string> words;
    for (LoaderType type : net::meta::kLoaderTypes)
        words.emplace_back(net::meta::traits(type).word);
    return words;
}

// Because of the default, a value is present even when the user named no loader. A handler that
// must tell the two apart checks explicit_options, as run_server does when it looks for an
// existing installation.
args::Option loader_type_option() {
    return {.long_name = std::string(names::loader_type),
            .value_name = "TYPE",
            .help = "Loader type to use",
            .default_value = std::string(net::meta::traits(LoaderType::Fabric).word),
            .possible_values = loader_words(),
            .ignore_case = true};
}

args::Command client_command(const DefaultDirectories& defaults) {
    return add_arguments(
        {.name = std::string(names::client),
         .long_flag = "client",
         .about = "Client installation for the official launcher",
         .options = {dir_option("Installation directory", defaults.dot_minecraft),
                     boolean_option(names::generate_profile, 'p',
                                    "Whether to generate a launch profile", "true"),
                     json_option()}});
}

// The two flags after an alias say whether it is written as a long flag and whether it is shown.
// So `prism` and `--prism` both select this command and both are offered by completion.
args::Command mmc_command(const DefaultDirectories& defaults) {
    return add_arguments(
        {.name = std::string(names::mmc),
         .long_flag = "mmc",
         .aliases = {{"prism", false, true}, {"prism", true, true}},
         .about = "Generate an instance for MultiMC/PrismLauncher",
         .options = {
             dir_option("Output directory", defaults.current),
             boolean_option(names::generate_zip, 'z',
                            "Whether to generate an instance zip instead of installing an "
                            "instance into the directory",
                            "true"),
             boolean_option(names::copy_profile_path, 'c',
                            "Whether to copy the path of the generated profile to the clipboard",
                            "false"),
             json_option()}});
}

// The version, loader and directory options belong to `server` itself and not to its subcommands,
// so they are written before the subcommand word: `server -m 1.8.9 run --java PATH`. The handler
// accordingly reads them from the server's matches and the rest from those of `run` or `verify`.
args::Command server_command(const DefaultDirectories& defaults) {
    // The --java-check option has no default on purpose of its fallback: when it is absent the
    // handler consults TAMSEL_JAVA_CHECK, which a default here would hide. --args must accept
    // values starting with a hyphen, since Java arguments such as -Xmx2G do. Trailing words are
    // appended after the pieces of --args.
    args::Command run{
        .name = std::string(names::run),
        .about = "Install and run the server",
        .options = {{.long_name = std::string(names::args),
                     .value_name = "ARGS",
                     .help = "Java arguments to pass to the server (before the server jar)",
                     .allow_hyphen_values = true},
                    {.long_name = std::string(names::java),
                     .value_name = "PATH",
                     .kind = args::Kind::Path,
                     .help = "The java binary to use to run the server"},
                    switch_option(names::verify, 0,
                                  "Check every installed file's SHA-1 before starting, and "
                                  "reinstall what fails"),
                    {.long_name = std::string(names::java_check),
                     .value_name = "CHECK",
                     .help = "Without a Java the game runs on: start none (error), the first "
                             "found (warn), or skip the probe (off); default TAMSEL_JAVA_CHECK, "
                             "else error",
                     .possible_values = {"error", "warn", "off"}},
                    switch_option(names::accept_eula, 0,
                                  "Accept the game's EULA: write eula=true into eula.txt before "
                                  "starting")},
        .trailing = args::Option{
            .value_name = "JAVA_ARG",
            .help = "Passed to Java before -jar as they are, one argument each (after --args)"}};
    // Has a --json of its own, separate from the server's: `server verify --json` prints the
    // check's result, while run_server rejects `server --json verify`.
    args::Command verify{.name = std::string(names::verify),
                         .about = "Check the installed files against the install record",
                         .options = {switch_option(names::json, 0, "Print the result as JSON")}};
    return add_arguments({.name = std::string(names::server),
                          .long_flag = "server",
                          .about = "Server installation",
                          .options = {dir_option("Installation directory", defaults.server),
                                      switch_option(names::download_minecraft, 0,
                                                    "Whether to download the minecraft server jar"),
                                      json_option()},
                          .subcommands = {std::move(run), std::move(verify)}});
}

// Both aliases are hidden: they still select the command, but completion offers just
// `game-versions` and `--list-game-versions`.
args::Command game_versions_command() {
    return {
        .name = std::string(names::game_versions),
        .long_flag = "list-game-versions",
        .aliases = {{"minecraft-versions", false, false}, {"list-minecraft-versions", true, false}},
        .about = "List supported game versions",
        .options = {switch_option(names::show_snapshots, 's', "Include snapshot versions"),
                    switch_option(names::show_historical, 0, "Include historical versions"),
                    switch_option(names::json, 0, "Print the versions as JSON")}};
}

// Does not go through add_arguments(), which would demand a Minecraft version; a loader list needs
// just the loader type.
args::Command loader_versions_command() {
    return {.name = std::string(names::loader_versions),
            .long_flag = "list-loader-versions",
            .about = "List available loader versions",
            .options = {switch_option(names::show_betas, 'b', "Include beta versions"),
                        loader_type_option(),
                        switch_option(names::json, 0, "Print the versions as JSON")}};
}

// The version is optional here, unlike in the installing commands. Without it the handler lists
// runtimes and fetches nothing; with it the version's launch description is fetched to find the
// Java it requires.
args::Command java_command() {
    return {.name = std::string(names::java),
            .about = "List the Java runtimes found, and which one a server would use",
            .options = {{.long_name = std::string(names::minecraft_version),
                         .short_name = 'm',
                         .value_name = "VERSION",
                         .help = "Mark the runtime a server of this Minecraft version would use"},
                        switch_option(names::json, 0, "Print the runtimes as JSON")}};
}

// The shell is a positional argument, yet it still carries a long_name, because that is the key
// write_completions() reads it by. The values listed must stay within what parse_shell() accepts.
args::Command completions_command() {
    return {.name = std::string(names::completions),
            .long_flag = "completions",
            .about = "Generate a shell completion script",
            .arguments = {{.long_name = std::string(names::shell),
                           .value_name = "SHELL",
                           .help = "Shell to complete for",
                           .required = true,
                           .possible_values = {"bash", "zsh", "fish"}}}};
}

args::Command cache_command() {
    return {.name = std::string(names::cache),
            .about = "Show or remove the cache of documents and files",
            .subcommands = {{.name = std::string(names::info),
                             .about = "Show where the cache is and what it holds",
                             .options = {switch_option(names::json, 0, "Print it as JSON")}},
                            {.name = std::string(names::clean),
                             .about = "Remove everything the cache holds"}},
            .arg_required_else_help = true};
}

}  // namespace

// Follows the chain of chosen subcommands from the root down and stops at the first level where
// the switch is set. For `server run -q` it looks at the root, then `server`, then finds it at
// `run`.
bool global_switch(const args::Matches& root, std::string_view name) {
    for (const args::Matches* level = &root; level != nullptr;
         level = level->subcommand.empty() ? nullptr : &level->subcommand.front()) {
        if (level->is_true(name))
            return true;
    }
    return false;
}

// Each entry fills one of the two handler pointers and leaves the other null, so a caller has to
// test which is set before calling. The order of the calls is the order of the commands in the
// tree.
std::vector<CliCommand> cli_commands(const DefaultDirectories& defaults) {
    std::vector<CliCommand> commands;
    // Positional initialisation puts the handler into the second member, `run`, so reordering the
    // fields of CliCommand would affect these entries.
    commands.push_back({client_command(defaults), &run_client});
    commands.push_back({mmc_command(defaults), &run_mmc});
    commands.push_back({server_command(defaults), &run_server});
    commands.push_back({game_versions_command(), &run_game_versions});
    commands.push_back({loader_versions_command(), &run_loader_versions});
    commands.push_back({java_command(), &run_java});
    // Named members are needed from here on to skip `run` and fill `run_local`, which receives no
    // session.
    commands.push_back(
        {.command = completions_command(), .run_local = &write_completions, .logs_banner = false});
    commands.push_back({.command = cache_command(), .run_local = &run_cache});
    return commands;
}

// Appends the options that resolve_common() in the handlers relies on, after the command's own
// ones. Takes the command by value, so a builder can pass a temporary and return the result
// directly.
args::Command add_arguments(args::Command command) {
    command.options.push_back({.long_name = std::string(names::minecraft_version),
                               .short_name = 'm',
                               .value_name = "VERSION",
                               .help = "Minecraft version to use",
                               .required = true});
    command.options.push_back(loader_type_option());
    // As with the loader type, "latest" is filled in when nothing was written, so an explicit
    // choice has to be recognised through explicit_options.
    command.options.push_back({.long_name = std::string(names::loader_version),
                               .value_name = "VERSION",
                               .help = "Loader version to use",
                               .default_value = "latest"});
    return command;
}

// Leaves the table intact by copying each command, since dispatch still needs the entries and
// their handlers afterwards.
args::Command command_tree(const std::vector<CliCommand>& commands) {
    args::Option quiet =
        switch_option(names::quiet, 'q', "Show only warnings, errors and the failure line");
    quiet.global = true;
    args::Option offline = switch_option(
        names::offline, 0, "Use only the cache, opening no connection (also TAMSEL_OFFLINE=1)");
    offline.global = true;
    args::Command root{.name = "Tamsel Installer",
                       .version = std::string(VERSION),
                       .options = {std::move(quiet), std::move(offline)},
                       .arg_required_else_help = true};
    for (const CliCommand& command : commands)
        root.subcommands.push_back(command.command);
    // Has to come after the loop: the global options can reach just the subcommands that are
    // already attached to the root.
    return args::with_global_options(std::move(root));
}

// For callers that need the tree alone, such as the completion scripts. The table is a temporary
// and its handlers go with it, so code that also dispatches should keep its own table and call
// command_tree().
args::Command build_command_tree(const DefaultDirectories& defaults) {
    return command_tree(cli_commands(defaults));
}

// The returned pointer points into `commands`, so that vector must outlive it and must not be
// resized meanwhile. The lookup uses the command's main name, so it depends on the parser
// recording an alias such as `prism` under `mmc`.
const CliCommand* chosen_command(const std::vector<CliCommand>& commands, const args::Matches& root,
                                 const args::Matches*& matches) {
    for (const CliCommand& command : commands) {
        // The assignment in the condition is intended: it hands the found matches to the caller. A
        // failed lookup leaves null there, so after a full pass without a hit `matches` is null
        // too; with an empty table it is not touched.
        if ((matches = root.subcommand_matches(command.command.name)))
            return &command;
    }
    return nullptr;
}

}  // namespace tamsel::ui::cli
