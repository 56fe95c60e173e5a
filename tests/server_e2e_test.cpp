// The server command and its run command as processes against the offline mirror.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/files.h"
#include "support/processes.h"

namespace tamsel::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tamsel::testing::read_text;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;

// Both loaders' launch jars are expected to name this class as Main-Class. The launch checks read
// what the started server prints, such as its codeSource, cwd, loaded and launch.mainClass lines.
constexpr const char* kStandInMainClass = "net.tamselmc.standin.StandInLauncher";
// Expected only for fabric, as the launch.mainClass value inside fabric-server-launch.properties.
// A quilt launch jar has no such entry, so its server prints "launch.mainClass: none" instead.
constexpr const char* kFabricServerMainClass = "net.fabricmc.loader.impl.launch.knot.KnotServer";

// One combination the tests install. game_version goes on the command line and comes back in log
// messages and the manifest, while game_id is used only in metadata paths. The two differ for
// b1.7.3, which the metadata knows as b1.7.3-server.
struct Install {
    std::string loader;        // fabric / quilt
    std::string game_version;  // as typed
    std::string game_id;       // as the metadata service knows it
    std::string loader_version;
    // Any loader other than "fabric" is shown as Quilt, so a third loader needs its own case here
    // before it gets a row in kInstalls.
    std::string display() const { return loader == "fabric" ? "Fabric" : "Quilt"; }
};

// Tests pick rows by index: 0 is fabric 1.8.9, 1 is quilt 1.8.9 and 2 is fabric b1.7.3. Add new
// rows at the end, because reordering silently changes what those tests install. The two game
// versions cover equal and differing game_version and game_id.
const std::vector<Install> kInstalls = {
    {"fabric", "1.8.9", "1.8.9", "0.16.10"},
    {"quilt", "1.8.9", "1.8.9", "0.28.0"},
    {"fabric", "b1.7.3", "b1.7.3-server", "0.16.9"},
    {"quilt", "b1.7.3", "b1.7.3-server", "0.27.1"},
};

// The extra arguments land after the server options, so they can be another server switch such as
// --download-minecraft or the nested run command followed by run's own options. Options that
// belong before "server", such as --quiet, cannot be passed this way.
std::vector<std::string> server_args(const Install& install, const fs::path& dir,
                                     std::vector<std::string> more = {}) {
    std::vector<std::string> args{"server",
                                  "-d",
                                  dir.string(),
                                  "-m",
                                  install.game_version,
                                  "--loader-type",
                                  install.loader,
                                  "--loader-version",
                                  install.loader_version};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Turns an absolute URL from the mirror's JSON into the path form that fetch, set_fault and
// requests work with. A URL that does not start with the base comes back unchanged.
std::string strip_base(const std::string& url, const std::string& base) {
    return url.starts_with(base) ? url.substr(base.size()) : url;
}

// Where the installation stores a library requested at `path` of a mirror repository:
// /fabric-maven/<maven path>, /quilt-maven/<maven path> or /maven/releases/<maven path>.
std::string library_file(const std::string& path) {
    // The search starts at index 1 to pass over the leading slash, so the first path segment is
    // cut off: "/fabric-maven/net/x.jar" has its next slash at 13 and leaves "net/x.jar".
    std::string relative = path.substr(path.find('/', 1) + 1);
    // This repository has two segments in front of the Maven path. "/maven/releases/a/b.jar" is
    // "releases/a/b.jar" after the first cut and "a/b.jar" after this one.
    if (path.starts_with("/maven/releases/"))
        relative = relative.substr(std::string("releases/").size());
    return "libraries/" + relative;
}

// Repeated requests stay in the list, so comparing its size with a library count also notices a
// jar that was fetched twice. Metadata requests are dropped because they do not end in .jar.
std::vector<std::string> jar_requests(const Mirror& mirror) {
    std::vector<std::string> jars;
    for (const std::string& path : mirror.requests()) {
        if (path.ends_with(".jar"))
            jars.push_back(path);
    }
    return jars;
}

// Files below `root` as paths relative to `base`, "/" separated.
std::set<std::string> files_below(const fs::path& root, const fs::path& base) {
    std::set<std::string> files;
    // The directory iterator throws for a root that does not exist, so a missing directory is
    // reported as holding no files.
    if (!fs::exists(root))
        return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            files.insert(fs::relative(entry.path(), base).generic_string());
    }
    return files;
}

// Java's own manifest reader and zip reader, as the JVM sees the launch jar.
constexpr const char* kReadJarJava = R"JAVA(
import java.util.jar.*;
public class ReadJar {
    public static void main(String[] args) throws Exception {
        try (JarFile jar = new JarFile(args[0])) {
            Attributes main = jar.getManifest().getMainAttributes();
            for (String key : new String[] {"Main-Class", "Class-Path", "Minecraft-Version"}) {
                System.out.println(key + "=" + main.getValue(key));
            }
            java.util.Enumeration<JarEntry> entries = jar.entries();
            while (entries.hasMoreElements()) System.out.println("entry=" + entries.nextElement().getName());
            JarEntry properties = jar.getJarEntry("fabric-server-launch.properties");
            if (properties != null) {
                System.out.print("properties=" + new String(jar.getInputStream(properties).readAllBytes(), "UTF-8"));
            }
        }
    }
}
)JAVA";

// What ReadJar printed about a launch jar. An attribute the manifest lacks is stored as the text
// "null", because Java prints a null that way, so it can be told apart from one that is present
// but empty. properties stays empty when the jar has no such entry.
struct JarView {
    std::map<std::string, std::string> attributes;
    std::vector<std::string> entries;
    std::string properties;
};

// Runs the source file directly with java, so no compile step is needed, and parses its key=value
// output. Each call rewrites ReadJar.java in the scratch directory.
JarView read_jar_with_java(const fs::path& jar, const fs::path& scratch) {
    write_text(scratch / "ReadJar.java", kReadJarJava);
    RunResult run = run_program("java", {(scratch / "ReadJar.java").string(), jar.string()});
    // EXPECT is used because ASSERT needs a function returning void. After a failed run the caller
    // still gets a view, built from whatever was printed.
    EXPECT_EQ(run.exit_status, 0) << run.err;
    JarView view;
    for (const std::string& line : lines_of(run.out)) {
        std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // Only the first '=' separates key and value, so "properties=launch.mainClass=a.B" gives
        // the key "properties" and the value "launch.mainClass=a.B".
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "entry") {
            view.entries.push_back(value);
        } else if (key == "properties") {
            // Splitting the output into lines took the line end away, so it is put back for
            // comparison with the file's text. This expects a properties file of one line; a
            // second key=value line would end up in attributes.
            view.properties = value + "\n";
        } else {
            view.attributes[key] = value;
        }
    }
    return view;
}

// Order and repeats are lost in the set and empty pieces are skipped, so "a  b " split at a space
// gives a and b. Callers therefore compare which entries are present, not their sequence.
std::set<std::string> split_at(const std::string& text, char separator) {
    std::set<std::string> parts;
    std::size_t start = 0;
    // When no separator is left, end becomes the text size and start moves one past it, which ends
    // the loop. Empty text makes one round, adds nothing and returns an empty set.
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            parts.insert(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// GoogleTest builds a new fixture for each test, so the mirror and the temporary directory are not
// shared between tests. Within one test the recorded requests and the faults do persist, which is
// why the tests reset or clear them between runs.
class ServerE2E : public ::testing::Test {
  protected:
    // Reads the profile from the mirror so that expectations follow its data instead of fixed
    // library lists. The path must use game_id, as in
    // /meta/v3/versions/fabric-loader/b1.7.3-server/0.16.9/server/json.
    Json server_profile(const Install& install) {
        return Json::parse(mirror_.fetch("/meta/v3/versions/" + install.loader + "-loader/" +
                                         install.game_id + "/" + install.loader_version +
                                         "/server/json"));
    }
    // The same path server_profile fetches, as a string for set_fault. Change the two together, or
    // a replaced profile would sit at a path different from the one the other helper reads.
    std::string server_profile_path(const Install& install) {
        return "/meta/v3/versions/" + install.loader + "-loader/" + install.game_id + "/" +
               install.loader_version + "/server/json";
    }
    // Follows the version's details to its server download and returns the path on the mirror. If
    // the details hold no server URL, get<std::string> throws on the null value and the test fails
    // here.
    std::string server_jar_path(const std::string& game_version) {
        Json details = Json::parse(mirror_.fetch("/mc-versions/version/" + game_version + ".json"));
        return strip_base(details["downloads"]["server"]["url"].get<std::string>(),
                          mirror_.base_url());
    }
    // The request path of the loader's own jar. It serves both for setting faults on the mirror
    // and, through library_file, for finding the stored copy.
    std::string loader_jar_path(const Install& install) {
        return install.loader == "fabric"
                   ? "/fabric-maven/net/fabricmc/fabric-loader/" + install.loader_version +
                         "/fabric-loader-" + install.loader_version + ".jar"
                   : "/quilt-maven/org/quiltmc/quilt-loader/" + install.loader_version +
                         "/quilt-loader-" + install.loader_version + ".jar";
    }
    // Runs the server command against the mirror and returns the result unchecked, because several
    // tests expect a failure. Tests that need another working directory, a changed environment or
    // a time limit call run_installer themselves.
    RunResult install(const Install& install, const fs::path& dir,
                      std::vector<std::string> more = {}) {
        return run_installer(server_args(install, dir, std::move(more)), mirror_.env());
    }

    Mirror mirror_;
    TempDir temp_;
};

// Every library of the server profile is stored as the mirror served it, the launch jar names
// them all and the right main classes, and Java starts the loader through it.
TEST_F(ServerE2E, InstallsBothLoadersForSharedAndSeparateMappings) {
    for (const Install& c : kInstalls) {
        SCOPED_TRACE(c.loader + " " + c.game_version);
        fs::path dir = temp_.path() / (c.loader + "-" + c.game_version) / "server";
        // Clears the requests of the previous row, since the jar count below must cover this
        // installation alone.
        mirror_.reset_requests();
        RunResult run = install(c, dir);
        ASSERT_EQ(run.exit_status, 0) << run.err;
        EXPECT_EQ(run.err.find(kFailurePrefix), std::string::npos) << run.err;
        // The log and the started JVM print resolved paths, so expectations are built from the
        // canonical directory. It can be resolved only now, because fs::canonical throws for a
        // path that does not exist and the installer creates this one.
        const fs::path canonical = fs::canonical(dir);
        // The opening and the closing message share this middle part, for example "1.8.9 using
        // Fabric Loader 0.16.10 to ".
        const std::string how =
            c.game_version + " using " + c.display() + " Loader " + c.loader_version + " to ";
        EXPECT_NE(run.err.find("Installing server for " + how + shown_path(canonical)),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("Installing libraries"), std::string::npos);
        Json profile = server_profile(c);
        const std::size_t library_count = profile["libraries"].size();
        EXPECT_NE(run.err.find("Downloaded " + std::to_string(library_count) + " libraries!"),
                  std::string::npos)
            << run.err;
        EXPECT_NE(
            run.err.find("Installed Tamsel Server for Minecraft " + how + shown_path(canonical)),
            std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("Downloading server jar"), std::string::npos);

        // Each stored library is exactly what the mirror served for its request.
        std::vector<std::string> requested = jar_requests(mirror_);
        // Equal counts, together with the exact file set checked below, mean each library was
        // requested once and no other jar was fetched.
        EXPECT_EQ(requested.size(), library_count);
        std::set<std::string> expected_files;
        for (const std::string& path : requested) {
            ASSERT_FALSE(path.starts_with("/downloads/"))
                << "server jar fetched without the switch";
            expected_files.insert(library_file(path));
            EXPECT_EQ(read_text(canonical / library_file(path)), mirror_.fetch(path)) << path;
        }
        // The comparison works in both directions: a missing library fails it, and so does a
        // leftover partial or temporary file under libraries.
        EXPECT_EQ(files_below(canonical / "libraries", canonical), expected_files);
        EXPECT_FALSE(fs::exists(canonical / "server.jar"));

        const fs::path jar = canonical / (c.loader + "-server-launch.jar");
        JarView view = read_jar_with_java(jar, temp_.path());
        EXPECT_EQ(view.attributes["Main-Class"], kStandInMainClass);
        EXPECT_EQ(view.attributes["Minecraft-Version"], c.game_version);
        // Class-Path entries are relative to the directory of the jar, which is also what
        // files_below and library_file produce. The order of the entries is not checked.
        EXPECT_EQ(split_at(view.attributes["Class-Path"], ' '), expected_files);
        if (c.loader == "fabric") {
            // entries is a vector, so the order inside the jar counts too: the manifest has to
            // come first.
            EXPECT_EQ(view.entries, (std::vector<std::string>{"META-INF/MANIFEST.MF", "META-INF/",
                                                              "fabric-server-launch.properties"}));
            EXPECT_EQ(view.properties,
                      std::string("launch.mainClass=") + kFabricServerMainClass + "\n");
        } else {
            EXPECT_EQ(view.entries,
                      (std::vector<std::string>{"META-INF/MANIFEST.MF", "META-INF/"}));
        }

        // The JVM finds the loader through the folded Class-Path of the launch jar.
        RunResult java = run_program("java", {"-jar", jar.string()}, {}, canonical);
        ASSERT_EQ(java.exit_status, 0) << java.err;
        // The loader's class must come from the stored library file, which shows that the JVM
        // resolved the relative Class-Path entry and did not take the class from the launch jar.
        const fs::path loader_file = canonical / library_file(loader_jar_path(c));
        EXPECT_NE(java.out.find("codeSource: " + loader_file.string() + "\n"), std::string::npos)
            << java.out;
        EXPECT_NE(java.out.find(
                      "launch.mainClass: " +
                      std::string(c.loader == "fabric" ? kFabricServerMainClass : "none") + "\n"),
                  std::string::npos)
            << java.out;
        EXPECT_NE(java.out.find("cwd: " + canonical.string() + "\n"), std::string::npos)
            << java.out;
        // Every library reached the runtime's class path through the folded manifest.
        std::set<std::string> loaded;
        for (const std::string& line : split_at(java.out, '\n')) {
            // The launch jar is on the class path as well but is no library, so its line is left
            // out. The prefix "loaded: " is 8 characters long, and what follows is made relative
            // to match expected_files.
            if (line.starts_with("loaded: ") && line != "loaded: " + jar.string())
                loaded.insert(fs::path(line.substr(8)).lexically_relative(canonical).string());
        }
        EXPECT_EQ(loaded, expected_files) << java.out;
    }
}

// Prepares a damaged library, a foreign server.jar and leftover loader work directories, then
// installs again over them. The library must be restored and the work directories removed, while
// server.jar stays as it is because the switch for downloading it is not given.
TEST_F(ServerE2E, SecondInstallBringsFilesUpToDateAndKeepsServerJar) {
    if (installer_is_windows())
        GTEST_SKIP() << "Wine shows a Unix directory link as a plain directory";
    const Install& c = kInstalls[0];
    fs::path dir = temp_.path() / "server";
    ASSERT_EQ(install(c, dir).exit_status, 0);
    const std::string loader_path = loader_jar_path(c);
    const fs::path loader_file = dir / library_file(loader_path);
    write_text(loader_file, "damaged");
    write_text(dir / "server.jar", "keep me");
    fs::create_directories(dir / ".fabric/remapped");
    write_text(dir / ".fabric/remapped/x.jar", "stale");
    fs::create_directories(temp_.path() / "outside");
    write_text(temp_.path() / "outside/precious.txt", "precious");
    // One work directory is a link to a directory outside the installation. Removing it must
    // delete the link alone; following it would destroy precious.txt.
    fs::create_directory_symlink(temp_.path() / "outside", dir / ".quilt");

    RunResult again = install(c, dir);
    ASSERT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(again.err.find(kFailurePrefix), std::string::npos) << again.err;
    EXPECT_EQ(read_text(loader_file), mirror_.fetch(loader_path));
    EXPECT_EQ(read_text(dir / "server.jar"), "keep me");
    // symlink_status looks at the entry itself. A plain exists follows links, so a link left
    // behind with a missing target would wrongly count as removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".fabric")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".quilt")));
    EXPECT_EQ(read_text(temp_.path() / "outside/precious.txt"), "precious");

    // A plain file named like a loader work directory stops the installation before the
    // server profile is fetched.
    write_text(dir / ".quilt", "a file");
    // The two earlier installations requested the profile too, so without this reset the loop
    // below would find their requests.
    mirror_.reset_requests();
    RunResult blocked = install(c, dir);
    EXPECT_EQ(blocked.exit_status, 1);
    EXPECT_NE(blocked.err.find(std::string(kFailurePrefix) + "I/O error: kind NotADirectory"),
              std::string::npos)
        << blocked.err;
    for (const std::string& path : mirror_.requests())
        EXPECT_FALSE(path.ends_with("/server/json")) << path;
}

// On a terminal the downloads show one live progress line, cleared before the next log line;
// into a pipe nothing of it appears.
TEST_F(ServerE2E, ProgressLineOnlyOnATerminal) {
    if (installer_is_windows())
        GTEST_SKIP() << "Wine's console rewrites what is written to a pseudo-terminal";
    const Install& c = kInstalls[0];
    RunResult piped = install(c, temp_.path() / "piped", {"--download-minecraft"});
    ASSERT_EQ(piped.exit_status, 0) << piped.err;
    EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;

    // script(1) gives the installer a terminal and copies what it writes there.
    std::string command = installer_path().string();
    // Each argument is put in single quotes because script hands the command to a shell. An
    // argument that contains a single quote itself would break the command line.
    for (const std::string& arg : server_args(c, temp_.path() / "tty", {"--download-minecraft"}))
        command += " '" + arg + "'";
    // With -e script returns the exit status of the command, so the check below speaks for the
    // installer. -q drops script's own messages, -f flushes after each write, and the typescript
    // goes to /dev/null because the copy on standard output is enough.
    RunResult tty = run_program("script", {"-qfec", command, "/dev/null"}, mirror_.env());
    ASSERT_EQ(tty.exit_status, 0) << tty.out << tty.err;
    EXPECT_NE(tty.out.find("\rDownloading libraries: "), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("\rDownloading server jar: 1/1 files"), std::string::npos) << tty.out;
    // Every log line after a progress line starts on a cleared line.
    EXPECT_NE(tty.out.find("\r\x1b[K["), std::string::npos) << tty.out;
    // The check above looks for a carriage return, the escape sequence that erases to the end of
    // the line, and then the "[" that opens a log line. This one makes sure ordinary log lines
    // still appear on a terminal.
    EXPECT_NE(tty.out.find("Downloaded "), std::string::npos);
}

// A terminal that cannot redraw a line, a silenced log and --quiet get no progress line.
TEST_F(ServerE2E, NoProgressLineWhereNobodyWantsOne) {
    if (installer_is_windows())
        GTEST_SKIP() << "Wine's console rewrites what is written to a pseudo-terminal";
    const Install& c = kInstalls[0];
    // env is added to the mirror's environment. The label does double duty as the name of the
    // installation directory, so it must be unique and usable as a file name.
    struct Case {
        std::string label;
        std::vector<std::string> env;
        std::vector<std::string> before;  // arguments before the command
    };
    const Case cases[] = {
        {"TERM=dumb", {"TERM=dumb"}, {}},
        {"TAMSEL_LOG=off", {"TAMSEL_LOG=off"}, {}},
        {"--quiet", {}, {"--quiet"}},
    };
    for (const Case& k : cases) {
        std::string command = installer_path().string();
        // --quiet is an option of the whole program, so it has to stand before "server" and cannot
        // go through server_args.
        for (const std::string& arg : k.before)
            command += " '" + arg + "'";
        for (const std::string& arg :
             server_args(c, temp_.path() / k.label, {"--download-minecraft"}))
            command += " '" + arg + "'";
        RunResult tty =
            run_program("script", {"-qfec", command, "/dev/null"}, with_env(mirror_.env(), k.env));
        ASSERT_EQ(tty.exit_status, 0) << k.label << tty.out << tty.err;
        EXPECT_EQ(tty.out.find("Downloading libraries: "), std::string::npos) << k.label << tty.out;
        // A lone carriage return proves nothing here, since a terminal turns each newline into
        // "\r\n". The search is therefore for the return followed by the erase sequence.
        EXPECT_EQ(tty.out.find('\r' + std::string("\x1b[K")), std::string::npos) << k.label;
    }
}

// Covers a good download first and then two bad ones over an existing file. The b1.7.3 row also
// shows that the jar is looked up by the typed version, not by the metadata's game_id.
TEST_F(ServerE2E, DownloadMinecraftChecksTheServerJar) {
    const Install& c = kInstalls[2];  // b1.7.3
    fs::path dir = temp_.path() / "server";
    RunResult run = install(c, dir, {"--download-minecraft"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err.find(kFailurePrefix), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Downloading server jar"), std::string::npos);
    const std::string jar_path = server_jar_path(c.game_version);
    EXPECT_EQ(read_text(dir / "server.jar"), mirror_.fetch(jar_path));

    // The same size but other bytes, then other bytes of another size.
    std::string good = mirror_.fetch(jar_path);
    // A body of the right length passes a size comparison, so only the hash can refuse it. The
    // five bytes of "short" are refused by their size, which is why the expected word below
    // depends on the length.
    std::string same_size(good.size(), 'x');
    for (const std::string& body : {same_size, std::string("short")}) {
        mirror_.set_fault(jar_path, 200, body);
        write_text(dir / "server.jar", "previous");  // not the verified jar: downloaded again
        RunResult wrong = install(c, dir, {"--download-minecraft"});
        EXPECT_EQ(wrong.exit_status, 1);
        EXPECT_NE(wrong.err.find(kFailurePrefix), std::string::npos) << wrong.err;
        EXPECT_NE(wrong.err.find("server.jar"), std::string::npos) << wrong.err;
        EXPECT_NE(wrong.err.find(body.size() == good.size() ? "SHA-1" : "size"), std::string::npos)
            << wrong.err;
        EXPECT_EQ(read_text(dir / "server.jar"), "previous");  // a refused download keeps it
    }
}

// Each step breaks the download in another way, and all of them must report the same prefix.
// Faults are cleared in between so that one step does not carry over into the next.
TEST_F(ServerE2E, LibraryFailuresCarryThePrefix) {
    const Install& c = kInstalls[1];  // quilt 1.8.9
    fs::path dir = temp_.path() / "server";
    const std::string loader_path = loader_jar_path(c);
    const std::string prefix = std::string(kFailurePrefix) + "Failed to download libraries: ";

    mirror_.set_fault(loader_path, 404, "<html>not found</html>");
    RunResult missing = install(c, dir);
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_NE(missing.err.find(prefix + "HTTP error"), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find("404"), std::string::npos) << missing.err;
    // A failed library download must not leave a launch jar behind that would name files which are
    // not there.
    EXPECT_FALSE(fs::exists(dir / "quilt-server-launch.jar"));

    mirror_.clear_faults();
    mirror_.set_truncated(loader_path);
    RunResult truncated = install(c, dir);
    EXPECT_NE(truncated.err.find(prefix + "HTTP error"), std::string::npos) << truncated.err;

    // A library that never answers is cancelled when another fails.
    mirror_.clear_faults();
    Json profile = server_profile(c);
    // Takes the version from the profile so the path follows the mirror's data. A name ending in
    // ":9.7" would give /org/ow2/asm/asm-tree/9.7/asm-tree-9.7.jar below the repository. If the
    // library is not listed, the string stays empty and the assertion after the loop stops the
    // test.
    std::string other;
    for (const Json& library : profile["libraries"]) {
        std::string name = library["name"];
        if (name.starts_with("org.ow2.asm:asm-tree:")) {
            std::string version = name.substr(name.rfind(':') + 1);
            other = strip_base(library["url"].get<std::string>(), mirror_.base_url()) +
                    "/org/ow2/asm/asm-tree/" + version + "/asm-tree-" + version + ".jar";
        }
    }
    ASSERT_FALSE(other.empty());
    mirror_.set_stalled(other);
    mirror_.set_fault(loader_path, 500, "broken");
    // The failure comes late enough that every other request has arrived and is waiting.
    mirror_.set_delay(loader_path, 500);
    RunResult stalled =
        run_installer(server_args(c, dir), mirror_.env(), {}, std::chrono::seconds(120));
    // Copied right after the run. The next check needs it to show that the stalled library was
    // really requested; otherwise the run would end without any pending download having been
    // cancelled.
    std::vector<std::string> requested = mirror_.requests();
    mirror_.clear_faults();
    EXPECT_NE(std::find(requested.begin(), requested.end(), other), requested.end()) << other;
    EXPECT_EQ(stalled.exit_status, 1) << stalled.err;
    EXPECT_NE(stalled.err.find(prefix + "HTTP error"), std::string::npos) << stalled.err;
    EXPECT_NE(stalled.err.find("500"), std::string::npos) << stalled.err;

    // The profile gives the loader's SHA-1 and size: other bytes are refused and removed.
    mirror_.set_fault(loader_path, 200, "not the loader");
    RunResult corrupt = install(c, dir);
    mirror_.clear_faults();
    EXPECT_NE(corrupt.err.find(prefix + "Downloaded "), std::string::npos) << corrupt.err;
    EXPECT_NE(corrupt.err.find("quilt-loader-" + c.loader_version + ".jar"), std::string::npos)
        << corrupt.err;
    // A file under its final name would look like a valid library to a later start, so nothing may
    // remain at this path.
    EXPECT_FALSE(fs::exists(dir / library_file(loader_path)));
}

// (A profile that is not an object is refused by the metadata client before it gets here.)
TEST_F(ServerE2E, ServerProfileShapes) {
    const Install& fabric = kInstalls[0];
    const Install& quilt = kInstalls[1];
    // One server profile body and the failure it must cause. install selects both the command's
    // arguments and the profile path that is replaced; it points into kInstalls, which outlives
    // the loop.
    struct Case {
        std::string label;
        const Install* install;
        std::string body;
        std::string error;  // empty: installs
    };
    // The order of checks matters for the body with neither field: the missing main class is
    // reported, not the missing libraries. Quilt gets a body with a mainClass field and still
    // fails, because it reads launcherMainClass.
    for (const Case& c : std::vector<Case>{
             {"not an object", &quilt, R"(["mainClass", "libraries"])",
              "Cannot create server installation due to server endpoint returning wrong type."},
             {"fabric without mainClass", &fabric, R"({"libraries": []})",
              "Could not find main class entry"},
             {"both missing: main class first", &fabric, R"({"id": "x"})",
              "Could not find main class entry"},
             {"quilt reads launcherMainClass", &quilt, R"({"mainClass": "a.B", "libraries": []})",
              "Could not find main class entry"},
             {"libraries not an array", &fabric, R"({"mainClass": "a.B", "libraries": {}})",
              "No libraries were specified"},
             {"entry without name", &fabric,
              R"({"mainClass": "a.B", "libraries": [{"url": "http://x"}]})",
              "Library had no name!"},
             {"escaping coordinate", &fabric,
              R"({"mainClass": "a.B", "libraries": [{"name": "g:..:1", "url": "http://x"}]})",
              "Failed to download libraries: Library coordinate 'g:..:1'"},
             {"no libraries", &fabric, R"({"mainClass": "a.B", "libraries": []})", ""},
         }) {
        SCOPED_TRACE(c.label);
        // All cases share one directory. The accepted profile comes last, so its launch jar is
        // read after the refused ones have run in the same place.
        fs::path dir = temp_.path() / "shapes";
        mirror_.clear_faults();
        mirror_.set_fault(server_profile_path(*c.install), 200, c.body);
        RunResult run = install(*c.install, dir);
        EXPECT_EQ(run.exit_status, c.error.empty() ? 0 : 1);
        if (!c.error.empty()) {
            EXPECT_NE(run.err.find(std::string(kFailurePrefix) + c.error), std::string::npos)
                << run.err;
            continue;
        }
        EXPECT_EQ(run.err.find(kFailurePrefix), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("Downloaded 0 libraries!"), std::string::npos) << run.err;
        JarView view = read_jar_with_java(dir / "fabric-server-launch.jar", temp_.path());
        EXPECT_EQ(view.attributes["Main-Class"],
                  "net.fabricmc.loader.launch.server.FabricServerLauncher");
        // The attribute is present with an empty value. If it were missing, ReadJar would print
        // "null" and this check would fail.
        EXPECT_EQ(view.attributes["Class-Path"], "");
        EXPECT_EQ(view.properties, "launch.mainClass=a.B\n");
    }
    mirror_.clear_faults();
}

// A stand-in for java that records its arguments, one per line in brackets, then runs the
// real JVM without the empty ones (the JVM takes an empty argument for a main class name).
fs::path write_java_wrapper(const fs::path& dir, const std::string& name, int exit_code = -1) {
    // The record is argv.txt beside the wrapper, emptied at each start, so it holds the arguments
    // of the latest run only. The brackets make an empty argument visible as "[]".
    fs::create_directories(dir);
    fs::path wrapper = dir / name;
    std::string script =
        "#!/bin/sh\nrecord=\"" + (dir / "argv.txt").string() +
        "\"\n: > \"$record\"\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$record\"; done\n";
    // With a status of zero or more the script records and exits without starting a JVM. The
    // default of -1 passes the arguments on to the real java.
    if (exit_code >= 0) {
        script += "exit " + std::to_string(exit_code) + "\n";
    } else {
        // The loop runs over the original list while each round shifts one argument off the front
        // and appends it again if it is not empty, so the order is kept. exec looks java up on
        // PATH, so a wrapper that is itself named java and found there first must be given an exit
        // code, or it would start itself again and again. Through exec the JVM's exit status
        // becomes the wrapper's.
        script +=
            "for a in \"$@\"; do shift; [ -n \"$a\" ] && set -- \"$@\" \"$a\"; done\nexec java "
            "\"$@\"\n";
    }
    write_text(wrapper, script);
    fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return wrapper;
}

TEST_F(ServerE2E, RunInstallsOnceThenStartsJavaWithTheArguments) {
    if (installer_is_windows())
        GTEST_SKIP() << "the stand-in java is a Linux script";
    const Install& c = kInstalls[0];
    fs::path dir = temp_.path() / "server";
    fs::path wrapper = write_java_wrapper(temp_.path() / "bin", "my-java");
    // The two spaces between the options are deliberate: the text is split at each single space,
    // which yields an empty argument in the middle and the "[]" expected below.
    std::vector<std::string> args =
        server_args(c, dir, {"run", "--java", wrapper.string(), "--args", "-Xmx2G  -Xms1G"});

    RunResult first = run_installer(args, mirror_.env());
    ASSERT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(first.err.find(kFailurePrefix), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("Installing server for"), std::string::npos);
    EXPECT_EQ(first.err.find("Installed Tamsel Server"),
              std::string::npos);  // install's closing line
    // run needs the server jar and fetches it although --download-minecraft is not given.
    EXPECT_EQ(read_text(dir / "server.jar"), mirror_.fetch(server_jar_path(c.game_version)));
    const fs::path jar = fs::canonical(dir / "fabric-server-launch.jar");
    // The order is the JVM options from --args, then -jar with the absolute path of the launch
    // jar, then nogui for the server.
    const std::string expected_argv =
        "[-Xmx2G]\n[]\n[-Xms1G]\n[-jar]\n[" + jar.string() + "]\n[nogui]\n";
    EXPECT_EQ(read_text(temp_.path() / "bin/argv.txt"), expected_argv);
    // The server's output reaches our standard output.
    EXPECT_NE(first.out.find("arg: nogui\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("jvmarg: -Xmx2G\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("jvmarg: -Xms1G\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find(std::string("launch.mainClass: ") + kFabricServerMainClass),
              std::string::npos);
    EXPECT_NE(first.out.find("cwd: " + fs::canonical(dir).string() + "\n"), std::string::npos)
        << first.out;

    mirror_.reset_requests();
    // With the old record gone, reading the file after the second run proves that java was started
    // again.
    fs::remove(temp_.path() / "bin/argv.txt");
    RunResult second = run_installer(args, mirror_.env());
    ASSERT_EQ(second.exit_status, 0) << second.err;
    // No jar may be downloaded when the installation already matches. Only jars are counted, so
    // metadata requests remain allowed.
    EXPECT_EQ(jar_requests(mirror_), std::vector<std::string>{});
    EXPECT_EQ(second.err.find("Installing server for"), std::string::npos) << second.err;
    EXPECT_EQ(read_text(temp_.path() / "bin/argv.txt"), expected_argv);

    // A loader version asked for by name that is not the installed one is installed first.
    Install other_loader = c;
    // The directory holds 0.16.10 from the runs above, so asking for 0.16.9 has to install again
    // and fetch that loader's jar.
    other_loader.loader_version = "0.16.9";
    mirror_.reset_requests();
    RunResult other = run_installer(
        server_args(other_loader, dir, {"run", "--java", wrapper.string()}), mirror_.env());
    ASSERT_EQ(other.exit_status, 0) << other.err;
    EXPECT_NE(other.err.find("Installing server for"), std::string::npos) << other.err;
    std::vector<std::string> other_jars = jar_requests(mirror_);
    EXPECT_NE(std::find_if(other_jars.begin(), other_jars.end(),
                           [](const std::string& path) {
                               return path.find("fabric-loader-0.16.9.jar") != std::string::npos;
                           }),
              other_jars.end());

    // Without server.jar (a failed check removes it) the installation is repeated.
    fs::remove(dir / "server.jar");
    RunResult repaired = run_installer(args, mirror_.env());
    ASSERT_EQ(repaired.exit_status, 0) << repaired.err;
    EXPECT_FALSE(jar_requests(mirror_).empty());
    EXPECT_TRUE(fs::exists(dir / "server.jar"));

    // Another game version installs again.
    Install other_game = kInstalls[2];
    mirror_.reset_requests();
    RunResult switched = run_installer(
        server_args(other_game, dir, {"run", "--java", wrapper.string()}), mirror_.env());
    ASSERT_EQ(switched.exit_status, 0) << switched.err;
    EXPECT_NE(switched.err.find("Installing server for b1.7.3"), std::string::npos) << switched.err;
    EXPECT_NE(switched.out.find("arg: nogui"), std::string::npos);
}

TEST_F(ServerE2E, RunFindsJavaOnPathAndUsesTheGivenDirectory) {
    if (installer_is_windows())
        GTEST_SKIP() << "the stand-in java is a Linux script";
    const Install& c = kInstalls[1];  // quilt
    fs::path bin = temp_.path() / "bin";
    // The name java lets the installer find it on PATH, since the first run below gives no --java.
    // The fixed status keeps it from calling itself and provides the failure that the installer
    // must report.
    write_java_wrapper(bin, "java", 1);  // records and exits with status 1
    const char* path = std::getenv("PATH");
    std::vector<std::string> env = mirror_.env();
    // The wrapper's directory goes in front so that its java wins, and the rest of PATH stays
    // usable. The fallback avoids building a string from a null pointer when PATH is not set.
    env.push_back("PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    fs::path work = temp_.path() / "work";
    fs::create_directories(work);

    RunResult run =
        run_installer({"server", "-d", "rel/server", "-m", c.game_version, "--loader-type",
                       c.loader, "--loader-version", c.loader_version, "run"},
                      env, work);
    // The wrapper exits with 1, and the server's outcome is the installer's.
    ASSERT_EQ(run.exit_status, 1) << run.err;
    // The failure must be the very last thing in the log, so the end of the text is compared
    // instead of searching for the message.
    EXPECT_TRUE(run.err.ends_with(std::string(kFailurePrefix) + "Server exited with status 1\n"))
        << run.err;
    // Although -d is relative, the jar is passed to java as an absolute path. That matters because
    // java starts inside the server directory, where "rel/server/..." would no longer resolve.
    const fs::path jar = fs::canonical(work / "rel/server/quilt-server-launch.jar");
    EXPECT_EQ(read_text(bin / "argv.txt"), "[-jar]\n[" + jar.string() + "]\n[nogui]\n");

    // The relative directory is the server's working directory.
    fs::path real = write_java_wrapper(temp_.path() / "real", "java-real");
    RunResult started = run_installer(
        {"server", "-d", "rel/server", "-m", c.game_version, "--loader-type", c.loader,
         "--loader-version", c.loader_version, "run", "--java", real.string()},
        mirror_.env(), work);
    ASSERT_EQ(started.exit_status, 0) << started.err;
    EXPECT_NE(started.out.find("cwd: " + fs::canonical(work / "rel/server").string() + "\n"),
              std::string::npos)
        << started.out;
    EXPECT_NE(started.out.find("launch.mainClass: none\n"), std::string::npos) << started.out;

    // The server is already installed by now, so what fails is starting a java that does not
    // exist. It is reported as an I/O error with status 1, unlike the message for a server that
    // ran and exited.
    RunResult missing =
        run_installer({"server", "-d", "rel/server", "-m", c.game_version, "--loader-type",
                       c.loader, "--loader-version", c.loader_version, "run", "--java",
                       (temp_.path() / "no-such-java").string()},
                      mirror_.env(), work);
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_NE(missing.err.find(std::string(kFailurePrefix) + "I/O error: kind NotFound"),
              std::string::npos)
        << missing.err;
}

}  // namespace
}  // namespace tamsel::e2e
