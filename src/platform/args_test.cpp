/*
 * Tests the command line parser from the outside: a test passes a Command tree and a list of words
 * to parse and inspects the Outcome, which holds Matches after a successful parse or an Exit with
 * text, status and stream. run() supplies the shared tree() and a program path as argument zero,
 * while the tests of positional and trailing words build trees of their own. The tables compare
 * error and help texts whole, so a change of wording or layout in the help and tip code shows up
 * here. The last test calls the similarity functions directly.
 */
#include "platform/args.h"

#include <gtest/gtest.h>

namespace tamsel::args {
namespace {

// A small tree with every kind of option, a flag form, visible and hidden aliases and a
// nested command.
Command tree() {
    // The default of dir holds a blank, which help must quote. strip lists no possible values, yet
    // true and false are shown for its kind. target is required, so each build case that should
    // parse has to give it. make is both a word and a flag alias; compile is a word alias that is
    // not visible, so it selects build but appears in no help page or tip.
    Command build{
        .name = "build",
        .long_flag = "build",
        .aliases = {{"make", false, true}, {"make", true, true}, {"compile", false, false}},
        .about = "Build things",
        .options = {
            {.long_name = "dir",
             .short_name = 'd',
             .value_name = "DIR",
             .kind = Kind::Path,
             .help = "Output directory",
             .default_value = "/tmp/out dir"},
            {.long_name = "fast", .short_name = 'f', .kind = Kind::Switch, .help = "Go fast"},
            {.long_name = "strip",
             .short_name = 's',
             .value_name = "VALUE",
             .kind = Kind::Boolean,
             .help = "Strip symbols",
             .default_value = "true"},
            {.long_name = "target",
             .short_name = 't',
             .value_name = "NAME",
             .help = "Target to build",
             .required = true},
            {.long_name = "mode",
             .value_name = "MODE",
             .help = "Build mode",
             .default_value = "debug",
             .possible_values = {"debug", "release"},
             .ignore_case = true}}};
    Command exec{.name = "exec",
                 .about = "Run it",
                 .options = {{.long_name = "args",
                              .value_name = "ARGS",
                              .help = "Arguments",
                              .allow_hyphen_values = true}}};
    // Takes a copy of exec, which must be complete by now. The required port shows how a parent's
    // option is checked and printed around a nested command.
    Command serve{.name = "serve",
                  .long_flag = "serve",
                  .about = "Serve things",
                  .options = {{.long_name = "port",
                               .short_name = 'p',
                               .value_name = "PORT",
                               .help = "Port",
                               .required = true}},
                  .subcommands = {exec}};
    // The root has a version and its subcommands have none, so -V works on the root but not after
    // build. With arg_required_else_help an empty command line answers with the root help and
    // status 2.
    return {.name = "Tool",
            .version = "1.2.3",
            .subcommands = {build, serve},
            .arg_required_else_help = true};
}

// Puts the program path in front as argument zero; its file name, tool, begins the usage lines.
// The tree is built on the first call and shared by the later ones, and being const it cannot be
// changed by one case for the next.
Outcome run(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "/usr/bin/tool");
    static const Command root = tree();
    return parse(root, argv);
}

// Repeats the frame that usage_error puts around a message, so the cases spell out only the parts
// that differ. A change to that frame has to be made here too.
std::string error_text(std::string first_lines, std::string usage) {
    return "error: " + first_lines + "\n\nUsage: " + usage +
           "\n\nFor more information, try '--help'.\n";
}

const std::string BUILD_USAGE = "tool {build|--build} [OPTIONS] --target <NAME>";

// Each case must end in an Exit with status 2 for standard error, except one with an empty text,
// which must parse.
TEST(Args, UsageErrors) {
    struct Case {
        std::vector<std::string> argv;
        std::string text;
    };
    // Some cases differ from their neighbours in a single point. A lone dash is accepted as the
    // value of -t, but --fast in the same place is not. An empty value for the path option dir
    // counts as none in all three spellings. True is refused for the Boolean, whose values are
    // matched exactly. For --bogus=1 and --fats=1 the message quotes the name without the value.
    const Case cases[] = {
        {{"bogus"}, error_text("unrecognized subcommand 'bogus'", "tool [COMMAND]")},
        {{"--bogus"}, error_text("unexpected argument '--bogus' found", "tool [COMMAND]")},
        {{"--bogus=1"}, error_text("unexpected argument '--bogus' found", "tool [COMMAND]")},
        {{"-x"}, error_text("unexpected argument '-x' found", "tool [COMMAND]")},
        {{"build", "extra", "-t", "a"},
         error_text("unexpected argument 'extra' found", BUILD_USAGE)},
        // Unknown arguments are reported as they are met, before missing required ones.
        {{"build", "--bogus"}, error_text("unexpected argument '--bogus' found", BUILD_USAGE)},
        {{"build", "-V"}, error_text("unexpected argument '-V' found", BUILD_USAGE)},
        {{"build"},
         error_text("the following required arguments were not provided:\n  --target <NAME>",
                    "tool {build|--build} --target <NAME>")},
        // The usage line of a missing argument names the options that were given.
        {{"build", "-d", "x", "--fast"},
         error_text("the following required arguments were not provided:\n  --target <NAME>",
                    "tool {build|--build} --target <NAME> --dir <DIR> --fast")},
        {{"build", "-t"},
         error_text("a value is required for '--target <NAME>' but none was supplied",
                    BUILD_USAGE)},
        // A value that looks like an option is taken for one.
        {{"build", "-t", "--fast"},
         error_text("a value is required for '--target <NAME>' but none was supplied",
                    BUILD_USAGE)},
        {{"build", "-t", "-"}, ""},
        {{"build", "-t", "a", "--dir", ""},
         error_text("a value is required for '--dir <DIR>' but none was supplied", BUILD_USAGE)},
        {{"build", "-t", "a", "--dir="},
         error_text("a value is required for '--dir <DIR>' but none was supplied", BUILD_USAGE)},
        {{"build", "-t", "a", "-d="},
         error_text("a value is required for '--dir <DIR>' but none was supplied", BUILD_USAGE)},
        {{"build", "-t", "a", "--mode"},
         error_text("a value is required for '--mode <MODE>' but none was supplied\n"
                    "  [possible values: debug, release]",
                    BUILD_USAGE)},
        {{"build", "-t", "a", "--mode", "fast"},
         error_text("invalid value 'fast' for '--mode <MODE>'\n  [possible values: debug, release]",
                    BUILD_USAGE)},
        {{"build", "-t", "a", "-s", "no"},
         error_text("invalid value 'no' for '--strip <VALUE>'\n  [possible values: true, false]",
                    BUILD_USAGE)},
        {{"build", "-t", "a", "-s", "True"},
         error_text("invalid value 'True' for '--strip <VALUE>'\n  [possible values: true, false]",
                    BUILD_USAGE)},
        {{"build", "-t", "a", "-s"},
         error_text("a value is required for '--strip <VALUE>' but none was supplied\n"
                    "  [possible values: true, false]",
                    BUILD_USAGE)},
        {{"build", "-t", "a", "-d", "x", "--dir=y"},
         error_text("the argument '--dir <DIR>' cannot be used multiple times", BUILD_USAGE)},
        {{"build", "-t", "a", "-f", "--fast"},
         error_text("the argument '--fast' cannot be used multiple times", BUILD_USAGE)},
        {{"build", "-t", "a", "--fast=yes"},
         error_text("unexpected value 'yes' for '--fast' found; no more were expected",
                    BUILD_USAGE)},
        // The parent's required option is checked after its subcommand was read.
        {{"serve", "exec", "--args", "-x"},
         error_text("the following required arguments were not provided:\n  --port <PORT>",
                    "tool {serve|--serve} --port <PORT>")},
        {{"serve", "-p", "1", "exec", "--bogus"},
         error_text("unexpected argument '--bogus' found",
                    "tool serve --port <PORT> exec [OPTIONS]")},
        {{"serve", "-p", "1", "nope"},
         error_text("unrecognized subcommand 'nope'",
                    "tool {serve|--serve} --port <PORT> [COMMAND]")},
        {{"help", "nope"}, error_text("unrecognized subcommand 'nope'", "tool [COMMAND]")},
        // After "--" nothing is an option or a command any more.
        {{"--", "build"}, error_text("unexpected argument 'build' found", "tool [COMMAND]")},
        // Words and long options close to known ones get a tip; hidden aliases are not offered.
        {{"biuld"},
         error_text("unrecognized subcommand 'biuld'\n\n  tip: a similar subcommand exists: "
                    "'build'",
                    "tool [COMMAND]")},
        {{"mak"},
         error_text("unrecognized subcommand 'mak'\n\n  tip: a similar subcommand exists: 'make'",
                    "tool [COMMAND]")},
        {{"compil"}, error_text("unrecognized subcommand 'compil'", "tool [COMMAND]")},
        {{"help", "serv"},
         error_text("unrecognized subcommand 'serv'\n\n  tip: a similar subcommand exists: "
                    "'serve'",
                    "tool [COMMAND]")},
        {{"--serev"},
         error_text("unexpected argument '--serev' found\n\n  tip: a similar argument exists: "
                    "'--serve'",
                    "tool [COMMAND]")},
        {{"--verison"},
         error_text("unexpected argument '--verison' found\n\n  tip: a similar argument exists: "
                    "'--version'",
                    "tool [COMMAND]")},
        {{"build", "-t", "a", "--fats=1"},
         error_text("unexpected argument '--fats' found\n\n  tip: a similar argument exists: "
                    "'--fast'",
                    BUILD_USAGE)},
        // Short options get no tip.
        {{"build", "-t", "a", "-x"}, error_text("unexpected argument '-x' found", BUILD_USAGE)},
    };
    for (const auto& c : cases) {
        // Names the case in a failure message; the brackets make an empty argument visible, as in
        // [build][-t][a][--dir][].
        std::string joined;
        for (const auto& a : c.argv)
            joined += "[" + a + "]";
        Outcome outcome = run(c.argv);
        if (c.text.empty()) {
            EXPECT_TRUE(std::holds_alternative<Matches>(outcome)) << joined;
            continue;
        }
        const Exit* exit = std::get_if<Exit>(&outcome);
        // Ends the whole test on failure, because the lines below read through the pointer.
        ASSERT_NE(exit, nullptr) << joined;
        EXPECT_EQ(exit->status, 2) << joined;
        EXPECT_TRUE(exit->to_stderr) << joined;
        EXPECT_EQ(exit->text, c.text) << joined;
    }
}

// A copy of the matches of `command`, so that the outcome may be a temporary.
Matches matched(const Outcome& outcome, std::string_view command) {
    // Returned after a failure. ASSERT macros need a function returning void, so this helper
    // records the problem with ADD_FAILURE and lets the caller go on with empty matches.
    const Matches none;
    const Matches* root = std::get_if<Matches>(&outcome);
    if (root == nullptr) {
        ADD_FAILURE() << "not matched: " << std::get<Exit>(outcome).text;
        return none;
    }
    // Points into outcome, so the matches are returned by value: the result of run() is a
    // temporary that is gone after the caller's statement.
    const Matches* sub = root->subcommand_matches(command);
    if (sub == nullptr) {
        ADD_FAILURE() << "no subcommand " << command;
        return none;
    }
    return *sub;
}

TEST(Args, ValueForms) {
    // Five spellings of one option must give the same value. In -dD and -d=D the value is
    // attached, and the "=" is not part of it.
    for (const auto& form : std::vector<std::vector<std::string>>{
             {"--dir", "D"}, {"--dir=D"}, {"-dD"}, {"-d", "D"}, {"-d=D"}}) {
        // The required target goes in each time, or the parse would end in a missing-argument
        // error.
        std::vector<std::string> argv = {"build", "-t", "a"};
        argv.insert(argv.end(), form.begin(), form.end());
        EXPECT_EQ(matched(run(argv), "build").value("dir"), "D") << form.front();
    }
    // Switches can be bundled with a value option at the end.
    Matches bundled = matched(run({"build", "-fta"}), "build");
    // The switch f takes no value, so the bundle goes on to t, which takes the remaining "a" as
    // its value.
    EXPECT_TRUE(bundled.is_true("fast"));
    EXPECT_EQ(bundled.value("target"), "a");
    // Attached values may begin with "-"; "=" inside a value stays.
    EXPECT_EQ(matched(run({"build", "--target=-x"}), "build").value("target"), "-x");
    EXPECT_EQ(matched(run({"build", "-t", "a=b"}), "build").value("target"), "a=b");
    // Text values may be empty.
    EXPECT_EQ(matched(run({"build", "-t", ""}), "build").value("target"), "");
}

TEST(Args, DefaultsCaseAndHyphenValues) {
    // Only the required option is given, so the values below come from the defaults, and the
    // switch, which has none, reads as false.
    Matches defaults = matched(run({"build", "-t", "a"}), "build");
    EXPECT_EQ(defaults.value("dir"), "/tmp/out dir");
    EXPECT_EQ(defaults.value("mode"), "debug");
    EXPECT_TRUE(defaults.is_true("strip"));
    EXPECT_FALSE(defaults.is_true("fast"));
    // explicit_options tells a typed value from a default: value("dir") answers either way, but
    // the name is in the set only when the option was given.
    EXPECT_FALSE(defaults.explicit_options.contains("dir"));

    // Possible values in any letter case, kept as typed.
    EXPECT_EQ(matched(run({"build", "-t", "a", "--mode", "RELEASE"}), "build").value("mode"),
              "RELEASE");
    EXPECT_FALSE(matched(run({"build", "-t", "a", "-s", "false"}), "build").is_true("strip"));

    // An option that allows hyphen values takes "-Xmx2G -Xms1G" and even "--port".
    Matches serve = matched(run({"serve", "-p", "80", "exec", "--args", "-Xmx2G -Xms1G"}), "serve");
    EXPECT_EQ(serve.value("port"), "80");
    const Matches* exec = serve.subcommand_matches("exec");
    ASSERT_NE(exec, nullptr);
    EXPECT_EQ(exec->value("args"), "-Xmx2G -Xms1G");
    // The temporary from matched() lives until the comparison is done, long enough for the pointer
    // into it.
    EXPECT_EQ(matched(run({"serve", "-p", "1", "exec", "--args", "--port"}), "serve")
                  .subcommand_matches("exec")
                  ->value("args"),
              "--port");
    // The nested command is optional: without one the lookup gives a null pointer, and serve
    // itself still parses.
    EXPECT_FALSE(matched(run({"serve", "-p", "1"}), "serve").subcommand_matches("exec"));
}

TEST(Args, CommandNamesFlagsAndAliases) {
    // All five words lead to the same command, and subcommand_name holds its own name, not the
    // alias typed.
    for (const auto& word : {"build", "--build", "make", "--make", "compile"}) {
        Outcome outcome = run({word, "-t", "a"});
        const Matches* root = std::get_if<Matches>(&outcome);
        ASSERT_NE(root, nullptr) << word;
        EXPECT_EQ(root->subcommand_name, "build") << word;
    }
    // A flag form is not a word and a word is not a flag.
    EXPECT_TRUE(std::holds_alternative<Exit>(run({"--compile", "-t", "a"})));
    // exec belongs to serve and has no flag form, so the root refuses it.
    EXPECT_TRUE(std::holds_alternative<Exit>(run({"--exec"})));
}

TEST(Args, HelpVersionAndNoArguments) {
    // The longest command label, "build, --build", has 14 characters, so "help" is padded by 14 +
    // 2 - 4 = 12 blanks. The usage line has no [OPTIONS], because the root declares no options of
    // its own and the built-in -h and -V do not count.
    const std::string root_help =
        "Usage: tool [COMMAND]\n"
        "\n"
        "Commands:\n"
        "  build, --build  Build things [aliases: make, --make]\n"
        "  serve, --serve  Serve things\n"
        "  help            Print this message or the help of the given subcommand(s)\n"
        "\n"
        "Options:\n"
        "  -h, --help     Print help\n"
        "  -V, --version  Print version\n";
    // That target is required shows in the usage line, not in the option list. The default of dir
    // is quoted for its blank, while true and debug are shown bare. build has no version, so there
    // is no -V line.
    const std::string build_help =
        "Build things\n"
        "\n"
        "Usage: tool {build|--build} [OPTIONS] --target <NAME>\n"
        "\n"
        "Options:\n"
        "  -d, --dir <DIR>      Output directory [default: \"/tmp/out dir\"]\n"
        "  -f, --fast           Go fast\n"
        "  -s, --strip <VALUE>  Strip symbols [default: true] [possible values: true, false]\n"
        "  -t, --target <NAME>  Target to build\n"
        "      --mode <MODE>    Build mode [default: debug] [possible values: debug, release]\n"
        "  -h, --help           Print help\n";
    // In front of a nested command the parent appears as plain serve with its required option, not
    // as {serve|--serve}. --args has no short form, so four blanks keep it in line with --help.
    const std::string exec_help =
        "Run it\n"
        "\n"
        "Usage: tool serve --port <PORT> exec [OPTIONS]\n"
        "\n"
        "Options:\n"
        "      --args <ARGS>  Arguments\n"
        "  -h, --help         Print help\n";
    // Status and stream belong to each case, because the same root help comes with status 2 for
    // standard error when no command was named, and with status 0 when it was asked for.
    struct Case {
        std::vector<std::string> argv;
        int status;
        bool to_stderr;
        std::string text;
    };
    // help finds its command by walking down the tree, so "help serve exec" and "serve help exec"
    // give the same page, and the hidden alias compile leads to build. In -fh the bundle goes past
    // the switch and reaches h.
    const Case cases[] = {
        {{}, 2, true, root_help},
        {{"--"}, 2, true, root_help},  // names no command either
        {{"-h"}, 0, false, root_help},
        {{"--help"}, 0, false, root_help},
        {{"help"}, 0, false, root_help},
        {{"-V"}, 0, false, "Tool 1.2.3\n"},
        {{"--version"}, 0, false, "Tool 1.2.3\n"},
        {{"build", "--help"}, 0, false, build_help},
        {{"help", "build"}, 0, false, build_help},
        {{"help", "compile"}, 0, false, build_help},
        // Help is answered when it is met, before later errors and missing options.
        {{"build", "-h", "--bogus"}, 0, false, build_help},
        {{"build", "-fh"}, 0, false, build_help},
        {{"serve", "exec", "-h"}, 0, false, exec_help},
        {{"serve", "help", "exec"}, 0, false, exec_help},
        {{"help", "serve", "exec"}, 0, false, exec_help},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.argv)
            joined += "[" + a + "]";
        Outcome outcome = run(c.argv);
        const Exit* exit = std::get_if<Exit>(&outcome);
        ASSERT_NE(exit, nullptr) << joined;
        EXPECT_EQ(exit->status, c.status) << joined;
        EXPECT_EQ(exit->to_stderr, c.to_stderr) << joined;
        EXPECT_EQ(exit->text, c.text) << joined;
    }

    // The program name is the file name of the program path.
    Command root = tree();
    // Argument zero differs here from the root's name, Tool, which appears in the version line
    // instead. Only the usage line matters, so the text is searched and not compared whole.
    std::vector<std::string> argv = {"./bin/other-name", "bogus"};
    EXPECT_NE(std::get<Exit>(parse(root, argv)).text.find("Usage: other-name [COMMAND]"),
              std::string::npos);
}

TEST(Args, PositionalArguments) {
    // Positional arguments are described like options: long_name is the key for value(), while
    // value_name is what usage lines and messages show. shell is required and limited to two
    // values, file is optional.
    Command root{.name = "Tool",
                 .subcommands = {{.name = "emit",
                                  .about = "Emit a script",
                                  .options = {{.long_name = "verbose",
                                               .short_name = 'v',
                                               .kind = Kind::Switch,
                                               .help = "Talk more"}},
                                  .arguments = {{.long_name = "shell",
                                                 .value_name = "SHELL",
                                                 .help = "Shell to emit for",
                                                 .required = true,
                                                 .possible_values = {"sh", "csh"}},
                                                {.long_name = "file",
                                                 .value_name = "FILE",
                                                 .help = "Where to write"}}}},
                 .arg_required_else_help = true};
    // Does the work of run() for the local root, which it takes by reference.
    auto outcome = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), "tool");
        return parse(root, argv);
    };
    const std::string usage = "tool emit [OPTIONS] <SHELL> [FILE]";
    struct Case {
        std::vector<std::string> argv;
        std::string text;  // empty: parsed
    };
    // A missing-argument error has the shorter usage line with required arguments and the options
    // given, so FILE is absent and --verbose appears only in the case with -v. Once both arguments
    // are filled, a third word is unexpected.
    const Case cases[] = {
        {{"emit", "-h"},
         "Emit a script\n\nUsage: " + usage +
             "\n\nArguments:\n"
             "  <SHELL>  Shell to emit for [possible values: sh, csh]\n"
             "  [FILE]   Where to write\n"
             "\nOptions:\n"
             "  -v, --verbose  Talk more\n"
             "  -h, --help     Print help\n"},
        {{"emit"},
         error_text("the following required arguments were not provided:\n  <SHELL>",
                    "tool emit <SHELL>")},
        {{"emit", "-v"},
         error_text("the following required arguments were not provided:\n  <SHELL>",
                    "tool emit --verbose <SHELL>")},
        {{"emit", "bash"},
         error_text("invalid value 'bash' for '<SHELL>'\n  [possible values: sh, csh]", usage)},
        {{"emit", "sh", "out", "more"}, error_text("unexpected argument 'more' found", usage)},
        {{"emit", "sh"}, ""},
        {{"emit", "-v", "csh", "out"}, ""},
    };
    for (const auto& c : cases) {
        Outcome result = outcome(c.argv);
        if (c.text.empty()) {
            EXPECT_TRUE(std::holds_alternative<Matches>(result)) << c.argv.back();
            continue;
        }
        const Exit* exit = std::get_if<Exit>(&result);
        ASSERT_NE(exit, nullptr) << c.argv.back();
        EXPECT_EQ(exit->text, c.text) << c.argv.back();
    }
    // Values fill the arguments in order; after "--" a leading dash is part of the value.
    auto matches = std::get<Matches>(outcome({"emit", "csh", "--", "-out"}));
    const Matches* emit = matches.subcommand_matches("emit");
    ASSERT_NE(emit, nullptr);
    EXPECT_EQ(emit->value("shell"), "csh");
    EXPECT_EQ(emit->value("file"), "-out");
    // file has no default, so leaving it out gives no value at all.
    EXPECT_FALSE(std::get<Matches>(outcome({"emit", "sh"})).subcommand.front().value("file"));
}

// The words after "--" of a command that takes them: each one value as given, however it looks,
// and nothing before "--" is one of them.
TEST(Args, WordsAfterDashesAsTheyAre) {
    // The trailing words need only a value_name and a help text here, as they are read from the
    // trailing member of the matches and not looked up by name. args shows that the same word is
    // an option before "--" and plain text after it.
    Command root{.name = "Tool",
                 .subcommands = {{.name = "start",
                                  .about = "Start it",
                                  .options = {{.long_name = "args",
                                               .value_name = "ARGS",
                                               .help = "Split arguments",
                                               .allow_hyphen_values = true}},
                                  .trailing = Option{.value_name = "ARG", .help = "Passed on"}}}};
    // Gives an empty optional for a failed parse, which the loop asserts on. The matches are
    // copied out, as outcome ends with the call.
    auto trailing_of = [&](std::vector<std::string> argv) -> std::optional<Matches> {
        argv.insert(argv.begin(), "tool");
        Outcome outcome = parse(root, argv);
        if (!std::holds_alternative<Matches>(outcome))
            return std::nullopt;
        return std::get<Matches>(outcome).subcommand.front();
    };
    using Words = std::vector<std::string>;
    struct Case {
        Words argv;
        Words trailing;
        std::optional<std::string> args;
    };
    // Only the first "--" separates. In the third case the later "--", the empty word, --args and
    // -h arrive unchanged and in order, and -h does not bring up help. A bare "--" at the end
    // leaves the list empty, just as leaving it out does.
    for (const Case& c : std::vector<Case>{
             {{"start"}, {}, std::nullopt},
             {{"start", "--"}, {}, std::nullopt},
             {{"start", "--args", "-Xmx1G -Xms1G", "--", "-Dname=a b", "", "--", "--args", "-h"},
              {"-Dname=a b", "", "--", "--args", "-h"},
              "-Xmx1G -Xms1G"},
             {{"start", "--", "--args=x"}, {"--args=x"}, std::nullopt},
         }) {
        auto matches = trailing_of(c.argv);
        ASSERT_TRUE(matches) << c.argv.size();
        EXPECT_EQ(matches->trailing, c.trailing) << c.argv.size();
        EXPECT_EQ(matches->value("args"), c.args) << c.argv.size();
    }
    // A word before "--" is no argument of it.
    Outcome stray = parse(root, Words{"tool", "start", "stray"});
    // start declares no positional arguments, so a word before "--" has no place to go.
    ASSERT_TRUE(std::holds_alternative<Exit>(stray));
    EXPECT_EQ(std::get<Exit>(stray).text, error_text("unexpected argument 'stray' found",
                                                     "tool start [OPTIONS] [-- <ARG>...]"));
    // The Arguments section appears although start has no positional ones, since trailing words
    // alone are enough for it.
    Outcome help = parse(root, Words{"tool", "start", "--help"});
    ASSERT_TRUE(std::holds_alternative<Exit>(help));
    EXPECT_EQ(std::get<Exit>(help).text,
              "Start it\n\nUsage: tool start [OPTIONS] [-- <ARG>...]\n\nArguments:\n"
              "  [-- <ARG>...]  Passed on\n\nOptions:\n"
              "      --args <ARGS>  Split arguments\n  -h, --help         Print help\n");
}

TEST(Args, JaroSimilarity) {
    struct Case {
        std::string a, b;
        double similarity;
    };
    // For dwayne and duane the window is 6/2 - 1 = 2, and d, a, n and e match in order: (4/6 + 4/5
    // + 4/4) / 3 = 0.822. In dixon and dicksonx the two x stand at 2 and 7, too far apart for a
    // window of 3, so only four characters match.
    const Case cases[] = {
        {"", "", 1.0},
        {"a", "", 0.0},
        {"", "a", 0.0},
        {"abc", "abc", 1.0},
        {"abc", "xyz", 0.0},
        {"martha", "marhta", 0.944444},  // one transposition
        {"dwayne", "duane", 0.822222},
        {"dixon", "dicksonx", 0.766667},
        {"jones", "johnson", 0.790476},
        // A match must lie within half the longer length less one.
        {"ab", "ba", 0.0},
        {"Friedrich Nietzsche", "Jean-Paul Sartre", 0.392},
    };
    for (const auto& c : cases) {
        // The expected values are rounded, which the tolerance allows for. Each pair is scored
        // both ways round, as the order of the two words must not matter.
        EXPECT_NEAR(jaro_similarity(c.a, c.b), c.similarity, 5e-4) << c.a << " / " << c.b;
        EXPECT_NEAR(jaro_similarity(c.b, c.a), c.similarity, 5e-4) << c.b << " / " << c.a;
    }
    // Above 0.7 only, the most similar first, each name once.
    EXPECT_EQ(similar_names("serv", {"build", "server", "serve", "serve"}),
              (std::vector<std::string>{"serve", "server"}));
    // With no candidate above the limit the list is empty, and the tips then add no text.
    EXPECT_EQ(similar_names("zzz", {"build", "serve"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace tamsel::args
