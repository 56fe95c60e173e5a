#include "platform/args.h"

#include <gtest/gtest.h>

namespace tamsel::args {
namespace {

// A small tree with every kind of option, a flag form, visible and hidden aliases and a
// nested command.
Command tree() {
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
    Command serve{.name = "serve",
                  .long_flag = "serve",
                  .about = "Serve things",
                  .options = {{.long_name = "port",
                               .short_name = 'p',
                               .value_name = "PORT",
                               .help = "Port",
                               .required = true}},
                  .subcommands = {exec}};
    return {.name = "Tool",
            .version = "1.2.3",
            .subcommands = {build, serve},
            .arg_required_else_help = true};
}

Outcome run(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "/usr/bin/tool");
    static const Command root = tree();
    return parse(root, argv);
}

std::string error_text(std::string first_lines, std::string usage) {
    return "error: " + first_lines + "\n\nUsage: " + usage +
           "\n\nFor more information, try '--help'.\n";
}

const std::string BUILD_USAGE = "tool {build|--build} [OPTIONS] --target <NAME>";

TEST(Args, UsageErrors) {
    struct Case {
        std::vector<std::string> argv;
        std::string text;
    };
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
         error_text("unexpected argument '--bogus' found", "tool serve exec [OPTIONS]")},
        {{"serve", "-p", "1", "nope"},
         error_text("unrecognized subcommand 'nope'",
                    "tool {serve|--serve} --port <PORT> [COMMAND]")},
        {{"help", "nope"}, error_text("unrecognized subcommand 'nope'", "tool [COMMAND]")},
        // After "--" nothing is an option or a command any more.
        {{"--", "build"}, error_text("unexpected argument 'build' found", "tool [COMMAND]")},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.argv)
            joined += "[" + a + "]";
        Outcome outcome = run(c.argv);
        if (c.text.empty()) {
            EXPECT_TRUE(std::holds_alternative<Matches>(outcome)) << joined;
            continue;
        }
        const Exit* exit = std::get_if<Exit>(&outcome);
        ASSERT_NE(exit, nullptr) << joined;
        EXPECT_EQ(exit->status, 2) << joined;
        EXPECT_TRUE(exit->to_stderr) << joined;
        EXPECT_EQ(exit->text, c.text) << joined;
    }
}

// A copy of the matches of `command`, so that the outcome may be a temporary.
Matches matched(const Outcome& outcome, std::string_view command) {
    const Matches none;
    const Matches* root = std::get_if<Matches>(&outcome);
    if (root == nullptr) {
        ADD_FAILURE() << "not matched: " << std::get<Exit>(outcome).text;
        return none;
    }
    const Matches* sub = root->subcommand_matches(command);
    if (sub == nullptr) {
        ADD_FAILURE() << "no subcommand " << command;
        return none;
    }
    return *sub;
}

TEST(Args, ValueForms) {
    for (const auto& form : std::vector<std::vector<std::string>>{
             {"--dir", "D"}, {"--dir=D"}, {"-dD"}, {"-d", "D"}, {"-d=D"}}) {
        std::vector<std::string> argv = {"build", "-t", "a"};
        argv.insert(argv.end(), form.begin(), form.end());
        EXPECT_EQ(matched(run(argv), "build").value("dir"), "D") << form.front();
    }
    // Switches can be bundled with a value option at the end.
    Matches bundled = matched(run({"build", "-fta"}), "build");
    EXPECT_TRUE(bundled.is_true("fast"));
    EXPECT_EQ(bundled.value("target"), "a");
    // Attached values may begin with "-"; "=" inside a value stays.
    EXPECT_EQ(matched(run({"build", "--target=-x"}), "build").value("target"), "-x");
    EXPECT_EQ(matched(run({"build", "-t", "a=b"}), "build").value("target"), "a=b");
    // Text values may be empty.
    EXPECT_EQ(matched(run({"build", "-t", ""}), "build").value("target"), "");
}

TEST(Args, DefaultsCaseAndHyphenValues) {
    Matches defaults = matched(run({"build", "-t", "a"}), "build");
    EXPECT_EQ(defaults.value("dir"), "/tmp/out dir");
    EXPECT_EQ(defaults.value("mode"), "debug");
    EXPECT_TRUE(defaults.is_true("strip"));
    EXPECT_FALSE(defaults.is_true("fast"));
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
    EXPECT_EQ(matched(run({"serve", "-p", "1", "exec", "--args", "--port"}), "serve")
                  .subcommand_matches("exec")
                  ->value("args"),
              "--port");
    EXPECT_FALSE(matched(run({"serve", "-p", "1"}), "serve").subcommand_matches("exec"));
}

TEST(Args, CommandNamesFlagsAndAliases) {
    for (const auto& word : {"build", "--build", "make", "--make", "compile"}) {
        Outcome outcome = run({word, "-t", "a"});
        const Matches* root = std::get_if<Matches>(&outcome);
        ASSERT_NE(root, nullptr) << word;
        EXPECT_EQ(root->subcommand_name, "build") << word;
    }
    // A flag form is not a word and a word is not a flag.
    EXPECT_TRUE(std::holds_alternative<Exit>(run({"--compile", "-t", "a"})));
    EXPECT_TRUE(std::holds_alternative<Exit>(run({"--exec"})));
}

TEST(Args, HelpVersionAndNoArguments) {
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
    const std::string exec_help =
        "Run it\n"
        "\n"
        "Usage: tool serve exec [OPTIONS]\n"
        "\n"
        "Options:\n"
        "      --args <ARGS>  Arguments\n"
        "  -h, --help         Print help\n";
    struct Case {
        std::vector<std::string> argv;
        int status;
        bool to_stderr;
        std::string text;
    };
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
    std::vector<std::string> argv = {"./bin/other-name", "bogus"};
    EXPECT_NE(std::get<Exit>(parse(root, argv)).text.find("Usage: other-name [COMMAND]"),
              std::string::npos);
}

}  // namespace
}  // namespace tamsel::args
