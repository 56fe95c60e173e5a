/*
 * Tests the install and start path of a dedicated server: placing and downloading libraries,
 * building and reading the launch jar, keeping the install record, deciding whether an
 * installation is current, and starting Java. Network answers come from a fake transport that logs
 * what was asked, so many checks compare the log with the URLs a run should need. Files go into
 * temporary directories, and a shell script stands in for the server's Java. A transport must
 * outlive the session built on it, and answers are registered before the call under test. The
 * manifest tests also run the real java and python3 programs, which must be on the path.
 */
#include "actions/server/server.h"

#include "actions/server/record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/session.h"
#include "net/transfer_errors.h"
#include "platform/crypto.h"
#include "platform/zip.h"
#include "support/fake_transport.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/zip_inspect.h"

namespace tamsel::actions::server {
namespace {

namespace stdfs = std::filesystem;
using net::meta::LoaderType;
using tamsel::testing::fake_settings;
using tamsel::testing::FakeTransport;
using tamsel::testing::read_text;
using tamsel::testing::run_program_merged;
using tamsel::testing::RunResult;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;
using tamsel::testing::zip_entries;

// Packs one manifest into an otherwise empty jar. The ASSERT macros return only from this helper,
// so after a failure here the calling test goes on and fails again where it opens the jar.
void write_jar(const stdfs::path& path, const std::string& manifest) {
    auto writer = zip::Writer::create(path, false);
    ASSERT_TRUE(writer) << writer.error().message;
    ASSERT_TRUE(writer->add_file("META-INF/MANIFEST.MF", manifest));
    ASSERT_TRUE(writer->finish());
}

// ---------------------------------------------------------------------------------------
// Maven coordinates and library placement

TEST(SplitArtifact, MapsCoordinatesToMavenPaths) {
    // The path is text to be joined later, with slashes on every platform. An empty path stands
    // for a coordinate that has too few parts.
    struct Case {
        std::string coordinate;
        std::string path;
    };
    // Dots become slashes in the group only: "a:b.c:1.0" gives a/b.c/1.0/b.c-1.0.jar. Empty parts
    // pass through at this level: "::" has three of them, so the three slashes, the hyphen and the
    // extension are all that is left, "///-.jar". Refusing such a result is left to
    // plan_library_download.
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

// The libraries directory here does not exist on the disk, so the plan has to come from the text
// of the coordinate and the paths alone.
TEST(PlanLibraryDownload, PathRulesAndUrls) {
    const stdfs::path libraries = "/srv/game/libraries";
    struct Case {
        std::string name;
        std::string url;
        std::string expected_url;  // empty: must fail
        std::string expected_target;
    };
    // "..:a:1" shows why the rules apply to the finished path: the group's dots turn into slashes
    // and the result starts at the root. A single "." is accepted because it climbs nowhere, and
    // it stays in the target as written. The coordinate with the NUL gives its length, 7, because
    // a plain literal would end at the NUL and test "g:a" instead.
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
            // Two colons make three parts, which decides the message. "g:a" has one colon and is
            // reported as malformed. "g::1" has two and is reported as falling outside the
            // directory, as are parts with control characters or separators.
            const bool three_parts = std::count(c.name.begin(), c.name.end(), ':') >= 2;
            EXPECT_EQ(planned.error().message,
                      "Library coordinate '" + c.name + "' " +
                          (three_parts ? "would be stored outside the libraries directory"
                                       : "is not of the form group:artifact:version"));
        } else {
            ASSERT_TRUE(planned) << c.name << ": " << planned.error().message;
            EXPECT_EQ(planned->url, c.expected_url);
            EXPECT_EQ(planned->target, c.expected_target);
            // The coordinate is kept as it was given, further parts included, although
            // "g.h:a:1:sources" and "g.h:a:1" share one target.
            EXPECT_EQ(planned->coordinate, c.name);
        }
    }
}

TEST(IsMainClassLibrary, OnlyFabricsLoaderCoordinateFromTheStart) {
    struct Case {
        LoaderType type;
        std::string coordinate;
        bool loader;
    };
    // The match is a literal prefix that includes the colon after the artifact. That colon keeps
    // "fabric-loader-extra" out and lets an empty version in. "netxfabricmc" fails because the dot
    // is an ordinary character, and a coordinate that merely contains the prefix further on does
    // not count.
    for (const Case& c : std::vector<Case>{
             {LoaderType::Fabric, "net.fabricmc:fabric-loader:0.16.10", true},
             {LoaderType::Fabric, "net.fabricmc:fabric-loader:", true},
             {LoaderType::Fabric, "net.fabricmc:fabric-loader:1:sources", true},
             {LoaderType::Fabric, "net.fabricmc:fabric-loader-extra:1", false},
             {LoaderType::Fabric, "org.example:net.fabricmc:fabric-loader:1", false},
             {LoaderType::Fabric, "net.fabricmc:fabric-loader", false},
             {LoaderType::Fabric, "netxfabricmc:fabric-loader:1", false},
             {LoaderType::Fabric, "org.quiltmc:quilt-loader:0.26.0", false},
             {LoaderType::Fabric, "", false},
             // Quilt's launch jar starts the profile's class: no library gives it.
             {LoaderType::Quilt, "net.fabricmc:fabric-loader:0.16.10", false},
             {LoaderType::Quilt, "org.quiltmc:quilt-loader:0.26.0", false},
             {LoaderType::Quilt, ":", false},
             {LoaderType::Quilt, "", false},
         }) {
        EXPECT_EQ(net::meta::is_main_class_library(c.type, c.coordinate), c.loader)
            << net::meta::traits(c.type).word << " " << c.coordinate;
    }
}

// ---------------------------------------------------------------------------------------
// The library fan-out over the fake transport

// Names of the temporary download files anywhere below `directory`.
std::vector<std::string> part_files(const stdfs::path& directory) {
    std::vector<std::string> found;
    // recursive_directory_iterator throws for a missing directory. A download that failed before
    // it created anything therefore counts as having no temporary files.
    if (!stdfs::exists(directory))
        return found;
    for (const auto& entry : stdfs::recursive_directory_iterator(directory)) {
        if (entry.path().filename().string().ends_with(".part"))
            found.push_back(entry.path().string());
    }
    return found;
}

// Gives each test its own empty directory, transport and session, so neither the request log nor
// stored files carry over between tests. Within one test both accumulate, which several tests use
// on purpose.
class Libraries : public ::testing::Test {
  protected:
    // Only the two members that an entry must have. Tests that need "sha1" or "size" add them to
    // the result.
    json::Value library(const std::string& name, const std::string& url) {
        return json::Value{{"name", name}, {"url", url}};
    }
    // The temporary directory itself is the installation directory, so jars appear below its
    // "libraries" subdirectory.
    Result<DownloadedLibraries> download(const json::Value& libraries,
                                         LoaderType type = LoaderType::Fabric) {
        return download_libraries(session_, type, dir_.path(), libraries);
    }

    TempDir dir_;
    FakeTransport transport_;
    net::Session session_{fake_settings(), transport_};  // ends before its transport
};

TEST_F(Libraries, StoresEveryLibraryAndFindsTheLastLoaderCoordinate) {
    transport_.serve("https://r.test/maven/g/h/a/1/a-1.jar", "jar a");
    transport_.serve("https://r.test/maven/net/fabricmc/fabric-loader/0.1/fabric-loader-0.1.jar",
                     "loader 0.1");
    transport_.serve("https://r.test/maven/net/fabricmc/fabric-loader/0.2/fabric-loader-0.2.jar",
                     "loader 0.2");
    // The two loader entries are at the first and third place. Both qualify as giving the main
    // class, and the later one, 0.2, must win. The other two entries differ in the URL's final
    // slash and in a fourth part, yet they mean the same address and the same file.
    json::Value libraries = json::Value::array({
        library("net.fabricmc:fabric-loader:0.1", "https://r.test/maven/"),
        library("g.h:a:1:sources", "https://r.test/maven"),
        library("net.fabricmc:fabric-loader:0.2", "https://r.test/maven"),
        library("g.h:a:1", "https://r.test/maven/"),  // twice: stored twice, listed twice
    });
    auto downloaded = download(libraries);
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_EQ(downloaded->loader_coordinate, "net.fabricmc:fabric-loader:0.2");
    std::vector<stdfs::path> stored = downloaded->stored;
    // Sorted so that this test checks only which paths are listed, duplicates included. Their
    // order has a test of its own, ListKeepsTheOrderOfTheArray.
    std::sort(stored.begin(), stored.end());
    const stdfs::path lib = dir_.path() / "libraries";
    EXPECT_EQ(stored, (std::vector<stdfs::path>{
                          lib / "g/h/a/1/a-1.jar", lib / "g/h/a/1/a-1.jar",
                          lib / "net/fabricmc/fabric-loader/0.1/fabric-loader-0.1.jar",
                          lib / "net/fabricmc/fabric-loader/0.2/fabric-loader-0.2.jar"}));
    EXPECT_EQ(read_text(lib / "g/h/a/1/a-1.jar"), "jar a");
    EXPECT_EQ(read_text(lib / "net/fabricmc/fabric-loader/0.2/fabric-loader-0.2.jar"),
              "loader 0.2");
    // Jars are asked for as stored: their digests are those of the uncompressed file.
    for (const FakeTransport::Request& request : transport_.requests())
        EXPECT_FALSE(request.compressed) << request.url;

    // For Quilt the same array names no library that gives the main class.
    auto quilt = download(libraries, LoaderType::Quilt);
    ASSERT_TRUE(quilt) << quilt.error().message;
    EXPECT_FALSE(quilt->loader_coordinate);
}

TEST_F(Libraries, EmptyArrayStartsNothing) {
    ::testing::internal::CaptureStderr();
    // The success line is logged for an empty array too, so the capture has to surround the whole
    // call. An empty array is a success with nothing stored, not an error.
    auto downloaded = download(json::Value::array());
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_TRUE(downloaded->stored.empty());
    EXPECT_FALSE(downloaded->loader_coordinate);
    EXPECT_TRUE(transport_.urls().empty());
    EXPECT_NE(log.find("Downloaded 0 libraries!"), std::string::npos) << log;
}

// "first" is answered only after "second" has been stored, so the list must put second first.
// The first library finishes last; the list keeps the order of the array, so the launch
// jar's class path does not depend on network timing.
TEST_F(Libraries, ListKeepsTheOrderOfTheArray) {
    const std::string first_url = "https://r.test/g/first/1/first-1.jar";
    const stdfs::path second_target = dir_.path() / "libraries/g/second/1/second-1.jar";
    transport_.serve(first_url, "first");
    transport_.serve("https://r.test/g/second/1/second-1.jar", "second");
    // The hold is set before the download begins. Set later, the first library could be answered
    // at once and the reversed finishing order would not happen.
    transport_.hold(first_url);
    std::thread releaser([&] {
        // Waits for the second jar to be at its final path, for about a minute at the least. After
        // that the first is released all the same, so a download that does not run in parallel
        // fails the test's time but does not hang it.
        for (int i = 0; i < 60000 && !stdfs::exists(second_target); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        transport_.release(first_url);
    });
    auto downloaded = download(json::Value::array(
        {library("g:first:1", "https://r.test"), library("g:second:1", "https://r.test")}));
    // Joined before the first ASSERT, which may return from the test. Destroying a thread that is
    // still joinable ends the whole process.
    releaser.join();
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_EQ(
        downloaded->stored,
        (std::vector<stdfs::path>{dir_.path() / "libraries/g/first/1/first-1.jar", second_target}));
    EXPECT_EQ(read_text(downloaded->stored.at(0)), "first");
}

// One library never gets its answer; another fails. The failure must be reported and the
// held transfer cancelled: the downloads end without it ever being released.
TEST_F(Libraries, FirstFailureCancelsRunningTransfers) {
    const std::string stalled = "https://r.test/g/stalled/1/stalled-1.jar";
    const std::string broken = "https://r.test/g/broken/1/broken-1.jar";
    transport_.serve(stalled, "stalled");
    transport_.serve("https://r.test/g/fine/1/fine-1.jar", "fine");
    transport_.answer_status(broken, 404);
    transport_.hold(stalled);
    // Should cancellation not work, the release after a minute lets the test end and fail.
    std::mutex mutex;
    // The watchdog sleeps on this condition rather than for a fixed minute, so a passing test ends
    // as soon as the download returns.
    std::condition_variable changed;
    bool done = false, released = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        // With a predicate, wait_for returns the predicate's value when time runs out. False
        // therefore means that a minute passed with the download still going, and the stalled
        // transfer is let go so that the call can return.
        if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
            released = true;
            transport_.release(stalled);
        }
    });

    // The three entries play different parts: one never ends, one succeeds and one fails. No check
    // is made on whether fine-1.jar was stored, because that depends on how far it got before the
    // failure.
    auto downloaded = download(json::Value::array({library("g:stalled:1", "https://r.test"),
                                                   library("g:fine:1", "https://r.test"),
                                                   library("g:broken:1", "https://r.test")}));
    {
        // The flag changes under the mutex the watchdog waits with. Without the lock, the change
        // and the notification could fall between its test of the flag and its going to sleep, and
        // it would then wait the full minute.
        std::lock_guard lock(mutex);
        done = true;
    }
    changed.notify_all();
    // Once the watchdog has been joined, "released" can be read without the lock. Joining here
    // also keeps a failed ASSERT further down from leaving the test with a running thread.
    watchdog.join();

    EXPECT_FALSE(released) << "the held transfer was not cancelled";
    // The call must not return while a transfer is still going: that transfer could touch a target
    // or a temporary file after the caller has dealt with the failure.
    EXPECT_EQ(transport_.going(), 0u);
    auto urls = transport_.urls();
    // Confirms that the stalled transfer really had been asked for. If it had never begun, the
    // other checks would pass without any cancellation having taken place.
    EXPECT_NE(std::find(urls.begin(), urls.end(), stalled), urls.end());
    ASSERT_FALSE(downloaded);
    EXPECT_TRUE(downloaded.error().message.starts_with("Failed to download libraries: HTTP error"))
        << downloaded.error().message;
    EXPECT_NE(downloaded.error().message.find("broken-1.jar"), std::string::npos);
    EXPECT_NE(downloaded.error().message.find("404"), std::string::npos);
    EXPECT_FALSE(stdfs::exists(dir_.path() / "libraries/g/broken/1/broken-1.jar"));
    EXPECT_FALSE(stdfs::exists(dir_.path() / "libraries/g/stalled/1/stalled-1.jar"));
    // Covers the cancelled transfer as well as the failed one: neither may leave its temporary
    // file.
    EXPECT_EQ(part_files(dir_.path()), std::vector<std::string>{});
}

TEST_F(Libraries, BrokenConnectionFailsWithThePrefix) {
    const std::string url = "https://r.test/g/cut/1/cut-1.jar";
    // The error is built with the same function the network layer offers for it, so the expected
    // text covers its kind, URL and cause, with the library prefix in front.
    transport_.fail(url, net::transfer_error("recv", url, "Connection reset by peer"));
    auto downloaded = download(json::Value::array({library("g:cut:1", "https://r.test")}));
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().message,
              "Failed to download libraries: HTTP error: kind recv, url " + url +
                  ": Connection reset by peer");
    EXPECT_FALSE(stdfs::exists(dir_.path() / "libraries/g/cut/1/cut-1.jar"));
    EXPECT_EQ(part_files(dir_.path()), std::vector<std::string>{});
}

TEST_F(Libraries, EntriesWithoutNameOrUrl) {
    json::Value good = library("g:a:1", "https://r.test");
    struct Case {
        std::string label;
        json::Value libraries;
        std::string message;
    };
    // A member of the wrong type is treated like a missing one: the number 5 as a name and null as
    // a URL give the same messages as leaving them out. In the last case the first entry cannot be
    // placed, but the missing URL of the second is what gets reported.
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
        auto downloaded = download(c.libraries);
        ASSERT_FALSE(downloaded) << c.label;
        // These messages are compared whole and carry no "Failed to download libraries" prefix,
        // unlike the errors for coordinates that cannot be placed.
        EXPECT_EQ(downloaded.error().message, c.message) << c.label;
    }
    // One check after all the cases. Several of them begin with a good entry, which would show up
    // here if transfers started while the array was still being read.
    EXPECT_EQ(transport_.urls(), std::vector<std::string>{});
}

TEST_F(Libraries, UnplaceableCoordinatesFailBeforeAnyTransfer) {
    transport_.serve("https://r.test/g/fine/1/fine-1.jar", "fine");
    for (std::string name : {":a:1", "g:..:1", "..:a:1", "g:a", "g::1", "g:a/b:1", "g:a:1/2",
                             "g:..\\..\\..\\..\\x\\evil:1"}) {
        // The good library comes first, so a download that planned and started entries one by one
        // would already have asked for it when the bad one is reached.
        json::Value libraries = json::Value::array(
            {library("g:fine:1", "https://r.test"), library(name, "https://r.test")});
        // "inst" does not exist yet. The emptiness check at the end of the test therefore shows
        // that a refused array does not even create the installation directory.
        auto downloaded =
            download_libraries(session_, LoaderType::Fabric, dir_.path() / "inst", libraries);
        ASSERT_FALSE(downloaded) << name;
        EXPECT_TRUE(downloaded.error().message.starts_with(
            "Failed to download libraries: Library coordinate '" + name + "'"))
            << downloaded.error().message;
    }
    EXPECT_EQ(transport_.urls(), std::vector<std::string>{});
    EXPECT_TRUE(stdfs::is_empty(dir_.path()));
}

TEST_F(Libraries, ChecksSha1AndSizeWhereTheEntryGivesThem) {
    const std::string url = "https://r.test/g/a/1/a-1.jar";
    transport_.serve(url, "hello");
    const std::string sha1 = crypto::sha1_hex("hello");
    std::string upper = sha1;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const stdfs::path target = dir_.path() / "libraries/g/a/1/a-1.jar";
    // Builds an array of one library with the case's members merged into it. Each case uses the
    // same coordinate, so they all aim at one target file.
    auto entry = [&](const json::Value& extra) {
        json::Value value = library("g:a:1", "https://r.test");
        value.update(extra);
        return json::Value::array({value});
    };
    struct Case {
        std::string label;
        json::Value extra;
        std::string error;  // empty: success
    };
    // The order matters: the first case stores the "hello" that later cases expect to find
    // untouched. "hello" has 5 bytes, so a size of 6 is refused even beside the right digest. A
    // digest that is no text and a negative size are errors too, and are not passed over as if
    // absent.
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
        auto downloaded = download(entry(c.extra));
        if (c.error.empty()) {
            ASSERT_TRUE(downloaded) << c.label << ": " << downloaded.error().message;
            EXPECT_EQ(read_text(target), "hello");
            continue;
        }
        ASSERT_FALSE(downloaded) << c.label;
        const std::string& message = downloaded.error().message;
        EXPECT_TRUE(message.starts_with("Failed to download libraries: ")) << message;
        EXPECT_NE(message.find(c.error), std::string::npos) << c.label << ": " << message;
        // Only the cases labelled "wrong" get as far as comparing bytes, so only their message
        // names the target file. The two with malformed members are judged by the member's name
        // alone.
        if (c.label.starts_with("wrong")) {
            EXPECT_NE(message.find(target.string()), std::string::npos) << message;
            // The file of the earlier case stays; the refused download leaves nothing behind.
            EXPECT_EQ(read_text(target), "hello") << c.label;
            // Looks at the whole directory rather than for one known name, so a leftover under any
            // other name would be noticed as well.
            EXPECT_EQ(tamsel::testing::entry_names(target.parent_path()),
                      std::vector<std::string>{"a-1.jar"});
        }
    }
    // The entry's size bounds the body; a file that already matches the entry's digest is
    // kept, not downloaded again.
    const std::size_t before = transport_.urls().size();
    // With digest and size both matching the file on the disk, the call succeeds without a
    // request, so the count of URLs stays as it was.
    ASSERT_TRUE(download(entry({{"sha1", sha1}, {"size", 5}})));
    EXPECT_EQ(transport_.urls().size(), before);
    // The front of the log is the very first case, whose entry gave size 5. That number went along
    // with the request as the most the body may hold.
    EXPECT_EQ(transport_.requests().front().body_limit, std::optional<std::uint64_t>(5));
}

TEST_F(Libraries, OneLibraryIsStoredAtItsMavenPath) {
    transport_.serve("https://r.test/maven/g/h/a/1/a-1.jar", "one");
    auto downloaded = download(json::Value::array({library("g.h:a:1", "https://r.test/maven/")}));
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_EQ(downloaded->stored,
              std::vector<stdfs::path>{dir_.path() / "libraries/g/h/a/1/a-1.jar"});
    EXPECT_EQ(read_text(downloaded->stored.at(0)), "one");
    EXPECT_EQ(transport_.urls(), std::vector<std::string>{"https://r.test/maven/g/h/a/1/a-1.jar"});
    // A group of "g" and an artifact of ".." give a path with a component that climbs, so the call
    // fails. The result converts to false, which is all that is checked here.
    EXPECT_FALSE(download(json::Value::array({library("g:..:1", "https://r.test")})));
}

// ---------------------------------------------------------------------------------------
// A whole server installation over the fake transport

// A Fabric server of a version with separate client and server mappings (its profile is
// looked up under "<id>-server"), in the shapes the services send.
class ServerSite {
  public:
    static constexpr const char* kDetails = "https://manifest.test/mc-versions/version/1.2.5.json";
    static constexpr const char* kProfile =
        "https://meta.test/v3/versions/fabric-loader/1.2.5-server/0.16.10/server/json";
    // The details document is the only one that gives this address. A request for it therefore
    // shows that the details were read and the server jar was wanted.
    static constexpr const char* kServerJar = "https://piston.test/v1/objects/d8321edc/server.jar";
    // The game's launch description: the base document and the one manifest the details name.
    static constexpr const char* kBase =
        "https://manifest.test/mc-versions/version/manifest/1.2.5.json";
    static constexpr const char* kManifest =
        "https://manifest.test/mc-versions/manifest/1.2.5.json";
    static constexpr const char* kLoaderMain =
        "net.fabricmc.loader.impl.launch.server.FabricServerLauncher";
    static constexpr const char* kProfileMain = "net.fabricmc.loader.impl.launch.knot.KnotServer";

    // One library as the installation should place and fetch it. The expected file, class path and
    // record entry are all derived from these members, so a change here alters what is served and
    // what is expected together.
    struct Library {
        std::string path;  // below the libraries directory
        std::string url;
        std::string body;
        bool digest;  // whether the profile gives its sha1 and size
    };

    // The loader library has to be a real jar, because the launch jar's Main-Class is taken from
    // its manifest. It is built in the scratch directory and read back as bytes to serve; the
    // other bodies are plain text, as nothing opens them.
    explicit ServerSite(const stdfs::path& scratch) {
        write_jar(scratch / "loader.jar",
                  std::string("Manifest-Version: 1.0\r\nMain-Class: ") + kLoaderMain + "\r\n");
        const std::string loader_jar = read_text(scratch / "loader.jar");
        // The upstream intermediary is pointed at the project's repository, without a digest.
        libraries_ = {
            {"net/tamselmc/varnel-intermediary/1.2.5-server/varnel-intermediary-1.2.5-server.jar",
             "https://maven.test/releases/net/tamselmc/varnel-intermediary/1.2.5-server/"
             "varnel-intermediary-1.2.5-server.jar",
             "mappings", false},
            {"net/fabricmc/fabric-loader/0.16.10/fabric-loader-0.16.10.jar",
             "https://fabric.test/maven/net/fabricmc/fabric-loader/0.16.10/"
             "fabric-loader-0.16.10.jar",
             loader_jar, true},
            {"org/ow2/asm/asm/9.7.1/asm-9.7.1.jar",
             "https://fabric.test/maven/org/ow2/asm/asm/9.7.1/asm-9.7.1.jar", "asm", true},
            {"org/ow2/asm/asm-util/9.7.1/asm-util-9.7.1.jar",
             "https://fabric.test/maven/org/ow2/asm/asm-util/9.7.1/asm-util-9.7.1.jar", "asm-util",
             false},
        };
    }

    // "details" leads to the document that starts the chain of requests. The URL here is the
    // address of the base document, which the installation asks for when it works out the Java
    // version.
    static net::manifest::MinecraftVersion version() {
        net::manifest::MinecraftVersion version;
        version.id = "1.2.5";
        version.type = "release";
        version.url = "https://manifest.test/mc-versions/version/manifest/1.2.5.json";
        version.details = kDetails;
        return version;
    }
    // The version appears in the profile's address, so asking for 0.16.9 instead leads to an
    // address this site does not answer.
    static net::meta::LoaderVersion loader() {
        net::meta::LoaderVersion loader;
        loader.version = "0.16.10";
        loader.stable = true;
        loader.maven = "net.fabricmc:fabric-loader:0.16.10";
        return loader;
    }
    const std::vector<Library>& libraries() const { return libraries_; }

    // Registers each document and file of the site with a transport. Digest and size in the
    // details are worked out from the given server jar, so any body passed in is consistent with
    // them.
    void serve(FakeTransport& transport, const std::string& server_jar) const {
        json::Value details = {
            {"client", true},
            {"downloads",
             {{"client",
               {{"sha1", crypto::sha1_hex("client")},
                {"size", 6},
                {"url", "https://piston.test/v1/objects/c0ffee/client.jar"}}},
              {"server",
               {{"sha1", crypto::sha1_hex(server_jar)},
                {"size", server_jar.size()},
                {"url", kServerJar}}}}},
            {"id", "1.2.5"},
            {"libraries", json::Value::array({"net.sf.jopt-simple:jopt-simple:4.5"})},
            {"manifests",
             json::Value::array({{{"type", "release"}, {"url", kManifest}, {"downloadsId", 1}}})},
            {"normalizedVersion", "1.2.5"},
            {"releaseTime", "2012-03-29T22:00:00+00:00"},
            {"server", true},
            {"sharedMappings", false},
            {"type", "release"},
        };
        // The profile names the upstream intermediary at the upstream repository, while the first
        // element of libraries_ holds the rewritten path and address. The site registers nothing
        // at the upstream address, so the installation succeeds only when it makes that
        // replacement.
        json::Value entries =
            json::Value::array({{{"name", "net.fabricmc:intermediary:1.2.5-server"},
                                 {"url", "https://fabric.test/maven/"}}});
        for (const char* name : {"net.fabricmc:fabric-loader:0.16.10", "org.ow2.asm:asm:9.7.1",
                                 "org.ow2.asm:asm-util:9.7.1"}) {
            // The array already holds the intermediary, so its size is the index of the matching
            // library: 1 for the loader, then 2 and 3. The names in this loop must stay in the
            // order of libraries_.
            const Library& library = libraries_.at(entries.size());
            json::Value entry = {{"name", name}, {"url", "https://fabric.test/maven/"}};
            // Some entries go without digest and size, so one installation covers both the checked
            // and the unchecked way of storing a library.
            if (library.digest) {
                entry["sha1"] = crypto::sha1_hex(library.body);
                entry["size"] = library.body.size();
            }
            entries.push_back(entry);
        }
        json::Value profile = {
            {"id", "fabric-loader-0.16.10-1.2.5-server"},
            {"inheritsFrom", "1.2.5-vanilla"},
            {"type", "release"},
            {"mainClass", kProfileMain},
            {"arguments", {{"game", json::Value::array()}, {"jvm", json::Value::array()}}},
            {"libraries", entries},
            {"launcherMainClass", "net.fabricmc.loader.impl.launch.server.FabricServerLauncher"},
        };
        transport.serve(kDetails, details.dump(2));
        transport.serve(kProfile, profile.dump(2));
        transport.serve(kBase, R"({"id": "1.2.5", "type": "release"})");
        // Names Java 8, which the test of the installation expects in the record.
        transport.serve(kManifest,
                        R"({"javaVersion": {"component": "jre-legacy", "majorVersion": 8}})");
        for (const Library& library : libraries_)
            transport.serve(library.url, library.body);
        transport.serve(kServerJar, server_jar);
    }

    // The Class-Path the launch jar must give: the profile's order.
    std::string class_path() const {
        // Relative to the installation directory and separated by single blanks, as a manifest's
        // Class-Path takes them. A different order would change which jar Java searches first.
        std::string text;
        for (const Library& library : libraries_)
            text += (text.empty() ? "libraries/" : " libraries/") + library.path;
        return text;
    }

  private:
    std::vector<Library> libraries_;
};

std::size_t count_of(const std::vector<std::string>& urls, const std::string& url) {
    // std::count gives a signed number, while the tests compare with unsigned literals.
    return static_cast<std::size_t>(std::count(urls.begin(), urls.end(), url));
}

TEST(InstallPath, WalksTheWholeServerInstallation) {
    TempDir scratch;
    const ServerSite site(scratch.path());
    // Runs the same installation twice, each into a fresh directory, so the run without the server
    // jar cannot pick one up from the run before.
    for (bool download_minecraft : {true, false}) {
        SCOPED_TRACE(download_minecraft ? "with the server jar" : "without the server jar");
        TempDir dir;
        const stdfs::path server = dir.path() / "server";
        // Stale working directories of both loaders go.
        stdfs::create_directories(server / ".fabric/remappedJars");
        stdfs::create_directories(server / ".quilt");
        FakeTransport transport;
        site.serve(transport, "the server jar");
        {
            // The session has a scope of its own and has ended before the transport's log is read,
            // so no request can still be added.
            net::Session session(fake_settings(), transport);
            Status installed = install_path(session, ServerSite::version(), LoaderType::Fabric,
                                            ServerSite::loader(), server, download_minecraft);
            ASSERT_TRUE(installed) << installed.error().message;
        }

        // Every URL once: the details serve the profile lookup, the server jar and the launch
        // description, which tells the Java version.
        std::vector<std::string> expected = {ServerSite::kDetails, ServerSite::kProfile,
                                             ServerSite::kBase, ServerSite::kManifest};
        for (const auto& library : site.libraries())
            expected.push_back(library.url);
        if (download_minecraft)
            expected.push_back(ServerSite::kServerJar);
        std::vector<std::string> urls = transport.urls();
        for (const std::string& url : expected)
            EXPECT_EQ(count_of(urls, url), 1u) << url;
        // Each expected URL was found once, so an equal total means that nothing else was asked
        // for. That is four documents, four libraries and perhaps the server jar: nine requests,
        // or eight without it.
        EXPECT_EQ(urls.size(), expected.size()) << ::testing::PrintToString(urls);
        // Documents ask for compression; jars come as stored, within the size they announce.
        for (const FakeTransport::Request& request : transport.requests()) {
            const bool document =
                request.url == ServerSite::kDetails || request.url == ServerSite::kProfile ||
                request.url == ServerSite::kBase || request.url == ServerSite::kManifest;
            EXPECT_EQ(request.compressed, document) << request.url;
            if (request.url == ServerSite::kServerJar) {
                // "the server jar" is 14 bytes long, and the details announce that size. It
                // becomes the limit for the body.
                EXPECT_EQ(request.body_limit, std::optional<std::uint64_t>(14));
            }
        }

        // Read back from where each library should lie, which also shows the intermediary stored
        // under its replaced name and not the one in the profile.
        for (const auto& library : site.libraries())
            EXPECT_EQ(read_text(server / "libraries" / library.path), library.body) << library.path;
        const stdfs::path launch_jar = server / "fabric-server-launch.jar";
        // The loader jar's Main-Class starts the server; the profile's class goes to the
        // launcher through the properties entry.
        EXPECT_EQ(read_jar_manifest_attribute(launch_jar, "Main-Class").value_or("?"),
                  ServerSite::kLoaderMain);
        EXPECT_EQ(read_jar_manifest_attribute(launch_jar, "Class-Path").value_or("?"),
                  site.class_path());
        EXPECT_EQ(read_jar_manifest_attribute(launch_jar, "Minecraft-Version").value_or("?"),
                  "1.2.5");
        EXPECT_EQ(zip::read_entry(launch_jar, "fabric-server-launch.properties").value_or("?"),
                  std::string("launch.mainClass=") + ServerSite::kProfileMain + "\n");
        if (download_minecraft) {
            EXPECT_EQ(read_text(server / "server.jar"), "the server jar");
        } else {
            EXPECT_FALSE(stdfs::exists(server / "server.jar"));
        }
        // The install was for Fabric, yet Quilt's work directory goes as well. A directory used
        // with the other loader before is thus cleared too.
        EXPECT_FALSE(stdfs::exists(server / ".fabric"));
        EXPECT_FALSE(stdfs::exists(server / ".quilt"));
        EXPECT_EQ(part_files(server), std::vector<std::string>{});

        // The record names what was installed, file by file as it is on disk.
        InstallRecord expected_record;
        expected_record.game_version = "1.2.5";
        expected_record.loader_type = LoaderType::Fabric;
        expected_record.loader_version = "0.16.10";
        expected_record.intermediary_version = "1.2.5-server";
        expected_record.java_major_version = 8;
        // Takes size and digest from the file on the disk and not from the served text, so the
        // launch jar, whose bytes the test does not know in advance, can be checked in the same
        // way.
        auto recorded = [&](const std::string& relative) {
            std::string bytes = read_text(server / relative);
            return RecordedFile{relative, bytes.size(), crypto::sha1_hex(bytes)};
        };
        // The order is part of the comparison: first the launch jar, then server.jar when it was
        // downloaded, then the libraries as the profile lists them.
        expected_record.files.push_back(recorded("fabric-server-launch.jar"));
        if (download_minecraft)
            expected_record.files.push_back(recorded("server.jar"));
        for (const auto& library : site.libraries())
            expected_record.files.push_back(recorded("libraries/" + library.path));
        auto record = read_install_record(server);
        ASSERT_TRUE(record);
        EXPECT_EQ(*record, expected_record);
        EXPECT_TRUE(check_recorded_files(server, *record, true).empty());
    }
}

// Each run is a session of its own, as on the command line. A java stand-in records its
// arguments in the server directory.
TEST(InstallAndRun, InstallsOnlyWhenTheInstallationIsNotCurrent) {
    TempDir scratch;
    const ServerSite site(scratch.path());
    const stdfs::path java = scratch.path() / "java";
    // Appends one line per argument. The relative name lands in the server directory only because
    // Java is started there, and appending lets the test count the starts over several runs.
    write_text(java, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> java-arguments.txt\n");
    stdfs::permissions(java, stdfs::perms::owner_all);
    TempDir dir;
    const stdfs::path server = dir.path() / "server";

    // A new transport for each run, so the returned list holds that run's requests alone. It is
    // returned by value because the transport ends with the call.
    auto run = [&](const net::meta::LoaderVersion& loader, bool verify) {
        FakeTransport transport;
        site.serve(transport, "the server jar");
        net::Session session(fake_settings(), transport);
        // Only the Java path and its arguments are given, so the check keeps its default, Off. The
        // script could not answer a question about its Java version.
        Status ran = install_and_run(session, ServerSite::version(), LoaderType::Fabric, loader,
                                     server, {java, {"-Xmx1G"}}, verify);
        // EXPECT and not ASSERT, because ASSERT needs a function that returns nothing and this
        // lambda returns the URLs.
        EXPECT_TRUE(ran) << ran.error().message;
        return transport.urls();
    };
    const net::meta::LoaderVersion loader = ServerSite::loader();

    // The server directory does not exist yet, so this run has to install before it can start.
    std::vector<std::string> first = run(loader, false);
    EXPECT_EQ(count_of(first, ServerSite::kProfile), 1u);
    EXPECT_EQ(count_of(first, ServerSite::kServerJar), 1u);
    EXPECT_EQ(read_text(server / "server.jar"), "the server jar");
    // The launch jar is passed to Java by its canonical path. The temporary directory may be
    // reached through a symbolic link, and the uncanonical path would then not match.
    const std::string launch =
        stdfs::canonical(server / "fabric-server-launch.jar").string() + "\n";
    const std::string started = "-Xmx1G\n-jar\n" + launch + "nogui\n";
    EXPECT_EQ(read_text(server / "java-arguments.txt"), started);

    struct Case {
        std::string label;
        std::function<void()> change;  // to the installation before the run
        bool verify;
        bool reinstalls;
    };
    // The cases share one installation and run in this order, each starting from what the last one
    // left. "another jar" has 11 bytes instead of 14 and is noticed by size. "THE server jar" has
    // 14, so it passes unverified and is still in place when the next case, which changes nothing
    // itself, checks the digests.
    const std::vector<Case> cases = {
        // Current by its record: nothing is asked of the network.
        {"current", [] {}, false, false},
        {"server.jar of another size", [&] { write_text(server / "server.jar", "another jar"); },
         false, true},
        // The same size with other bytes shows only when the digests are checked.
        {"server.jar of the same size, other bytes",
         [&] { write_text(server / "server.jar", "THE server jar"); }, false, false},
        {"the same, verified", [] {}, true, true},
        {"a library missing",
         [&] { stdfs::remove(server / "libraries" / site.libraries().back().path); }, false, true},
    };
    std::string expected_arguments = started;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.change();
        std::vector<std::string> urls = run(loader, c.verify);
        // One more start is added for every case, reinstalled or not. A run that installed without
        // starting, or started twice, would no longer match.
        expected_arguments += started;
        if (c.reinstalls) {
            // The details are fetched once in the run, by the check and the installation.
            EXPECT_EQ(count_of(urls, ServerSite::kDetails), 1u);
            EXPECT_EQ(count_of(urls, ServerSite::kProfile), 1u);
            // Whatever the reason for reinstalling, server.jar must hold the served bytes
            // afterwards. In the case of the missing library it was intact from the start.
            EXPECT_EQ(read_text(server / "server.jar"), "the server jar");
        } else {
            // The whole list is compared, so not even the details document may be asked for when
            // the record is enough.
            EXPECT_EQ(urls, std::vector<std::string>{});
        }
        EXPECT_EQ(read_text(server / "java-arguments.txt"), expected_arguments);
    }

    // Another loader version than the recorded one is installed first.
    net::meta::LoaderVersion other = loader;
    // Only "version" changes. The record on the disk still says 0.16.10, which no longer matches
    // the request.
    other.version = "0.16.9";
    FakeTransport transport;
    site.serve(transport, "the server jar");
    net::Session session(fake_settings(), transport);
    Status ran = install_and_run(session, ServerSite::version(), LoaderType::Fabric, other, server,
                                 {java, {}}, false);
    // The site has no profile for it: the installation was attempted.
    ASSERT_FALSE(ran);
    EXPECT_NE(ran.error().message.find("0.16.9"), std::string::npos) << ran.error().message;

    // Without a record (an installation made before them) the launch jar and server.jar are
    // checked against the details, as before.
    stdfs::remove(install_record_path(server));
    // Removing the record sends the check down the older path, which needs the details document to
    // judge server.jar. That this single request is enough also shows that the failed attempt for
    // 0.16.9 left the launch jar and server.jar in a usable state.
    std::vector<std::string> unrecorded = run(loader, false);
    EXPECT_EQ(unrecorded, std::vector<std::string>{ServerSite::kDetails});
}

// A server started from its record alone: only when the record names what is asked for and
// every recorded file is in place; nothing is installed or fetched either way.
TEST(RunInstalled, StartsOnlyAMatchingCompleteInstallation) {
    TempDir scratch;
    const ServerSite site(scratch.path());
    const stdfs::path java = scratch.path() / "java";
    write_text(java, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> java-arguments.txt\n");
    stdfs::permissions(java, stdfs::perms::owner_all);
    TempDir dir;
    const stdfs::path server = dir.path() / "server";
    {
        // Installs once for all the cases. Session and transport end with this block, so the
        // starts that follow have no network to turn to.
        FakeTransport transport;
        site.serve(transport, "the server jar");
        net::Session session(fake_settings(), transport);
        ASSERT_TRUE(install_path(session, ServerSite::version(), LoaderType::Fabric,
                                 ServerSite::loader(), server, true));
    }
    struct Case {
        std::string label;
        InstalledServerRequest request;
        bool starts;
    };
    // A loader type or version left empty is not compared, so the game version alone is enough for
    // a match. The three refused cases each differ from the record in exactly one member. The
    // second case also turns on verification, which an untouched installation must pass.
    const std::vector<Case> cases = {
        {"game version only", {"1.2.5", std::nullopt, std::nullopt, false}, true},
        {"the installed loader", {"1.2.5", LoaderType::Fabric, "0.16.10", true}, true},
        {"another game version", {"1.2.6", std::nullopt, std::nullopt, false}, false},
        {"another loader type", {"1.2.5", LoaderType::Quilt, std::nullopt, false}, false},
        {"another loader version", {"1.2.5", std::nullopt, "0.16.9", false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        stdfs::remove(server / "java-arguments.txt");
        auto started = run_installed(server, c.request, {java, {}});
        // A request that does not match is an ordinary answer of false, not an error. The result
        // must therefore hold a value in every case, and only then is that value looked at.
        ASSERT_TRUE(started) << started.error().message;
        EXPECT_EQ(*started, c.starts);
        EXPECT_EQ(stdfs::exists(server / "java-arguments.txt"), c.starts);
    }
    // A recorded file of another size, and with verification one of other bytes, is no
    // complete installation.
    write_text(server / "server.jar", "THE server jar");
    // The replaced file still has its recorded 14 bytes, so the check by size alone lets the
    // server start. The same request with verification is turned down on the digest.
    EXPECT_EQ(run_installed(server, {"1.2.5", std::nullopt, std::nullopt, false}, {java, {}}),
              true);
    EXPECT_EQ(run_installed(server, {"1.2.5", std::nullopt, std::nullopt, true}, {java, {}}),
              false);
    // 5 bytes instead of 14, which is noticed without reading any digest.
    write_text(server / "server.jar", "short");
    EXPECT_EQ(run_installed(server, {"1.2.5", std::nullopt, std::nullopt, false}, {java, {}}),
              false);
}

// ---------------------------------------------------------------------------------------
// Manifest lines and the launch jar

TEST(WrapManifestLine, FoldsAtSeventyTwoCharacters) {
    // One character in two bytes, to tell counting characters from counting bytes: 72 of them are
    // 144 bytes and must still fill just one line.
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
    // The fold comes directly after the 72nd character, even when nothing follows, which leaves a
    // continuation line of a single blank. That blank counts towards the next line, so later lines
    // take 71 new characters: 150 splits into 72, 71 and 7. In the last case 71 letters and one
    // four-byte character make 72, and the fold falls behind the character and not inside it.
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
    // Library paths are written relative to the installation directory, so the installation can be
    // moved as a whole. The version line has an extra carriage return before its line end, and the
    // expected text pins that down byte for byte.
    EXPECT_EQ(*manifest,
              "Manifest-Version: 1.0\r\n"
              "Main-Class: a.Main\r\n"
              "Class-Path: libraries/g/a/1/a-1.jar libraries/g/b/2/b-2.jar\r\n"
              "Minecraft-Version: 1.8.9\r\r\n");

    // Without libraries the Class-Path line is still written, with an empty value.
    auto empty = launch_manifest(dir, "a.Main", {}, "b1.7.3");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty,
              "Manifest-Version: 1.0\r\nMain-Class: a.Main\r\nClass-Path: \r\nMinecraft-Version: "
              "b1.7.3\r\r\n");

    // A path that is not UTF-8 is left out; one outside the directory fails.
    auto skipped =
        launch_manifest(dir, "m", {dir / "libraries/\xFF.jar", dir / "libraries/x.jar"}, "1");
    // The path that cannot be written as UTF-8 disappears without an error and without leaving a
    // second blank, so the remaining library directly follows the key.
    ASSERT_TRUE(skipped);
    EXPECT_NE(skipped->find("Class-Path: libraries/x.jar\r\n"), std::string::npos) << *skipped;
    // A library elsewhere has no path relative to the installation directory, so the whole
    // manifest is refused and not just this entry.
    auto outside = launch_manifest(dir, "m", {"/srv/other/libraries/x.jar"}, "1");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message,
              "Path error: /srv/other/libraries/x.jar is not inside /srv/game");
}

TEST(LaunchManifest, LongClassPathFoldsIntoThreePhysicalLines) {
    const stdfs::path dir = "/d";
    // 11 + 3 * 57 + 18 = 200 characters.
    std::vector<stdfs::path> libraries;
    std::string expected = "Class-Path:";
    for (int i = 0; i < 3; ++i) {
        // 10 characters of "libraries/", 40 letters and 6 of "/x.jar" are 56, and 57 with the
        // blank in front. The directory letter changes from a to c, so a swapped order would be
        // noticed.
        std::string relative =
            "libraries/" + std::string(40, static_cast<char>('a' + i)) + "/x.jar";
        libraries.push_back(dir / relative);
        expected += " " + relative;
    }
    expected += " libraries/end.jar";
    libraries.push_back(dir / "libraries/end.jar");
    // The split expected further down depends on this length, so it is made certain before
    // anything else is compared.
    ASSERT_EQ(expected.size(), 200u);
    auto manifest = launch_manifest(dir, "m", libraries, "1");
    ASSERT_TRUE(manifest);
    std::string line = wrap_manifest_line(expected) + "\r\n";
    EXPECT_NE(manifest->find(line), std::string::npos);
    // The line looked for above was made with the function under test, so it is checked here
    // against a split done by hand: 72 and 71 characters, with the last 57 on the third line.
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
    // Java is given the source file and compiles and runs it in one step; the remaining arguments
    // are the jars to read.
    std::vector<std::string> args = {(dir.path() / "ReadManifest.java").string()};
    std::string expected;
    // "Minecraft-Version: " takes 19 characters. With 52 more, the carriage return is the 72nd and
    // ends the first line; with 123 more it is the 143rd, which is 72 + 71, and ends the second.
    // The neighbouring lengths put it one place before and one place after each fold.
    for (std::size_t length : {51u, 52u, 53u, 122u, 123u, 124u}) {
        std::string id(length, 'x');
        stdfs::path sub = dir.path() / std::to_string(length);
        stdfs::create_directory(sub);
        ASSERT_TRUE(write_launch_jar(sub, {LoaderType::Quilt, "m", {}, id, ""}));
        args.push_back((sub / "quilt-server-launch.jar").string());
        // The entries are listed in the order they were written: the manifest first, then its
        // directory. There is no properties entry, since these are Quilt jars.
        expected += "Main-Class=[m]\nClass-Path=[]\nMinecraft-Version=[" + id +
                    "]\nentry META-INF/MANIFEST.MF\nentry META-INF/\n";
    }
    // One Java process reads all six jars, so the expected text is their output joined in the
    // order of the arguments.
    RunResult java = run_program_merged("java", args, {"LC_ALL=C.UTF-8"});
    ASSERT_EQ(java.exit_status, 0) << java.out;
    EXPECT_EQ(java.out, expected);
}

TEST(WriteLaunchJar, JavaReadsTheJarsBackExactly) {
    TempDir dir;
    const stdfs::path d = dir.path();
    // These jars are never created. write_launch_jar works with the paths alone, so it is enough
    // that they lie below the right directory.
    std::vector<stdfs::path> libraries;
    std::string class_path;
    for (int i = 0; i < 6; ++i) {
        // Each path has 55 characters. Six of them with five blanks and the 12 characters of
        // "Class-Path: " make 347, so this attribute is spread over five lines: 72, three times
        // 71, and 62.
        std::string relative = "libraries/org/example/library-" + std::to_string(i) + "/1.0." +
                               std::to_string(i) + "/library-" + std::to_string(i) + "-1.0.jar";
        libraries.push_back(d / relative);
        class_path += (i ? " " : "") + relative;
    }
    // 83 characters in 86 bytes, with a two-byte character at the start and a three-byte one at
    // the end. The line is long enough to fold once, inside the run of letters.
    const std::string long_id = "\xC3\xBC" + std::string(80, 'v') + "-\xE2\x82\xAC";

    stdfs::create_directory(d / "fabric");
    stdfs::create_directory(d / "quilt");
    stdfs::create_directory(d / "empty");
    // A file already under the jar's name must not get in the way or leave any of its bytes in the
    // result. Java reads this jar back further down.
    write_text(d / "fabric/fabric-server-launch.jar", "an older, longer launch jar to be replaced");
    ASSERT_TRUE(write_launch_jar(d / "fabric", {LoaderType::Fabric,
                                                "net.example.Launcher",
                                                {},
                                                "1.8.9",
                                                "net.minecraft.server.MinecraftServer"}));
    ASSERT_TRUE(write_launch_jar(
        d / "quilt", {LoaderType::Quilt, "org.example.QuiltLauncher", {}, long_id, ""}));
    // Libraries below another directory: fails with the path error, and leaves no jar.
    auto outside = write_launch_jar(d / "empty", {LoaderType::Quilt, "m", libraries, "1", ""});
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message, "Path error: " + libraries.front().string() +
                                           " is not inside " + (d / "empty").string());
    // The same libraries now fit, because the jar goes into the directory that holds them.
    ASSERT_TRUE(write_launch_jar(d, {LoaderType::Fabric, "a.B", libraries, "1.19.2", "c.D"}));

    auto fabric_entries = zip_entries(d / "fabric/fabric-server-launch.jar");
    ASSERT_TRUE(fabric_entries);
    ASSERT_EQ(fabric_entries->size(), 3u);
    std::vector<std::tuple<std::string, int, std::uint32_t>> fabric;
    for (const tamsel::testing::ZipEntry& e : *fabric_entries)
        fabric.emplace_back(e.name, e.method, e.unix_mode);
    // Method 8 is deflate and 0 is stored. The modes are octal and include the file type: a
    // regular file with 644 and a directory with 755. The directory entry has no content to
    // compress.
    EXPECT_EQ(fabric, (std::vector<std::tuple<std::string, int, std::uint32_t>>{
                          {"META-INF/MANIFEST.MF", 8, 0100644},
                          {"META-INF/", 0, 040755},
                          {"fabric-server-launch.properties", 8, 0100644}}));
    auto quilt_entries = zip_entries(d / "quilt/quilt-server-launch.jar");
    ASSERT_TRUE(quilt_entries);
    // The properties entry is missing for Quilt, whose jar names the class to start directly in
    // its manifest.
    EXPECT_EQ(quilt_entries->size(), 2u);
    EXPECT_FALSE(stdfs::exists(d / "quilt/fabric-server-launch.jar"));
    EXPECT_EQ(zip::read_entry(d / "fabric-server-launch.jar", "fabric-server-launch.properties")
                  .value_or("?"),
              "launch.mainClass=c.D\n");

    write_text(d / "ReadManifest.java", kReadManifestJava);
    // The encoding settings make Java print the non-ASCII version as UTF-8 whatever the machine's
    // default is. Without them the comparison could fail although the jar was read correctly.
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
    // A refused jar leaves nothing behind, not even an empty archive.
    EXPECT_FALSE(stdfs::exists(d / "empty/quilt-server-launch.jar"));
}

// ---------------------------------------------------------------------------------------
// Reading manifest attributes

TEST(ReadJarManifestAttribute, LineEndsSectionsAndExactKeys) {
    TempDir dir;
    struct Case {
        std::string label;
        // The manifest's exact bytes, line ends included. Attribute lines and sections are judged
        // on this text.
        std::string manifest;
        std::string value;  // "!" = not found
    };
    int n = 0;
    // A single blank after the colon belongs to the separator, and any further one belongs to the
    // value. In "aaaa\r\r\n bbbb" the lone carriage return ends the line and the next pair makes
    // an empty one, so the text behind it is no continuation; this is how a launch jar's version
    // reads back without its extra carriage return. The last case has 17 bytes of attribute, line
    // end included, behind 1048559 line feeds, exactly 1 MiB together.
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
        // An empty value is a valid find, so a missing attribute needs a mark of its own and is
        // expected as an error.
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
        // The lower-case name is deliberate. Entry names are matched exactly, so this archive
        // counts as having no manifest even though the attribute is in it.
        ASSERT_TRUE(writer->add_file("META-INF/manifest.mf", "Main-Class: a.B\r\n"));
        ASSERT_TRUE(writer->finish());
    }
    auto not_zip = dir.path() / "not_zip.jar";
    write_text(not_zip, "Main-Class: a.B\r\n");
    auto not_utf8 = dir.path() / "not_utf8.jar";
    // The broken bytes are in a different attribute, behind the one asked for. The read fails all
    // the same, so the whole text has to be valid and not just the wanted line.
    write_jar(not_utf8, "Main-Class: a.B\r\nX: \xFF\xFE\r\n");
    // One byte past the 1 MiB a manifest may hold, with the attribute where it would be found.
    auto oversized = dir.path() / "oversized.jar";
    // 17 bytes of attribute and 1048560 line feeds are 1048577, one more than the limit. The
    // attribute comes first, so a reader that cut the text off would still find it and the test
    // would fail.
    write_jar(oversized, "Main-Class: a.B\r\n" + std::string((1 << 20) - 16, '\n'));
    struct Case {
        std::string label;
        stdfs::path jar;
        std::string prefix;
    };
    // Only the start of each message is compared, which tells the kinds of failure apart and
    // leaves out the details that follow.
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
        // Every round writes to the same file name, so each jar replaces the one before it and a
        // stale version would be read back as the wrong id.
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
    // Each name is passed to the script, which picks the compression from it and exits with an
    // error for one it does not know.
    for (std::string method : {"stored", "deflate", "bzip2", "lzma", "xz", "zstd"}) {
        auto jar = dir.path() / (method + ".jar");
        RunResult made = run_program_merged(
            "python3", {(dir.path() / "make_jar.py").string(), jar.string(), method});
        // Checked before the jar is read, so a missing python3 or a failure in the script is
        // reported with its own output and not as an unreadable jar.
        ASSERT_EQ(made.exit_status, 0) << method << ": " << made.out;
        auto value = read_jar_manifest_attribute(jar, "Main-Class");
        ASSERT_TRUE(value) << method << ": " << value.error().message;
        // The manifest puts two other attributes in front of this one, so the value is right only
        // if the entry was unpacked correctly past its beginning.
        EXPECT_EQ(*value, "org.example.Main") << method;
    }
}

}  // namespace
}  // namespace tamsel::actions::server

namespace tamsel::actions::server {
namespace {

TEST(AcceptEula, WritesEulaTrueKeepingTheOtherLines) {
    // The fixed part of the comment line, up to the time. One case also puts it into the file
    // beforehand, to stand for an earlier acceptance.
    const std::string comment = "# eula=true written by tamsel-installer --accept-eula at ";
    struct Case {
        std::string label;
        std::optional<std::string> before;  // none: no eula.txt yet
        std::string after;                  // below our comment
    };
    // The game's own "#" lines stay, since only a first line with our wording is replaced.
    // "a=1\nb=2" gets its missing line feed before the new line is added, or the result would read
    // "b=2eula=true". In the last case the first "eula=" line keeps its place as eula=true and the
    // second is dropped, so one setting remains.
    for (const Case& c : std::vector<Case>{
             {"no file", std::nullopt, "eula=true\n"},
             {"the game's own file",
              "#By changing the setting below to TRUE you accept the EULA.\n#Tue Jan 02\n"
              "eula=false\n",
              "#By changing the setting below to TRUE you accept the EULA.\n#Tue Jan 02\n"
              "eula=true\n"},
             {"other lines, no eula line, no final line feed", "a=1\nb=2", "a=1\nb=2\neula=true\n"},
             {"accepted before, twice named",
              comment + "2026-01-01T00:00:00Z\neula=true\nx=1\neula=false\n", "eula=true\nx=1\n"},
         }) {
        TempDir dir;
        if (c.before)
            write_text(dir.path() / "eula.txt", *c.before);
        ASSERT_TRUE(accept_eula(dir.path())) << c.label;
        std::string text = read_text(dir.path() / "eula.txt");
        // The time differs from run to run, so the fixed beginning is compared here, the time by
        // its length of 20 characters, and the rest of the file as exact text.
        ASSERT_TRUE(text.starts_with(comment)) << c.label << "\n" << text;
        auto first_line_end = text.find('\n');
        // The time, to the second, in UTC.
        EXPECT_EQ(text.substr(comment.size(), first_line_end - comment.size()).size(),
                  std::string("2027-01-02T13:49:05Z").size())
            << c.label << "\n"
            << text;
        // Everything below the first line is compared, so an older comment that had been kept
        // would show up here.
        EXPECT_EQ(text.substr(first_line_end + 1), c.after) << c.label;
    }
}

TEST(StartServer, TheCommandLineIsShownAsItIsPassed) {
    struct Case {
        std::vector<std::string> arguments;
        std::string shown;
    };
    for (const Case& c : std::vector<Case>{
             {{"-Xmx2G", "-jar", "/srv/a.jar", "nogui"}, "java -Xmx2G -jar /srv/a.jar nogui"},
             {{"-Dname=a b", "", "-jar"}, "java \"-Dname=a b\" \"\" -jar"},
             {{"-Dq=\"x y\"", "-Dback=a\\ b"}, "java \"-Dq=\\\"x y\\\"\" \"-Dback=a\\\\ b\""},
             {{"-Dline=a\nb"}, "java -Dline=a\\x0ab"},
         })
        EXPECT_EQ(shown_command_line("java", c.arguments), c.shown) << c.shown;
    // The program's own path follows the same quoting rule as the arguments, and no blank trails
    // when there are none.
    EXPECT_EQ(shown_command_line("/opt/my java/bin/java", {}), "\"/opt/my java/bin/java\"");
}

// What Java the game needs stays in the record, 8 where the launch description names none;
// older records wrote nothing then.
TEST(InstallRecordJava, TheNeedIsRecordedAndReadsAsEightWhenAbsent) {
    TempDir dir;
    // The loader type keeps its default and the list of files stays empty. Writing and reading a
    // record does not need an installation beside it.
    InstallRecord record;
    record.game_version = "1.20.4";
    record.loader_version = "0.16.10";
    record.java_major_version = 17;
    ASSERT_TRUE(write_install_record(dir.path(), record));
    auto read = read_install_record(dir.path());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->java_major_version, 17);

    record.java_major_version = 8;
    ASSERT_TRUE(write_install_record(dir.path(), record));
    // The default is written out as well. Reading the record back could not show that, because a
    // missing member also reads as 8.
    EXPECT_NE(read_text(install_record_path(dir.path())).find("\"javaMajorVersion\": 8"),
              std::string::npos);

    // The member is missing, a text, zero, or too large for 32 bits. None of these makes the
    // record unreadable; each falls back to 8, so an installation with such a record can still be
    // started from it.
    for (std::string java : {"", R"("javaMajorVersion": "17", )", R"("javaMajorVersion": 0, )",
                             R"("javaMajorVersion": 99999999999, )"}) {
        // Written by hand, because write_install_record would not produce these forms. Each
        // variant brings its own comma, so the text stays valid JSON with the member or without
        // it.
        write_text(install_record_path(dir.path()),
                   R"({"schema": 1, "gameVersion": "1.16.5", )" + java +
                       R"("loader": {"type": "fabric", "version": "0.16.10"}, "files": []})");
        auto old = read_install_record(dir.path());
        ASSERT_TRUE(old) << java;
        EXPECT_EQ(old->java_major_version, 8) << java;
    }
}

}  // namespace
}  // namespace tamsel::actions::server
