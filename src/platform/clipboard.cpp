#include "platform/clipboard.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tamsel::clipboard {
namespace {

using Command = std::vector<std::string>;

bool env_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// The tools to try, best first; a later one is used only when an earlier one is not
// installed.
std::vector<Command> candidate_tools() {
#if defined(__APPLE__)
    return {{"pbcopy"}};
#elif defined(_WIN32)
    return {{"clip"}};
#else
    std::vector<Command> tools;
    if (env_set("WAYLAND_DISPLAY"))
        tools.push_back({"wl-copy"});
    if (env_set("DISPLAY")) {
        tools.push_back({"xclip", "-selection", "clipboard", "-in"});
        tools.push_back({"xsel", "--clipboard", "--input"});
    }
    return tools;
#endif
}

struct Outcome {
    bool installed = true;
    Status status;
};

Outcome run_tool(const Command& command, std::string_view text) {
    // xclip leaves a process behind that keeps the selection; it must not hold on to our
    // output streams, or whoever reads them waits for that process to end.
    process::Settings settings{.input = process::Input::Data,
                               .input_data = text,
                               .output = process::Output::Null,
                               .error = process::Output::Null};
    auto ran = process::run(command[0], {command.begin() + 1, command.end()}, settings);
    if (!ran && ran.error().error_number == ENOENT)
        return {false, fail("Clipboard tool " + command[0] + " not found")};
    if (!ran)
        return {true, std::unexpected(std::move(ran.error().error))};
    if (!ran->exited || ran->exit_code != 0)
        return {true, fail("Clipboard tool " + command[0] + " failed")};
    if (ran->input_error != 0)
        return {true, std::unexpected(io_error_from_errno(ran->input_error, command[0]))};
    return {true, {}};
}

}  // namespace

Status set_text(std::string_view utf8_text) {
    std::vector<Command> tools = candidate_tools();
    if (tools.empty())
        return fail("No desktop display to reach the clipboard");
    Status last = fail("No clipboard tool found");
    for (const Command& tool : tools) {
        Outcome outcome = run_tool(tool, utf8_text);
        if (outcome.installed)
            return outcome.status;
        last = std::move(outcome.status);
    }
    return last;
}

}  // namespace tamsel::clipboard
