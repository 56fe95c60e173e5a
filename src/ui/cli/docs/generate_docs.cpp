// Build-time generator: writes the manual page and the three completion scripts into the
// directory named by its argument, from the same command tree the installer parses with.
#include <cstdio>
#include <fstream>
#include <string>

#include "ui/cli/completions.h"
#include "ui/cli/manpage.h"

namespace {

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIRECTORY\n", argv[0]);
        return 2;
    }
    namespace cli = tamsel::ui::cli;
    const std::string dir = argv[1];
    const auto tree = cli::documented_command_tree();
    bool written =
        write_file(dir + "/tamsel-installer.1", cli::manual_page(tree)) &&
        write_file(dir + "/tamsel-installer.bash",
                   cli::completion_script(tree, cli::Shell::Bash)) &&
        write_file(dir + "/_tamsel-installer", cli::completion_script(tree, cli::Shell::Zsh)) &&
        write_file(dir + "/tamsel-installer.fish", cli::completion_script(tree, cli::Shell::Fish));
    return written ? 0 : 1;
}
