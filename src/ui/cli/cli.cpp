#include "ui/cli/cli.h"

#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string_view>
#include <utility>

#include "net/curl_transport.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "ui/cli/commands.h"
#include "ui/cli/names.h"
#include "ui/ui.h"
#include "version.h"

namespace tamsel::ui::cli {

namespace {

constexpr std::string_view TARGET = "tamsel_installer::ui::cli";

// The message may quote remote text; its control characters, line feeds included, are shown
// as escapes so that the failure stays one line and cannot drive the terminal. The failure line
// is the last line, for scripts that read it; the hint goes before it.
void report_failure(const InstallerError& error) {
    log::set_status("");
    std::string text;
    if (error.hint)
        (text += "  hint: ") += text::escape_control(*error.hint) += '\n';
    text += "Failed to load Tamsel Installer CLI: ";
    (text += text::escape_control(error.message)) += '\n';
    if (!fs::write_all(STDERR_FILENO, text)) {
        constexpr std::string_view diagnostic = "Failed to print error!\n";
        [[maybe_unused]] auto ignored =
            ::write(STDERR_FILENO, diagnostic.data(), diagnostic.size());
        std::abort();
    }
}

// When the parser ends the run itself (help, a usage error) there are no matches to ask.
bool quiet_among(const std::vector<std::string>& argv) {
    for (std::size_t i = 1; i < argv.size() && argv[i] != "--"; ++i) {
        if (argv[i] == "-q" || argv[i] == "--quiet")
            return true;
    }
    return false;
}

// Runs the chosen command; the network's commands with one session for the run, in which
// every document is fetched at most once, by dispatch or by the installer. The session ends
// before its transport.
//
// A stop signal meanwhile cancels every transfer of the run: each wait fails, the command
// unwinds through the owners of its temporary files, and the run ends as stopped, whatever
// the command made of the cancelled transfers. A server that runs takes the signals over.
Result<bool> run_matched(const CliCommand& command, const args::Matches& root,
                         const args::Matches& matches) {
    if (command.run_local)
        return command.run_local(matches);
    net::Settings settings = net::settings_from_environment();
    settings.offline = settings.offline || global_switch(root, names::offline);
    net::CurlTransport transport(settings);
    signals::StopWatcher stop([&transport](int) { transport.cancel_all(); });
    Result<bool> result = [&] {
        net::Session session(std::move(settings), transport);
        return command.run(matches, session);
    }();
    if (int signal = stop.signal(); signal != 0)
        return std::unexpected(signals::stopped_error(signal));
    return result;
}

}  // namespace

void prepare_process() {
    net::init_process();
}

// Looked up anew on each call. Both run and the completions branch of parse use it, so that the
// script describes a tree with the same kind of defaults as the one that parsed the arguments.
DefaultDirectories default_directories() {
    return {dot_minecraft_location(), current_location(), server_location()};
}

Result<bool> parse(const args::Matches& root, net::Session& session) {
    std::vector<CliCommand> commands = cli_commands(default_directories());
    const args::Matches* matches = nullptr;
    const CliCommand* command = chosen_command(commands, root, matches);
    if (command == nullptr)
        return true;
    return command->run_local ? command->run_local(*matches) : command->run(*matches, session);
}

int run(std::span<char*> arguments) {
    std::vector<std::string> argv(arguments.begin(), arguments.end());
    std::vector<CliCommand> commands = cli_commands(default_directories());
    args::Command tree = command_tree(commands);
    args::Outcome outcome = args::parse(tree, argv);
    const auto* root = std::get_if<args::Matches>(&outcome);
    const args::Matches* matches = nullptr;
    const CliCommand* command = root ? chosen_command(commands, *root, matches) : nullptr;
    if (root ? global_switch(*root, names::quiet) : quiet_among(argv))
        log::limit_level(log::Level::Warn);
    if (command == nullptr || command->logs_banner)
        log::info("tamsel_installer", "Tamsel Installer v{}", VERSION);

    if (auto* exit = std::get_if<args::Exit>(&outcome)) {
        Status written = fs::write_all(exit->to_stderr ? STDERR_FILENO : STDOUT_FILENO, exit->text);
        // Help or a version that did not reach standard output is a failure like a listing's.
        if (!written && !exit->to_stderr) {
            report_failure(written.error());
            return 1;
        }
        return exit->status;
    }
    if (command == nullptr)
        return 0;

    Result<bool> result;
    try {
        result = run_matched(*command, *root, *matches);
    } catch (const std::bad_alloc&) {
        // Memory that cannot be had ends the command like any other failure, not the process.
        result = fail("Out of memory");
    }
    if (!result) {
        if (!result.error().logged)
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
