/*
 * Turns a command tree into a manual page in roff, returned as one string. manual_page writes the
 * sections in page order: fixed text for most of them, and text derived from the tree for the
 * synopsis, options and commands, where describe_commands walks the subcommands recursively and
 * appends to the same output string. Plain text must pass through escaped exactly once; bold and
 * italic do that themselves, so their results are joined as finished roff and must not be escaped
 * again. No state is kept between calls.
 */
#include "ui/cli/manpage.h"

#include <string_view>
#include <vector>

#include "net/settings.h"
#include "ui/cli/cli.h"
#include "version.h"

namespace tamsel::ui::cli {

namespace {

// Plain text for roff: backslashes and minus signs escaped, no line read as a request.
std::string escaped(std::string_view text) {
    std::string out;
    // Starts true because the caller may place the text at the start of a line. There a leading
    // '.' or '\'' would be taken as a request, and the zero-width \& prevents it: ".minecraft"
    // becomes "\&.minecraft", while "~/.minecraft" keeps its dot as it is.
    bool line_start = true;
    for (char c : text) {
        if (line_start && (c == '.' || c == '\''))
            out += "\\&";
        // Updated only after the test above has used the old value, so that a dot right after a
        // newline inside the text is protected too.
        line_start = c == '\n';
        // A bare backslash would start a roff escape; \e prints one. A bare '-' may be set as a
        // typographic hyphen, which breaks options copied from the page, so it becomes \-.
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    return out;
}

// Expects plain text, since backslashes already in it would be escaped again. \fR goes back to
// roman and not to the font before it, so bold and italic cannot be nested.
std::string bold(std::string_view text) {
    return "\\fB" + escaped(text) + "\\fR";
}

std::string italic(std::string_view text) {
    return "\\fI" + escaped(text) + "\\fR";
}

// `style` receives each plain item and does the escaping, so callers pass bold or italic and
// unescaped strings. An empty `out` marks the first item, which works because both styles add font
// codes even to an empty text.
std::string list(const std::vector<std::string>& items, std::string (*style)(std::string_view)) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty())
            out += ", ";
        out += style(item);
    }
    return out;
}

// "-d, --dir DIR" in bold and italics.
std::string option_term(const args::Option& option) {
    std::string term;
    // A short name of 0 means there is none, and the term starts with the long name. The braces
    // build a string of two characters, the dash and the letter.
    if (option.short_name != 0)
        term += bold(std::string{'-', option.short_name}) + ", ";
    term += bold("--" + option.long_name);
    // A switch takes no value, so no value name follows it.
    if (option.kind != args::Kind::Switch)
        (term += ' ') += italic(option.value_name);
    return term;
}

// Writes one .TP entry: the line after the request is the tag, and the lines after that are its
// indented body. A positional argument has no dashes and is tagged with its value name alone.
std::string option_entry(const args::Option& option, bool positional) {
    std::string out = ".TP\n";
    // The nested += calls append to `out` in place, from the innermost outwards. The help text is
    // expected without a final full stop, since one is added here.
    out += positional ? italic(option.value_name) : option_term(option);
    ((out += '\n') += escaped(option.help)) += ".\n";
    if (option.required)
        out += "Required.\n";
    // The default of a switch is not printed, as the reader has no value to give it.
    if (option.default_value && option.kind != args::Kind::Switch)
        out += "Default: " + italic(*option.default_value) + ".\n";
    // An empty result means that there is no fixed set of values to show, and the line is left
    // out.
    auto values = args::accepted_values(option);
    if (!values.empty())
        out += "Possible values: " + list(values, bold) + ".\n";
    return out;
}

// What a usage line shows of a command's options, as its help page shows it.
std::string options_usage(const args::Command& command) {
    // The result is either empty or begins with a space, so callers append it directly to a
    // command name. For an optional option and a required --dir it is " [OPTIONS] --dir DIR".
    std::string out;
    bool has_optional = false;
    // Global options do not count here: a command whose optional options are all global gets no
    // [OPTIONS].
    for (const auto& option : command.options)
        has_optional = has_optional || (!option.required && !option.global);
    if (has_optional)
        out += " [" + italic("OPTIONS") + "]";
    for (const auto& option : command.options) {
        // Assignment groups from right to left, so the inner += ' ' extends the temporary string
        // made by bold. The space thus lands between the option name and its value name.
        if (option.required)
            ((out += ' ') += bold("--" + option.long_name) += ' ') += italic(option.value_name);
    }
    return out;
}

// The usage line of a command, as its help page shows it.
std::string usage(const std::string& path, const args::Command& command) {
    // `path` is already roff and is added without escaping; an empty path gives the usage of the
    // program itself. The order is fixed: options, arguments, the trailing part after "--", then
    // the subcommand.
    std::string out = bold("tamsel-installer");
    if (!path.empty())
        out += " " + path;
    out += options_usage(command);
    // Required arguments stand bare and optional ones in brackets, in the order in which the tree
    // declares them.
    for (const auto& argument : command.arguments) {
        if (argument.required)
            (out += ' ') += italic(argument.value_name);
        else
            ((out += " [") += italic(argument.value_name)) += ']';
    }
    if (command.trailing)
        ((out += " [") += bold("--") += ' ') += italic(command.trailing->value_name) += "...]";
    if (!command.subcommands.empty())
        out += " [" + italic("COMMAND") + "]";
    return out;
}

// `parent_path` is the usage form of the commands above, e.g. "{server|--server}" in roff.
void describe_commands(const args::Command& command, const std::string& parent_path,
                       const std::string& parent_words, std::string& out) {
    // Visits each command before its subcommands and appends as it goes. Two forms of the position
    // are carried down: `parent_words` is plain text for headings, such as "server run", and
    // `parent_path` is finished roff for usage lines.
    for (const auto& sub : command.subcommands) {
        std::string words = parent_words.empty() ? sub.name : parent_words + " " + sub.name;
        std::string path = bold(sub.name);
        // A command with a flag form is shown with both spellings in its own usage, as in
        // {client|--client}.
        if (!sub.long_flag.empty())
            path = std::string(1, '{') + path + "|" + bold("--" + sub.long_flag) + "}";
        if (!parent_path.empty())
            path = parent_path + " " + path;
        // The quotes make a heading of several words one argument of the request. `words` is still
        // plain text, so it is escaped here and not earlier.
        out += ".SS \"" + escaped(words) + "\"\n";
        out += escaped(sub.about) + ".\n";
        out += ".PP\n" + usage(path, sub) + "\n";
        std::vector<std::string> aliases;
        for (const auto& alias : sub.aliases) {
            // Hidden aliases are left out. A flag alias is stored without its dashes, which are
            // added here before bold escapes them.
            if (alias.visible)
                aliases.push_back(alias.flag ? "--" + alias.name : alias.name);
        }
        if (!aliases.empty())
            out += ".PP\nAliases: " + list(aliases, bold) + ".\n";
        for (const auto& argument : sub.arguments)
            out += option_entry(argument, true);
        for (const auto& option : sub.options)
            out += option_entry(option, false);
        if (sub.trailing) {
            ((out += ".TP\n") += bold("--") += ' ') += italic(sub.trailing->value_name) += "...\n";
            (out += escaped(sub.trailing->help)) += ".\n";
        }
        // Below the top, a command is written by its word alone, after the options that must
        // come before its subcommands.
        std::string sub_path =
            parent_path.empty() ? bold(sub.name) : parent_path + " " + bold(sub.name);
        // Recursion ends at a command without subcommands, where the loop has nothing to visit. If
        // server has optional options, its run command gets the usage "tamsel-installer server
        // [OPTIONS] run".
        describe_commands(sub, sub_path + options_usage(sub), words, out);
    }
}

// One entry of the ENVIRONMENT section, both fields in plain text. `names` may hold several
// variables separated by commas, which share one tag and one explanation.
struct Variable {
    std::string names;
    std::string meaning;
};

std::vector<Variable> environment() {
    // Entries appear on the page in this order. The three base URLs come from the constants in
    // net/settings.h and follow them, but the other defaults and limits, such as 30 and 60
    // seconds, are written out as prose; changing them in the code that reads the variables means
    // changing them here too.
    return {
        {"TAMSEL_LOG",
         "Log filter, default tamsel_installer=info: comma-separated directives level, target "
         "or target=level (levels error, warn, info, debug, trace, off; the longest matching "
         "target prefix wins), optionally followed by /regex to keep only matching messages. "
         "TAMSEL_LOG=debug also shows the HTTP library's connection diagnostics (target curl); "
         "TAMSEL_LOG=off silences the log."},
        {"TAMSEL_LOG_STYLE",
         "auto (default), always or never: colour in log lines. In auto, NO_COLOR, "
         "CLICOLOR_FORCE, CLICOLOR, TERM and CI are honoured."},
        {"TERM",
         "dumb: no download progress line (it is drawn only on a terminal that can redraw a "
         "line, and not with TAMSEL_LOG=off or --quiet)."},
        {"TAMSEL_MANIFEST_URL", "Base URL of the game version manifest mirror (default " +
                                    std::string(net::MANIFEST_BASE_URL) +
                                    "; paths /mc-versions/...)."},
        {"TAMSEL_META_URL", "Base URL of the loader metadata service (default " +
                                std::string(net::META_BASE_URL) + "; paths /v3/versions/...)."},
        {"TAMSEL_MAVEN_URL", "Base URL of the project's Maven repository (default " +
                                 std::string(net::MAVEN_BASE_URL) +
                                 "; the repository is <base>/releases)."},
        {"http_proxy, https_proxy, all_proxy, no_proxy",
         "HTTP proxies, also in upper case. Upper-case HTTP_PROXY is used for http:// URLs only "
         "when http_proxy is unset and the process is not a CGI script."},
        {"SSL_CERT_FILE, SSL_CERT_DIR",
         "Certificate authorities to trust instead of the system's."},
        {"CURL_CA_BUNDLE",
         "Another name for SSL_CERT_FILE; when both are set, SSL_CERT_FILE wins."},
        {"TAMSEL_CONNECT_TIMEOUT",
         "Seconds (a whole number, at least 1; default 30) a connection may take to be "
         "established; then the transfer fails with an HTTP error of kind timeout. Another value "
         "is ignored with a warning."},
        {"TAMSEL_STALL_TIMEOUT",
         "Seconds (a whole number, at least 1; default 60) a transfer may go without receiving a "
         "byte; then it fails with kind timeout. Slow transfers that keep moving are never cut. "
         "Another value is ignored with a warning."},
        {"TAMSEL_JAVA_CHECK",
         "error (default), warn or off: what server ... run does when no Java runtime the game "
         "can run on is found: start none, start the first one found after a warning, or probe "
         "nothing and start --java or java from PATH. --java-check wins over it. Another value "
         "is ignored with a warning."},
        {"TAMSEL_RETRIES",
         "0 to 10 (default 0: no retry): how many more times a request is sent after a transport "
         "failure (connect, reset, time-out, a body cut short) or a status of 408, 429, 500, 502, "
         "503 or 504, waiting 1 s, 2 s, 4 s and so on, or the response's Retry-After (seconds, "
         "at most 60). Each retry is logged as a warning. Another value is ignored with a "
         "warning."},
        {"TAMSEL_CACHE_DIR",
         "The cache of metadata documents (asked for again conditionally, and used when their "
         "service cannot be reached) and of files with a known SHA-1, shared by every "
         "installation. Default $XDG_CACHE_HOME/tamsel-installer, else ~/.cache/tamsel-installer. "
         "Set and empty: no cache."},
        {"TAMSEL_OFFLINE",
         "1: as --offline, open no connection; documents and files come from the cache (and "
         "files from the target directory)."},
    };
}

}  // namespace

// Builds the tree with fixed descriptions in place of actual directories, so these defaults read
// the same on the page wherever it is generated.
args::Command documented_command_tree() {
    return build_command_tree({.dot_minecraft = "~/.minecraft",
                               .current = "the current directory",
                               .server = "server in the current directory"});
}

std::string manual_page(const args::Command& tree) {
    // Neighbouring literals join before any + applies. Those outside escaped() are raw roff and
    // carry their own escapes, such as "\\-". A request counts only at the start of a line, so
    // each block has to end with a newline before the next one begins.
    std::string out =
        ".TH TAMSEL\\-INSTALLER 1 \"\" \"tamsel\\-installer " + escaped(VERSION) +
        "\" \"User Commands\"\n"
        // Option names, paths and URLs must not be broken at hyphens.
        ".nh\n"
        ".ad l\n"
        ".SH NAME\n"
        "tamsel\\-installer \\- set up Tamsel mod loading with Fabric or Quilt for Minecraft\n"
        ".SH SYNOPSIS\n" +
        usage("", tree) +
        "\n"
        ".br\n" +
        bold("tamsel-installer") + " " + italic("COMMAND") + " [" + italic("OPTIONS") +
        "]\n"
        ".SH DESCRIPTION\n" +
        escaped(
            "One run sets up mod loading for one game version: it combines an outside mod "
            "loader (Fabric or Quilt, at a version you choose) with Tamsel's intermediary "
            "mappings and the libraries the loader needs, for the official launcher, a dedicated "
            "server or a MultiMC/Prism instance. Everything comes over HTTPS from remote "
            "metadata services.") +
        "\n.PP\n" +
        escaped(
            "Each command can also be written in flag form, its name after two dashes "
            "(--client, --list-game-versions). Progress goes to standard error as log lines; "
            "listings go to standard output.") +
        "\n"
        ".SH OPTIONS\n"
        ".TP\n" +
        bold("-h") + ", " + bold("--help") + "\n" +
        escaped("Print help; every command takes it. ") + bold("help") + " " + italic("COMMAND") +
        escaped("... prints the help of the named command.") +
        "\n"
        ".TP\n" +
        bold("-V") + ", " + bold("--version") + "\nPrint version.\n";
    // Only the tree's own options come from here. The entries for -h and -V are written by hand
    // above and do not follow the tree.
    for (const auto& option : tree.options)
        out += option_entry(option, false);
    out += ".SH COMMANDS\n";
    // The two empty strings mark the top level: headings and usage paths then start with the
    // command's own name instead of a prefix.
    describe_commands(tree, "", "", out);
    out += ".SH ENVIRONMENT\n";
    // The loop keeps the returned temporary vector alive until it ends, so the references into it
    // stay valid.
    for (const auto& variable : environment())
        out += ".TP\n" + bold(variable.names) + "\n" + escaped(variable.meaning) + "\n";
    // .PP ends the indentation of the last .TP entry, so this paragraph applies to the whole
    // section and not to the last variable.
    out += ".PP\n" +
           escaped(
               "Base URLs are written with scheme, host, optional port and path prefix, "
               "without a trailing /; an empty variable counts as unset.") +
           "\n";
    // These statuses and messages are plain text, not derived from the code that exits, and have
    // to be kept in step with it by hand. The signal examples follow 128 + S: SIGKILL is 9, giving
    // 137, and SIGTERM is 15, giving 143.
    out +=
        ".SH EXIT STATUS\n"
        ".TP\n"
        ".B 0\n" +
        escaped(
            "The command succeeded; --help, --version, help; completions also when its reader "
            "closed the pipe early; server ... run: the server exited with status 0.") +
        "\n"
        ".TP\n"
        ".B 1\n" +
        escaped(
            "The command failed, also when a listing, help or the version could not be written "
            "to standard output; standard error ends with the line \"Failed to load Tamsel "
            "Installer CLI: \" and the reason, after at most one line \"  hint: \" saying what "
            "to do next.") +
        "\n"
        ".TP\n"
        ".B 2\n" +
        escaped("A usage error, or no arguments at all.") +
        "\n"
        ".TP\n"
        ".B N\n" +
        escaped(
            "server ... run: the server exited with status N (1 to 255); standard error "
            "ends with \"Failed to load Tamsel Installer CLI: Server exited with status N\".") +
        "\n"
        ".TP\n"
        ".B 128 + S\n" +
        escaped(
            "server ... run: signal S ended the server, for example 137 for SIGKILL; "
            "standard error ends with \"Failed to load Tamsel Installer CLI: Server was "
            "stopped by signal S\".") +
        "\n"
        ".PP\n" +
        escaped(
            "After a SIGTERM or SIGHUP passed on to the server, its status is the installer's "
            "as above, but standard error ends with \"Server stopped after SIGTERM (status "
            "143)\" and no failure line.") +
        "\n";
    // .nf turns line filling off, so that each newline in the text ends a printed line; without it
    // the commands would run together into a paragraph. .fi turns filling on again. The last two
    // literals form a single command, since there is no newline between them.
    out += ".SH EXAMPLES\n.nf\n" +
           escaped(
               "tamsel-installer client -m 1.20.1\n"
               "tamsel-installer server -m 1.8.9 --download-minecraft\n"
               "tamsel-installer mmc -m 1.8.9 --generate-zip false -d ~/instances\n"
               "tamsel-installer loader-versions --loader-type quilt --show-betas\n"
               "tamsel-installer completions bash > ~/.local/share/bash-completion/"
               "completions/tamsel-installer") +
           "\n.fi\n";
    return out;
}

}  // namespace tamsel::ui::cli
