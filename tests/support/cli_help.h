/*
 * Holds the exact help output as two string constants, so that the tests including them compare
 * against one wording. As inline variables they are one object each across the whole test program,
 * however many sources include them. The comparison texts are literal: spaces, blank lines and the
 * final line feed belong to them.
 */
#pragma once
// Help texts of the command line, shared by the parser's tests and the process tests. The client
// help shows the default directory for HOME=/home/player.
#include <string>

namespace tamsel::testing {

// Adjacent literals join with nothing between them, so only a written \n ends a line of output.
// The `mmc` and `java` entries each span two literals but are one line of help; a \n added at the
// source break would change the expected text.
inline const std::string ROOT_HELP =
    "Usage: tamsel-installer [COMMAND]\n"
    "\n"
    "Commands:\n"
    "  client, --client                         Client installation for the official launcher\n"
    "  mmc, --mmc                               Generate an instance for MultiMC/PrismLauncher "
    "[aliases: prism, --prism]\n"
    "  server, --server                         Server installation\n"
    "  game-versions, --list-game-versions      List supported game versions\n"
    "  loader-versions, --list-loader-versions  List available loader versions\n"
    "  java                                     List the Java runtimes found, and which one a "
    "server would use\n"
    "  completions, --completions               Generate a shell completion script\n"
    "  cache                                    Show or remove the cache of documents and files\n"
    "  help                                     Print this message or the help of the given "
    "subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -q, --quiet    Show only warnings, errors and the failure line\n"
    "      --offline  Use only the cache, opening no connection (also TAMSEL_OFFLINE=1)\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

// The default directory is fixed text, so a test that produces this help has to run with the HOME
// named above. The `--dir`, `--generate-profile` and `--loader-type` entries are again single
// output lines split over two literals.
inline const std::string CLIENT_HELP =
    "Client installation for the official launcher\n"
    "\n"
    "Usage: tamsel-installer {client|--client} [OPTIONS] --minecraft-version <VERSION>\n"
    "\n"
    "Options:\n"
    "  -d, --dir <DIR>                    Installation directory [default: "
    "/home/player/.minecraft]\n"
    "  -p, --generate-profile <VALUE>     Whether to generate a launch profile [default: true] "
    "[possible values: true, false]\n"
    "      --json                         Print what was installed as JSON\n"
    "  -m, --minecraft-version <VERSION>  Minecraft version to use\n"
    "      --loader-type <TYPE>           Loader type to use [default: fabric] [possible values: "
    "fabric, quilt]\n"
    "      --loader-version <VERSION>     Loader version to use [default: latest]\n"
    "  -q, --quiet                        Show only warnings, errors and the failure line\n"
    "      --offline                      Use only the cache, opening no connection (also TAMSEL_OFFLINE=1)\n"
    "  -h, --help                         Print help\n";

}  // namespace tamsel::testing
