#include "actions/server/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/crypto.h"
#include "platform/zip.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/processes.h"
#include "support/zip_inspect.h"

namespace tamsel::actions::server {
namespace {

namespace stdfs = std::filesystem;
using net::meta::LoaderType;
using tamsel::testing::LoopbackServer;
using tamsel::testing::read_text;
using tamsel::testing::run_program_merged;
using tamsel::testing::RunResult;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;
using tamsel::testing::zip_entries;

void write_jar(const stdfs::path& path, const std::string& manifest) {
    auto writer = zip::Writer::create(path, false);
    ASSERT_TRUE(writer) << writer.error().message;
    ASSERT_TRUE(writer->add_file("META-INF/MANIFEST.MF", manifest));
    ASSERT_TRUE(writer->finish());
}

// ---------------------------------------------------------------------------------------
// Maven coordinates and library placement

TEST(SplitArtifact, MapsCoordinatesToMavenPaths) {
    struct Case {
        std::string coordinate;
        std::string path;
    };
    for (const Case& c : std::vector<Case>{
             {"net.fabricmc:fabric-loader:0.16.10",
              "net/fabricmc/fabric-loader/0.16.10/fabric-loader-0.16.10.jar"},
             {"net.fabricmc:fabric-loader:0.16.10:sources",
              "net/fabricmc/fabric-loader/0.16.10/fabric-loader-0.16.10.jar"},
             {"a:b.c:1.0", "a/b.c/1.0/b.c-1.0.jar"},
             {"g.h:a:1:x:y", "g/h/a/1/a-1.jar"},
             {"::", "///-.jar"},
             {"g:a", ""},
             {"", ""},
         }) {
        EXPECT_EQ(split_artifact(c.coordinate), c.path) << c.coordinate;
    }
}

TEST(PlanLibraryDownload, PathRulesAndUrls) {
    const stdfs::path libraries = "/srv/game/libraries";
    struct Case {
        std::string name;
        std::string url;
        std::string expected_url;  // empty: must fail
        std::string expected_target;
    };
    for (const Case& c : std::vector<Case>{
             {"g.h:a:1", "https://r.example/maven/", "https://r.example/maven/g/h/a/1/a-1.jar",
              "/srv/game/libraries/g/h/a/1/a-1.jar"},
             {"g.h:a:1", "https://r.example/maven", "https://r.example/maven/g/h/a/1/a-1.jar",
              "/srv/game/libraries/g/h/a/1/a-1.jar"},
             {"g.h:a:1:sources", "https://r.example/maven",
              "https://r.example/maven/g/h/a/1/a-1.jar", "/srv/game/libraries/g/h/a/1/a-1.jar"},
             {"g:.:1", "http://r", "http://r/g/./1/.-1.jar", "/srv/game/libraries/g/./1/.-1.jar"},
             {":a:1", "http://r", "", ""},    // empty group: absolute path
             {"..:a:1", "http://r", "", ""},  // dots become slashes: absolute path
             {"g:..:1", "http://r", "", ""},
             {"g:a:..", "http://r", "", ""},
             {"g:a", "http://r", "", ""},
             {"g", "http://r", "", ""},
             {std::string("g:a\0b:1", 7), "http://r", "", ""},
             // Parts that are empty or hold a separator or a control character.
             {"g::1", "http://r", "", ""},
             {"g:a:", "http://r", "", ""},
             {"g:a/b:1", "http://r", "", ""},
             {"g:a:1/2", "http://r", "", ""},
             {"g/h:a:1", "http://r", "", ""},
             {"g:..\\..\\..\\..\\x\\evil:1", "http://r", "", ""},
             {"g\\h:a:1", "http://r", "", ""},
             {"g:a:1\\", "http://r", "", ""},
             {"g:a\tb:1", "http://r", "", ""},
             {"g:a:1\n", "http://r", "", ""},
             {"g:a\x7F:1", "http://r", "", ""},
             {"g:a\x1B[2J:1", "http://r", "", ""},
             // Further parts name nothing on disk.
             {"g.h:a:1:x/y", "http://r", "http://r/g/h/a/1/a-1.jar",
              "/srv/game/libraries/g/h/a/1/a-1.jar"},
         }) {
        auto planned = plan_library_download(libraries, c.name, c.url);
        if (c.expected_url.empty()) {
            ASSERT_FALSE(planned) << c.name;
            const bool three_parts = std::count(c.name.begin(), c.name.end(), ':') >= 2;
            EXPECT_EQ(planned.error().message,
                      "Library coordinate '" + c.name + "' " +
                          (three_parts ? "would be stored outside the libraries directory"
                                       : "is not of the form group:artifact:version"));
        } else {
            ASSERT_TRUE(planned) << c.name << ": " << planned.error().message;
            EXPECT_EQ(planned->url, c.expected_url);
            EXPECT_EQ(planned->target, c.expected_target);
            EXPECT_EQ(planned->coordinate, c.name);
        }
    }
}

TEST(IsLoaderLibrary, MatchesOnlyTheLoaderCoordinateFromTheStart) {
    struct Case {
        std::string coordinate;
        bool loader;
    };
    for (const Case& c : std::vector<Case>{
             {"net.fabricmc:fabric-loader:0.16.10", true},
             {"net.fabricmc:fabric-loader:", true},
             {"net.fabricmc:fabric-loader:1:sources", true},
             {"net.fabricmc:fabric-loader-extra:1", false},
             {"org.example:net.fabricmc:fabric-loader:1", false},
             {"net.fabricmc:fabric-loader", false},
             {"netxfabricmc:fabric-loader:1", false},
             {"org.quiltmc:quilt-loader:0.26.0", false},
         }) {
        EXPECT_EQ(is_loader_library(c.coordinate), c.loader) << c.coordinate;
    }
}

// ---------------------------------------------------------------------------------------
// The library fan-out against a real HTTP server

class LibraryServer : public ::testing::Test {
  protected:
    void SetUp() override {
        server_.server().set_logger(
            [this](const httplib::Request& request, const httplib::Response&) {
                std::lock_guard lock(mutex_);
                requests_.push_back(request.path);
            });
    }
    void serve(const std::string& path, const std::string& body, int status = 200) {
        server_.server().Get(path,
                             [body, status](const httplib::Request&, httplib::Response& response) {
                                 response.status = status;
                                 response.set_content(body, "application/java-archive");
                             });
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    json::Value library(const std::string& name, const std::string& url) {
        return json::Value{{"name", name}, {"url", url}};
    }

    // Declared before the server so that they outlive handlers still running at its stop.
    std::mutex mutex_;
    std::vector<std::string> requests_;
    TempDir dir_;
    LoopbackServer server_{LoopbackServer::KeepAlive::Close};
};

TEST_F(LibraryServer, StoresEveryLibraryAndFindsTheLastLoaderCoordinate) {
    serve("/maven/g/h/a/1/a-1.jar", "jar a");
    serve("/maven/net/fabricmc/fabric-loader/0.1/fabric-loader-0.1.jar", "loader 0.1");
    serve("/maven/net/fabricmc/fabric-loader/0.2/fabric-loader-0.2.jar", "loader 0.2");
    server_.start();
    std::string base = server_.base_url();
    json::Value libraries = json::Value::array({
        library("net.fabricmc:fabric-loader:0.1", base + "/maven/"),
        library("g.h:a:1:sources", base + "/maven"),
        library("net.fabricmc:fabric-loader:0.2", base + "/maven"),
        library("g.h:a:1", base + "/maven/"),  // twice: stored twice, listed twice
    });
    auto downloaded = download_libraries(dir_.path(), libraries);
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_EQ(downloaded->loader_coordinate, "net.fabricmc:fabric-loader:0.2");
    std::vector<stdfs::path> stored = downloaded->stored;
    std::sort(stored.begin(), stored.end());
    const stdfs::path lib = dir_.path() / "libraries";
    EXPECT_EQ(stored, (std::vector<stdfs::path>{
                          lib / "g/h/a/1/a-1.jar", lib / "g/h/a/1/a-1.jar",
                          lib / "net/fabricmc/fabric-loader/0.1/fabric-loader-0.1.jar",
                          lib / "net/fabricmc/fabric-loader/0.2/fabric-loader-0.2.jar"}));
    EXPECT_EQ(read_text(lib / "g/h/a/1/a-1.jar"), "jar a");
    EXPECT_EQ(read_text(lib / "net/fabricmc/fabric-loader/0.2/fabric-loader-0.2.jar"),
              "loader 0.2");
}

TEST_F(LibraryServer, EmptyArrayStartsNothing) {
    server_.start();
    ::testing::internal::CaptureStderr();
    auto downloaded = download_libraries(dir_.path(), json::Value::array());
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_TRUE(downloaded->stored.empty());
    EXPECT_FALSE(downloaded->loader_coordinate);
    EXPECT_TRUE(requests().empty());
    EXPECT_NE(log.find("Downloaded 0 libraries!"), std::string::npos) << log;
}

// "first" is answered only after "second" has been stored, so the list must put second first.
// The first library finishes last; the list keeps the order of the array, so the launch
// jar's class path does not depend on network timing.
TEST_F(LibraryServer, ListKeepsTheOrderOfTheArray) {
    const stdfs::path second_target = dir_.path() / "libraries/g/second/1/second-1.jar";
    server_.server().Get("/g/first/1/first-1.jar",
                         [&](const httplib::Request&, httplib::Response& response) {
                             for (int i = 0; i < 30000 && !stdfs::exists(second_target); ++i) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             }
                             response.set_content("first", "application/java-archive");
                         });
    serve("/g/second/1/second-1.jar", "second");
    server_.start();
    json::Value libraries = json::Value::array(
        {library("g:first:1", server_.base_url()), library("g:second:1", server_.base_url())});
    auto downloaded = download_libraries(dir_.path(), libraries);
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_EQ(
        downloaded->stored,
        (std::vector<stdfs::path>{dir_.path() / "libraries/g/first/1/first-1.jar", second_target}));
}

// One library trickles forever; another fails. The failure must be reported and the
// trickling transfer cancelled (its server side sees the connection go away).
TEST_F(LibraryServer, FirstFailureCancelsRunningTransfers) {
    std::mutex mutex;
    std::condition_variable changed;
    bool stalled_started = false, stalled_disconnected = false, released = false;
    server_.server().Get("/g/stalled/1/stalled-1.jar",
                         [&](const httplib::Request&, httplib::Response& response) {
                             response.set_content_provider(
                                 1 << 20, "application/java-archive",
                                 [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     {
                                         std::lock_guard lock(mutex);
                                         stalled_started = true;
                                     }
                                     changed.notify_all();
                                     for (;;) {
                                         if (!sink.write("x", 1))
                                             break;
                                         std::unique_lock lock(mutex);
                                         if (changed.wait_for(lock, std::chrono::milliseconds(20),
                                                              [&] { return released; })) {
                                             return false;
                                         }
                                     }
                                     {
                                         std::lock_guard lock(mutex);
                                         stalled_disconnected = true;
                                     }
                                     changed.notify_all();
                                     return false;
                                 });
                         });
    server_.server().Get(
        "/g/broken/1/broken-1.jar", [&](const httplib::Request&, httplib::Response& response) {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return stalled_started; });
            response.status = 404;
            response.set_content("not here", "text/plain");
        });
    serve("/g/fine/1/fine-1.jar", "fine");
    server_.start();
    // Should cancellation not work, the release after a minute lets the test end and fail.
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
        released = true;
        changed.notify_all();
    });

    json::Value libraries = json::Value::array({library("g:stalled:1", server_.base_url()),
                                                library("g:fine:1", server_.base_url()),
                                                library("g:broken:1", server_.base_url())});
    auto downloaded = download_libraries(dir_.path(), libraries);
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30),
                         [&] { return stalled_disconnected || released; });
        EXPECT_TRUE(stalled_disconnected) << "the stalled transfer was not cancelled";
        released = true;
    }
    changed.notify_all();
    watchdog.join();

    ASSERT_FALSE(downloaded);
    EXPECT_TRUE(downloaded.error().message.starts_with("Failed to download libraries: HTTP error"))
        << downloaded.error().message;
    EXPECT_NE(downloaded.error().message.find("broken-1.jar"), std::string::npos);
    EXPECT_NE(downloaded.error().message.find("404"), std::string::npos);
    EXPECT_FALSE(stdfs::exists(dir_.path() / "libraries/g/broken/1/broken-1.jar"));
    EXPECT_FALSE(stdfs::exists(dir_.path() / "libraries/g/stalled/1/stalled-1.jar"));
}

TEST_F(LibraryServer, BrokenConnectionFailsWithThePrefix) {
    server_.server().Get(
        "/g/cut/1/cut-1.jar", [](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(1000, "application/java-archive",
                                          [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                              sink.write("partial", 7);
                                              return false;  // closes the connection early
                                          });
        });
    server_.start();
    auto downloaded = download_libraries(
        dir_.path(), json::Value::array({library("g:cut:1", server_.base_url())}));
    ASSERT_FALSE(downloaded);
    EXPECT_TRUE(downloaded.error().message.starts_with("Failed to download libraries: HTTP error"))
        << downloaded.error().message;
    EXPECT_FALSE(stdfs::exists(dir_.path() / "libraries/g/cut/1/cut-1.jar"));
}

TEST_F(LibraryServer, EntriesWithoutNameOrUrl) {
    server_.start();
    json::Value good = library("g:a:1", server_.base_url());
    struct Case {
        std::string label;
        json::Value libraries;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {"no name", json::Value::array({json::Value{{"url", "http://r"}}}),
              "Library had no name!"},
             {"name is a number",
              json::Value::array({good, json::Value{{"name", 5}, {"url", "http://r"}}}),
              "Library had no name!"},
             {"element is a string", json::Value::array({"g:a:1"}), "Library had no name!"},
             {"no url", json::Value::array({good, json::Value{{"name", "g:b:1"}}}),
              "Library had no url!"},
             {"url is null", json::Value::array({json::Value{{"name", "g:b:1"}, {"url", nullptr}}}),
              "Library had no url!"},
             // The walk checks every element before any placement failure is reported.
             {"bad path before no url",
              json::Value::array({library(":a:1", "http://r"), json::Value{{"name", "g:b:1"}}}),
              "Library had no url!"},
         }) {
        auto downloaded = download_libraries(dir_.path(), c.libraries);
        ASSERT_FALSE(downloaded) << c.label;
        EXPECT_EQ(downloaded.error().message, c.message) << c.label;
    }
}

TEST_F(LibraryServer, UnplaceableCoordinatesFailBeforeAnyTransfer) {
    server_.start();
    for (std::string name : {":a:1", "g:..:1", "..:a:1", "g:a", "g::1", "g:a/b:1", "g:a:1/2",
                             "g:..\\..\\..\\..\\x\\evil:1"}) {
        json::Value libraries = json::Value::array(
            {library("g:fine:1", server_.base_url()), library(name, server_.base_url())});
        auto downloaded = download_libraries(dir_.path() / "inst", libraries);
        ASSERT_FALSE(downloaded) << name;
        EXPECT_TRUE(downloaded.error().message.starts_with(
            "Failed to download libraries: Library coordinate '" + name + "'"))
            << downloaded.error().message;
    }
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(stdfs::is_empty(dir_.path()));
}

TEST_F(LibraryServer, ChecksSha1AndSizeWhereTheEntryGivesThem) {
    serve("/g/a/1/a-1.jar", "hello");
    server_.start();
    const std::string sha1 = crypto::sha1_hex("hello");
    std::string upper = sha1;
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const stdfs::path target = dir_.path() / "libraries/g/a/1/a-1.jar";
    struct Case {
        std::string label;
        json::Value extra;
        std::string error;  // empty: success
    };
    for (const Case& c : std::vector<Case>{
             {"matching sha1 in upper case and size", {{"sha1", upper}, {"size", 5}}, ""},
             {"size only", {{"size", 5}}, ""},
             {"wrong sha1",
              {{"sha1", std::string(40, '0')}},
              "SHA-1 " + sha1 + ", expected " + std::string(40, '0')},
             {"wrong size", {{"size", 6}, {"sha1", sha1}}, "size 5 bytes, expected 6"},
             {"sha1 not a text", {{"sha1", 7}}, "\"sha1\""},
             {"negative size", {{"size", -1}}, "\"size\""},
         }) {
        json::Value entry = library("g:a:1", server_.base_url());
        entry.update(c.extra);
        auto downloaded = download_libraries(dir_.path(), json::Value::array({entry}));
        if (c.error.empty()) {
            ASSERT_TRUE(downloaded) << c.label << ": " << downloaded.error().message;
            EXPECT_EQ(read_text(target), "hello");
            continue;
        }
        ASSERT_FALSE(downloaded) << c.label;
        const std::string& message = downloaded.error().message;
        EXPECT_TRUE(message.starts_with("Failed to download libraries: ")) << message;
        EXPECT_NE(message.find(c.error), std::string::npos) << c.label << ": " << message;
        if (c.label.starts_with("wrong")) {
            EXPECT_NE(message.find(target.string()), std::string::npos) << message;
            // The file of the earlier case stays; the refused download leaves nothing behind.
            EXPECT_EQ(read_text(target), "hello") << c.label;
            EXPECT_EQ(tamsel::testing::entry_names(target.parent_path()),
                      std::vector<std::string>{"a-1.jar"});
        }
    }
}

TEST_F(LibraryServer, OneLibraryIsStoredAtItsMavenPath) {
    serve("/maven/g/h/a/1/a-1.jar", "one");
    server_.start();
    auto downloaded = download_libraries(
        dir_.path(), json::Value::array({library("g.h:a:1", server_.base_url() + "/maven/")}));
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_EQ(downloaded->stored,
              std::vector<stdfs::path>{dir_.path() / "libraries/g/h/a/1/a-1.jar"});
    EXPECT_EQ(read_text(downloaded->stored.at(0)), "one");
    EXPECT_FALSE(download_libraries(dir_.path(),
                                    json::Value::array({library("g:..:1", server_.base_url())})));
}

// ---------------------------------------------------------------------------------------
// Manifest lines and the launch jar

TEST(WrapManifestLine, FoldsAtSeventyTwoCharacters) {
    const std::string e_acute = "\xC3\xA9";
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    std::string ascii150 = repeat("0123456789", 15);
    struct Case {
        std::string label;
        std::string line;
        std::string folded;
    };
    for (const Case& c : std::vector<Case>{
             {"empty", "", ""},
             {"71", std::string(71, 'a'), std::string(71, 'a')},
             {"72", std::string(72, 'a'), std::string(72, 'a') + "\r\n "},
             {"150", ascii150,
              ascii150.substr(0, 72) + "\r\n " + ascii150.substr(72, 71) + "\r\n " +
                  ascii150.substr(143)},
             {"72 two-byte characters", repeat(e_acute, 72), repeat(e_acute, 72) + "\r\n "},
             {"four-byte character across the fold",
              std::string(71, 'a') + "\xF0\x9F\x98\x80" + "bc",
              std::string(71, 'a') + "\xF0\x9F\x98\x80" + "\r\n bc"},
         }) {
        EXPECT_EQ(wrap_manifest_line(c.line), c.folded) << c.label;
    }
}

TEST(LaunchManifest, AssemblesTheFourLines) {
    const stdfs::path dir = "/srv/game";
    auto manifest = launch_manifest(
        dir, "a.Main", {dir / "libraries/g/a/1/a-1.jar", dir / "libraries/g/b/2/b-2.jar"}, "1.8.9");
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(*manifest,
              "Manifest-Version: 1.0\r\n"
              "Main-Class: a.Main\r\n"
              "Class-Path: libraries/g/a/1/a-1.jar libraries/g/b/2/b-2.jar\r\n"
              "Minecraft-Version: 1.8.9\r\r\n");

    auto empty = launch_manifest(dir, "a.Main", {}, "b1.7.3");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty,
              "Manifest-Version: 1.0\r\nMain-Class: a.Main\r\nClass-Path: \r\nMinecraft-Version: "
              "b1.7.3\r\r\n");

    // A path that is not UTF-8 is left out; one outside the directory fails.
    auto skipped =
        launch_manifest(dir, "m", {dir / "libraries/\xFF.jar", dir / "libraries/x.jar"}, "1");
    ASSERT_TRUE(skipped);
    EXPECT_NE(skipped->find("Class-Path: libraries/x.jar\r\n"), std::string::npos) << *skipped;
    auto outside = launch_manifest(dir, "m", {"/srv/other/libraries/x.jar"}, "1");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message, "StripPrefixError");
}

TEST(LaunchManifest, LongClassPathFoldsIntoThreePhysicalLines) {
    const stdfs::path dir = "/d";
    // 11 + 3 * 57 + 18 = 200 characters.
    std::vector<stdfs::path> libraries;
    std::string expected = "Class-Path:";
    for (int i = 0; i < 3; ++i) {
        std::string relative =
            "libraries/" + std::string(40, static_cast<char>('a' + i)) + "/x.jar";
        libraries.push_back(dir / relative);
        expected += " " + relative;
    }
    expected += " libraries/end.jar";
    libraries.push_back(dir / "libraries/end.jar");
    ASSERT_EQ(expected.size(), 200u);
    auto manifest = launch_manifest(dir, "m", libraries, "1");
    ASSERT_TRUE(manifest);
    std::string line = wrap_manifest_line(expected) + "\r\n";
    EXPECT_NE(manifest->find(line), std::string::npos);
    EXPECT_EQ(line, expected.substr(0, 72) + "\r\n " + expected.substr(72, 71) + "\r\n " +
                        expected.substr(143) + "\r\n");
}

// Java's own manifest reader is the consumer that matters: it must recover every value,
// including folded ones, non-ASCII ones and the empty class path.
constexpr const char* kReadManifestJava = R"JAVA(
import java.util.jar.*;
public class ReadManifest {
    public static void main(String[] args) throws Exception {
        for (String path : args) {
            try (JarFile jar = new JarFile(path)) {
                Attributes main = jar.getManifest().getMainAttributes();
                for (String key : new String[] {"Main-Class", "Class-Path", "Minecraft-Version"}) {
                    System.out.println(key + "=[" + main.getValue(key) + "]");
                }
                java.util.Enumeration<JarEntry> entries = jar.entries();
                while (entries.hasMoreElements()) {
                    JarEntry entry = entries.nextElement();
                    System.out.println("entry " + entry.getName());
                }
                JarEntry properties = jar.getJarEntry("fabric-server-launch.properties");
                if (properties != null) {
                    byte[] bytes = jar.getInputStream(properties).readAllBytes();
                    System.out.println("properties=[" + new String(bytes, "UTF-8") + "]");
                }
            }
        }
    }
}
)JAVA";

// The game version line ends in a carriage return of its own; wherever the fold falls, Java
// must still read the manifest (52 and 123 characters put that carriage return at a fold).
TEST(WriteLaunchJar, JavaReadsGameVersionIdsAtEveryFoldPosition) {
    TempDir dir;
    write_text(dir.path() / "ReadManifest.java", kReadManifestJava);
    std::vector<std::string> args = {(dir.path() / "ReadManifest.java").string()};
    std::string expected;
    for (std::size_t length : {51u, 52u, 53u, 122u, 123u, 124u}) {
        std::string id(length, 'x');
        stdfs::path sub = dir.path() / std::to_string(length);
        stdfs::create_directory(sub);
        ASSERT_TRUE(write_launch_jar(sub, {LoaderType::Quilt, "m", {}, id, ""}));
        args.push_back((sub / "quilt-server-launch.jar").string());
        expected += "Main-Class=[m]\nClass-Path=[]\nMinecraft-Version=[" + id +
                    "]\nentry META-INF/MANIFEST.MF\nentry META-INF/\n";
    }
    RunResult java = run_program_merged("java", args, {"LC_ALL=C.UTF-8"});
    ASSERT_EQ(java.exit_status, 0) << java.out;
    EXPECT_EQ(java.out, expected);
}

TEST(WriteLaunchJar, JavaReadsTheJarsBackExactly) {
    TempDir dir;
    const stdfs::path d = dir.path();
    std::vector<stdfs::path> libraries;
    std::string class_path;
    for (int i = 0; i < 6; ++i) {
        std::string relative = "libraries/org/example/library-" + std::to_string(i) + "/1.0." +
                               std::to_string(i) + "/library-" + std::to_string(i) + "-1.0.jar";
        libraries.push_back(d / relative);
        class_path += (i ? " " : "") + relative;
    }
    const std::string long_id = "\xC3\xBC" + std::string(80, 'v') + "-\xE2\x82\xAC";

    stdfs::create_directory(d / "fabric");
    stdfs::create_directory(d / "quilt");
    stdfs::create_directory(d / "empty");
    write_text(d / "fabric/fabric-server-launch.jar", "an older, longer launch jar to be replaced");
    ASSERT_TRUE(write_launch_jar(d / "fabric", {LoaderType::Fabric,
                                                "net.example.Launcher",
                                                {},
                                                "1.8.9",
                                                "net.minecraft.server.MinecraftServer"}));
    ASSERT_TRUE(write_launch_jar(
        d / "quilt", {LoaderType::Quilt, "org.example.QuiltLauncher", {}, long_id, ""}));
    // Libraries below another directory: fails with the path error, and leaves a valid jar.
    auto outside = write_launch_jar(d / "empty", {LoaderType::Quilt, "m", libraries, "1", ""});
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message, "StripPrefixError");
    ASSERT_TRUE(write_launch_jar(d, {LoaderType::Fabric, "a.B", libraries, "1.19.2", "c.D"}));

    auto fabric_entries = zip_entries(d / "fabric/fabric-server-launch.jar");
    ASSERT_TRUE(fabric_entries);
    ASSERT_EQ(fabric_entries->size(), 3u);
    std::vector<std::tuple<std::string, int, std::uint32_t>> fabric;
    for (const tamsel::testing::ZipEntry& e : *fabric_entries)
        fabric.emplace_back(e.name, e.method, e.unix_mode);
    EXPECT_EQ(fabric, (std::vector<std::tuple<std::string, int, std::uint32_t>>{
                          {"META-INF/MANIFEST.MF", 8, 0100644},
                          {"META-INF/", 0, 040755},
                          {"fabric-server-launch.properties", 8, 0100644}}));
    auto quilt_entries = zip_entries(d / "quilt/quilt-server-launch.jar");
    ASSERT_TRUE(quilt_entries);
    EXPECT_EQ(quilt_entries->size(), 2u);
    EXPECT_FALSE(stdfs::exists(d / "quilt/fabric-server-launch.jar"));
    EXPECT_EQ(zip::read_entry(d / "fabric-server-launch.jar", "fabric-server-launch.properties")
                  .value_or("?"),
              "launch.mainClass=c.D\n");

    write_text(d / "ReadManifest.java", kReadManifestJava);
    RunResult java = run_program_merged(
        "java",
        {"-Dfile.encoding=UTF-8", "-Dstdout.encoding=UTF-8", (d / "ReadManifest.java").string(),
         (d / "fabric/fabric-server-launch.jar").string(),
         (d / "quilt/quilt-server-launch.jar").string(), (d / "fabric-server-launch.jar").string()},
        {"LC_ALL=C.UTF-8"});
    ASSERT_EQ(java.exit_status, 0) << java.out;
    EXPECT_EQ(java.out,
              "Main-Class=[net.example.Launcher]\n"
              "Class-Path=[]\n"
              "Minecraft-Version=[1.8.9]\n"
              "entry META-INF/MANIFEST.MF\n"
              "entry META-INF/\n"
              "entry fabric-server-launch.properties\n"
              "properties=[launch.mainClass=net.minecraft.server.MinecraftServer\n]\n"
              "Main-Class=[org.example.QuiltLauncher]\n"
              "Class-Path=[]\n"
              "Minecraft-Version=[" +
                  long_id +
                  "]\n"
                  "entry META-INF/MANIFEST.MF\n"
                  "entry META-INF/\n"
                  "Main-Class=[a.B]\n"
                  "Class-Path=[" +
                  class_path +
                  "]\n"
                  "Minecraft-Version=[1.19.2]\n"
                  "entry META-INF/MANIFEST.MF\n"
                  "entry META-INF/\n"
                  "entry fabric-server-launch.properties\n"
                  "properties=[launch.mainClass=c.D\n]\n");
    auto left_behind = zip_entries(d / "empty/quilt-server-launch.jar");
    ASSERT_TRUE(left_behind) << left_behind.error();
    EXPECT_TRUE(left_behind->empty());
}

// ---------------------------------------------------------------------------------------
// Reading manifest attributes

TEST(ReadJarManifestAttribute, LineEndsSectionsAndExactKeys) {
    TempDir dir;
    struct Case {
        std::string label;
        std::string manifest;
        std::string value;  // "!" = not found
    };
    int n = 0;
    for (const Case& c : std::vector<Case>{
             {"CRLF", "Manifest-Version: 1.0\r\nMain-Class: a.B\r\nX: y\r\n", "a.B"},
             {"LF", "Manifest-Version: 1.0\nMain-Class: a.B\nX: y\n", "a.B"},
             {"CR", "Manifest-Version: 1.0\rMain-Class: a.B\rX: y\r", "a.B"},
             {"no final line end", "Main-Class: a.B", "a.B"},
             {"empty value", "Main-Class: \r\n", ""},
             {"first line wins", "Main-Class: a\r\nMain-Class: b\r\n", "a"},
             {"later section", "Manifest-Version: 1.0\r\n\r\nName: x/\r\nMain-Class: c.D\r\n",
              "c.D"},
             {"continuation joined", "Main-Class: aaaa\r\n bbbb\n cc\r\nX: y\r\n", "aaaabbbbcc"},
             {"continuation ends at an empty line", "Main-Class: aaaa\r\r\n bbbb\r\n", "aaaa"},
             {"blank kept after the key", "Main-Class:  a.B\r\n", " a.B"},
             {"other letter case", "main-class: a.B\r\nMAIN-CLASS: a.B\r\n", "!"},
             {"no blank after the colon", "Main-Class:a.B\r\n", "!"},
             {"key inside a value", "X: Main-Class: a.B\r\n", "!"},
             {"longer name", "Main-Class-Path: a.B\r\n", "!"},
             {"empty manifest", "", "!"},
             {"a million line feeds, 1 MiB in all",
              std::string((1 << 20) - 17, '\n') + "Main-Class: a.B\r\n", "a.B"},
         }) {
        auto jar = dir.path() / ("case" + std::to_string(n++) + ".jar");
        write_jar(jar, c.manifest);
        auto value = read_jar_manifest_attribute(jar, "Main-Class");
        if (c.value == "!") {
            ASSERT_FALSE(value) << c.label;
            EXPECT_EQ(value.error().message,
                      "Couldn't find 'Main-Class' attribute in jar manifest!")
                << c.label;
        } else {
            ASSERT_TRUE(value) << c.label << ": " << value.error().message;
            EXPECT_EQ(*value, c.value) << c.label;
        }
    }
}

TEST(ReadJarManifestAttribute, UnreadableJarsFailWithTheirOwnErrors) {
    TempDir dir;
    auto no_manifest = dir.path() / "no_manifest.jar";
    {
        auto writer = zip::Writer::create(no_manifest, true);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->add_file("META-INF/manifest.mf", "Main-Class: a.B\r\n"));
        ASSERT_TRUE(writer->finish());
    }
    auto not_zip = dir.path() / "not_zip.jar";
    write_text(not_zip, "Main-Class: a.B\r\n");
    auto not_utf8 = dir.path() / "not_utf8.jar";
    write_jar(not_utf8, "Main-Class: a.B\r\nX: \xFF\xFE\r\n");
    // One byte past the 1 MiB a manifest may hold, with the attribute where it would be found.
    auto oversized = dir.path() / "oversized.jar";
    write_jar(oversized, "Main-Class: a.B\r\n" + std::string((1 << 20) - 16, '\n'));
    struct Case {
        std::string label;
        stdfs::path jar;
        std::string prefix;
    };
    for (const Case& c : std::vector<Case>{
             {"no manifest entry", no_manifest, "ZIP error: FileNotFound"},
             {"not a zip", not_zip, "ZIP error: InvalidArchive"},
             {"missing file", dir.path() / "missing.jar", "I/O error: kind NotFound"},
             {"manifest not UTF-8", not_utf8, "I/O error: kind InvalidData"},
             {"manifest over 1 MiB", oversized, "I/O error: kind Other, code 27"},
         }) {
        auto value = read_jar_manifest_attribute(c.jar, "Main-Class");
        ASSERT_FALSE(value) << c.label;
        EXPECT_TRUE(value.error().message.starts_with(c.prefix))
            << c.label << ": " << value.error().message;
    }
}

TEST(ReadJarManifestAttribute, MinecraftVersionOfALaunchJarReadsBackWithoutCarriageReturn) {
    TempDir dir;
    // 52 characters put the line's own carriage return at the fold; 53 and more fold the id.
    for (std::string id :
         std::vector<std::string>{"1.8.9", "b1.7.3", "1.19_deep_dark_experimental_snapshot-1",
                                  std::string(51, 'x'), std::string(52, 'y'), std::string(53, 'z'),
                                  std::string(60, 'w'), std::string(200, 'v')}) {
        ASSERT_TRUE(write_launch_jar(dir.path(), {LoaderType::Quilt, "m", {}, id, ""}));
        auto value = read_jar_manifest_attribute(dir.path() / "quilt-server-launch.jar",
                                                 "Minecraft-Version");
        ASSERT_TRUE(value) << value.error().message;
        EXPECT_EQ(*value, id) << id.size();
    }
}

// Jars from other tools use other compression methods. Python writes stored, deflate, bzip2
// and LZMA entries itself; xz (95) and Zstandard (93) entries are framed by hand around
// the lzma module's xz output and the zstd tool's output (or, without that tool, a
// Zstandard frame of raw blocks).
constexpr const char* kMakeJarPython = R"PY(
import bz2, lzma, shutil, struct, subprocess, sys, zipfile, zlib
path, method = sys.argv[1], sys.argv[2]
manifest = b"Manifest-Version: 1.0\r\nCreated-By: test\r\nMain-Class: org.example.Main\r\n"
builtin = {"stored": zipfile.ZIP_STORED, "deflate": zipfile.ZIP_DEFLATED,
           "bzip2": zipfile.ZIP_BZIP2, "lzma": zipfile.ZIP_LZMA}
if method in builtin:
    with zipfile.ZipFile(path, "w", compression=builtin[method]) as z:
        z.writestr("META-INF/", b"")
        z.writestr("META-INF/MANIFEST.MF", manifest)
        z.writestr("org/example/Main.class", b"\xca\xfe\xba\xbe" * 100)
    sys.exit(0)
if method == "xz":
    number, data = 95, lzma.compress(manifest, format=lzma.FORMAT_XZ)
elif method == "zstd":
    number = 93
    if shutil.which("zstd"):
        data = subprocess.run(["zstd", "-q", "-c", "-19"], input=manifest, check=True,
                              capture_output=True).stdout
    else:
        data = (b"\x28\xb5\x2f\xfd\x20" + bytes([len(manifest)]) +
                ((len(manifest) << 3) | 1).to_bytes(3, "little") + manifest)
else:
    sys.exit("unknown method " + method)
name = b"META-INF/MANIFEST.MF"
crc = zlib.crc32(manifest)
local = struct.pack("<IHHHHHIIIHH", 0x04034b50, 63, 0, number, 0, 0x21, crc, len(data),
                    len(manifest), len(name), 0) + name + data
central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 0x033f, 63, 0, number, 0, 0x21, crc,
                      len(data), len(manifest), len(name), 0, 0, 0, 0, 0o100644 << 16, 0) + name
end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 1, 1, len(central), len(local), 0)
open(path, "wb").write(local + central + end)
)PY";

TEST(ReadJarManifestAttribute, ReadsEveryCompressionMethodOfJars) {
    TempDir dir;
    write_text(dir.path() / "make_jar.py", kMakeJarPython);
    for (std::string method : {"stored", "deflate", "bzip2", "lzma", "xz", "zstd"}) {
        auto jar = dir.path() / (method + ".jar");
        RunResult made = run_program_merged(
            "python3", {(dir.path() / "make_jar.py").string(), jar.string(), method});
        ASSERT_EQ(made.exit_status, 0) << method << ": " << made.out;
        auto value = read_jar_manifest_attribute(jar, "Main-Class");
        ASSERT_TRUE(value) << method << ": " << value.error().message;
        EXPECT_EQ(*value, "org.example.Main") << method;
    }
}

}  // namespace
}  // namespace tamsel::actions::server
