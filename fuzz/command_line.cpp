// The command tree and its parser with arguments from the input, one per line. The parser
// answers with matches or with an exit (help, version, usage error) and never ends the
// process itself.
#include <string>
#include <variant>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/args.h"
#include "ui/cli/cli.h"

using tamsel::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const tamsel::args::Command tree = tamsel::ui::cli::build_command_tree(
        {"/home/player/.minecraft", "/home/player", "/home/player/server"});
    std::vector<std::string> argv = {"tamsel-installer"};
    for (auto& argument : tamsel::fuzz::split(tamsel::fuzz::as_text(data, size), '\n'))
        argv.push_back(std::move(argument));
    auto outcome = tamsel::args::parse(tree, argv);
    if (const auto* exit = std::get_if<tamsel::args::Exit>(&outcome)) {
        if (exit->status != 0 && exit->status != 2)
            fail("an exit status other than 0 or 2");
        if (exit->text.empty() || exit->text.back() != '\n')
            fail("an exit text without its final line feed");
    }
    return 0;
}
