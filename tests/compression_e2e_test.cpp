// Documents over gzip: the installer asks for it on JSON documents only, gets the same results as
// from an uncompressed mirror, and stops a body that expands past the document cap.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/files.h"
#include "support/gzip.h"
#include "support/processes.h"
#include "support/zip_inspect.h"

namespace tamsel::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tamsel::testing::gunzip;
using tamsel::testing::read_text;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;

// Used for direct requests and for matching log lines, so it must be the whole path from the root,
// without the base URL.
constexpr const char* kManifestPath = "/mc-versions/version_manifest.json";
constexpr const char* kProfilePath = "/meta/v3/versions/fabric-loader/1.8.9/0.16.10/server/json";
constexpr const char* kLoaderJarPath =
    "/fabric-maven/net/fabricmc/fabric-loader/0.16.10/fabric-loader-0.16.10.jar";
// The number is 64 * 1024 * 1024, so the cap is 64 MiB. The bomb test searches stderr for this
// exact text right after the URL, so a change of the installer's wording has to be made here too.
constexpr const char* kDocumentCap = "response body exceeds 67108864 bytes";

// Looks for the coding's name in any letter case and does not read weights: "br, GZIP;q=0.5"
// counts as asking, while "*" or an empty header does not.
bool asks_gzip(const std::string& accept_encoding) {
    std::string lower = accept_encoding;
    // tolower is only defined for values of unsigned char and EOF, so a byte above 127 in a signed
    // char has to be cast first.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("gzip") != std::string::npos;
}

// One line of the mirror's request log, split at its first tab by logged_requests().
struct LoggedRequest {
    std::string path;
    std::string accept_encoding;
};

// The mirror's compression controls and its request log with Accept-Encoding, which the harness
// does not wrap.
class CompressionE2E : public SharedMirrorTest {
  protected:
    // The mirror outlives the single test, so each test sets its starting state itself: the base
    // class clears the faults, then gzip goes on. The log is emptied last, so that the requests of
    // earlier tests are not counted.
    void SetUp() override {
        SharedMirrorTest::SetUp();
        set_gzip(true);
        mirror().reset_requests();
    }
    // A test may end with gzip off, as the mirror's own test does, or stop early at a failed
    // assertion. Turning it on again here keeps that from reaching the next user of the shared
    // mirror.
    void TearDown() override {
        set_gzip(true);
        SharedMirrorTest::TearDown();
    }

    // A client that sees the bytes on the wire: no Accept-Encoding unless given, nothing decoded.
    static httplib::Client raw_client() {
        std::string url = mirror().base_url();
        if (auto host = url.find("://localhost:"); host != std::string::npos)
            url.replace(host + 3, 9, "127.0.0.1");
        httplib::Client client(url);
        // With decoding on, the library would hand over the expanded document, and neither the
        // comparison with Content-Length nor the call of gunzip() would work on the body.
        client.set_decompress(false);
        client.set_read_timeout(std::chrono::seconds(60));
        return client;
    }
    // ASSERT macros need a function that returns void, and they leave only this function. A
    // refused control request therefore fails the test, but the caller still runs on to its next
    // statement.
    static void control(const std::string& target) {
        auto response = raw_client().Post(target, "", "application/octet-stream");
        ASSERT_TRUE(response) << target << ": " << httplib::to_string(response.error());
        ASSERT_EQ(response->status, 200) << target << ": " << response->body;
    }
    static void set_gzip(bool on) {
        control(std::string("/__control/gzip?on=") + (on ? "1" : "0"));
    }
    // The path goes into the query unencoded, so it must not contain characters that mean
    // something there, such as & or %.
    static void set_gzip_bomb(const std::string& path) {
        control("/__control/gzip-bomb?path=" + path);
    }
    static std::vector<LoggedRequest> logged_requests() {
        auto response = raw_client().Get("/__control/requests?with=accept-encoding");
        // This function returns a value, so it cannot use ASSERT. The failure is recorded here,
        // and the check below returns an empty list before a missing response is dereferenced.
        EXPECT_TRUE(response && response->status == 200);
        std::vector<LoggedRequest> requests;
        if (!response)
            return requests;
        for (const std::string& line : lines_of(response->body)) {
            // A line without a tab fails the expectation but does not throw: npos + 1 wraps around
            // to 0, so both fields then hold the whole line.
            auto tab = line.find('\t');
            EXPECT_NE(tab, std::string::npos) << line;
            requests.push_back({line.substr(0, tab), line.substr(tab + 1)});
        }
        return requests;
    }

    std::vector<std::string> env() const { return mirror().env(); }
    // Built on the base URL as the installer receives it through env(), with its host name
    // unchanged, because the result is compared with URLs in the installer's error output.
    std::string url(const std::string& path) const { return mirror().base_url() + path; }

    TempDir temp_;
};

// The mirror's side: gzip for JSON when asked, the same document once decoded, and jars, error
// texts and the uncompressed setting left as they are.
TEST_F(CompressionE2E, MirrorCompressesJsonDocumentsOnlyWhenAsked) {
    struct Case {
        const char* path;
        const char* accept_encoding;  // nullptr: no header
        bool gzip;                    // Content-Encoding: gzip expected
        bool vary;                    // Vary: Accept-Encoding expected
    };
    // A weight of 0 refuses a coding, so "gzip;q=0, br" must get the plain document; coding names
    // ignore case, and "*" accepts any coding. Vary is expected on a JSON document even when it is
    // sent plain, since another Accept-Encoding would have changed the answer. The jar and the
    // error text carry neither header.
    const std::vector<Case> cases = {
        {kManifestPath, "gzip", true, true},
        {kManifestPath, nullptr, false, true},
        {kManifestPath, "gzip;q=0, br", false, true},
        {kProfilePath, "br, GZIP;q=0.5", true, true},
        {"/meta/v3/versions/fabric-loader", "*", true, true},
        {kLoaderJarPath, "gzip", false, false},
        {"/no/such/document.json", "gzip", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " with " +
                     (c.accept_encoding ? c.accept_encoding : "no Accept-Encoding"));
        httplib::Headers headers;
        if (c.accept_encoding)
            headers.emplace("Accept-Encoding", c.accept_encoding);
        auto response = raw_client().Get(c.path, headers);
        ASSERT_TRUE(response);
        // The library returns an empty string for a header that is absent, so comparing with ""
        // demands that the header was not sent.
        EXPECT_EQ(response->get_header_value("Content-Encoding"), c.gzip ? "gzip" : "");
        EXPECT_EQ(response->get_header_value("Vary"), c.vary ? "Accept-Encoding" : "");
        // The length must be that of the bytes sent, which for a gzip answer is the compressed
        // size and not the size of the document.
        EXPECT_EQ(response->get_header_value("Content-Length"),
                  std::to_string(response->body.size()));
        // The row for the missing document ends here: fetch() throws on any status other than 200,
        // so there is no reference to compare with.
        if (response->status == 200) {
            const std::string expected = mirror().fetch(c.path);
            EXPECT_EQ(c.gzip ? gunzip(response->body) : response->body, expected);
            // The smaller size shows that the body was really compressed and not merely wrapped in
            // the gzip format.
            if (c.gzip) {
                EXPECT_LT(response->body.size(), expected.size());
            }
        }
    }

    // With the setting off the answer no longer depends on the request header, so Vary must go
    // away together with Content-Encoding.
    set_gzip(false);
    auto plain = raw_client().Get(kManifestPath, {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->get_header_value("Content-Encoding"), "");
    EXPECT_EQ(plain->get_header_value("Vary"), "");
    EXPECT_EQ(plain->body, mirror().fetch(kManifestPath));
}

// What a command leaves behind: its stdout and every file it wrote, with the times that differ
// from run to run taken out: the profiles' dates, and the entry times of the launch jar (and
// so its digest in the install record).
struct Outcome {
    int exit_status = -1;
    std::string out;
    std::map<std::string, std::string> files;
};

// Starts from snapshot() and rewrites only the entries that hold times. Each step is skipped when
// its file is absent, so the same function serves client installs, server installs and commands
// that write nothing.
std::map<std::string, std::string> files_without_times(const fs::path& dir) {
    auto files = snapshot(dir);
    if (auto profiles = files.find("launcher_profiles.json"); profiles != files.end()) {
        Json document = Json::parse(profiles->second);
        for (auto& [name, profile] : document.at("profiles").items()) {
            // Erasing a key that an object lacks does nothing, so profiles without these dates
            // pass through unchanged.
            profile.erase("created");
            profile.erase("lastUsed");
        }
        // Both runs are written again with the same indentation, so differences in white space do
        // not show. The ordered JSON type keeps the members in file order, so a changed order
        // still does.
        profiles->second = document.dump(2);
    }
    for (auto& [name, content] : files) {
        // The jar's bytes include the entry times, so they are replaced by one line per entry with
        // its name and CRC-32. A changed, added, missing or reordered entry still shows; an
        // unreadable jar gives its error text instead.
        if (name.ends_with("-server-launch.jar")) {
            auto entries = tamsel::testing::zip_entries(dir / name);
            std::string listing;
            for (const auto& entry : entries.value_or(std::vector<tamsel::testing::ZipEntry>{}))
                listing += entry.name + " " + std::to_string(entry.crc32) + "\n";
            content = entries ? listing : entries.error();
        }
    }
    if (auto record = files.find(".tamsel-installer/install.json"); record != files.end()) {
        Json document = Json::parse(record->second);
        // Only the launch jar's digest is dropped. Its path stays in the record, and the digests
        // of the other files are still compared.
        for (auto& file : document.at("files")) {
            if (file.at("path").get<std::string>().ends_with("-server-launch.jar"))
                file.erase("sha1");
        }
        record->second = document.dump(2);
    }
    return files;
}

// Runs each command twice, first against the compressing mirror and then against the plain one,
// each time in a directory of its own, and compares the two outcomes.
TEST_F(CompressionE2E, CommandsGiveTheSameOutputAndFilesWithAndWithoutGzip) {
    struct Case {
        const char* label;
        std::vector<std::string> args;  // "{dir}" stands for the directory installed into
        bool launcher = false;          // the directory starts with an empty profile list
    };
    const std::vector<Case> cases = {
        {"game versions", {"game-versions"}},
        {"every game version", {"game-versions", "--show-snapshots", "--show-historical"}},
        {"loader versions", {"loader-versions"}},
        {"fabric client", {"client", "-m", "1.19.2", "-d", "{dir}"}, true},
        {"quilt client", {"client", "-m", "1.8.9", "--loader-type", "quilt", "-d", "{dir}"}, true},
        {"server", {"server", "-m", "1.12.2", "-d", "{dir}", "--download-minecraft"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto run = [&](bool gzip) {
            set_gzip(gzip);
            const fs::path dir =
                temp_.path() / (std::string(c.label) + (gzip ? " gzip" : " plain"));
            // The listing commands get a directory too. It stays empty, and so does their file
            // map.
            fs::create_directories(dir);
            if (c.launcher)
                write_text(dir / "launcher_profiles.json", R"({"profiles":{}})");
            // A copy, because the same case is run again with the other directory in place of
            // "{dir}".
            std::vector<std::string> args = c.args;
            for (std::string& arg : args) {
                if (arg == "{dir}")
                    arg = dir.string();
            }
            RunResult result = run_installer(args, env());
            EXPECT_EQ(result.exit_status, 0) << (gzip ? "gzip: " : "plain: ") << result.err;
            return Outcome{result.exit_status, result.out, files_without_times(dir)};
        };
        const Outcome compressed = run(true);
        const Outcome plain = run(false);
        // Two runs that both produced nothing would compare equal and prove nothing.
        EXPECT_FALSE(compressed.out.empty() && compressed.files.empty()) << "no output at all";
        // The two directories have different names, so stdout or an installed file that mentioned
        // its directory would also fail these comparisons.
        EXPECT_EQ(compressed.out, plain.out);
        EXPECT_EQ(compressed.files, plain.files);
        if (c.launcher) {
            // snapshot() lists directories as entries of their own, so the directory's name is a
            // key here.
            EXPECT_TRUE(compressed.files.contains("versions")) << "nothing installed";
        }
    }
}

// Every request of a client and a server install, by kind: documents ask for gzip, jars do not
// (they are compressed already, and their digests are of the bytes as served).
TEST_F(CompressionE2E, DocumentsAskForGzipAndJarsDoNot) {
    const fs::path launcher = temp_.path() / "launcher";
    fs::create_directories(launcher);
    write_text(launcher / "launcher_profiles.json", R"({"profiles":{}})");
    RunResult client = run_installer({"client", "-m", "1.19.2", "-d", launcher.string()}, env());
    ASSERT_EQ(client.exit_status, 0) << client.err;
    // The log is read after both installs, so one table of kinds covers the requests of the two
    // together.
    RunResult server = run_installer(
        {"server", "-m", "1.8.9", "-d", (temp_.path() / "server").string(), "--download-minecraft"},
        env());
    ASSERT_EQ(server.exit_status, 0) << server.err;

    struct Kind {
        const char* label;
        std::function<bool(const std::string&)> matches;
        bool gzip;
        int seen = 0;
    };
    // The prefix is captured by value because the returned function outlives this call's
    // parameter.
    auto starts = [](std::string prefix) {
        return [prefix](const std::string& path) { return path.starts_with(prefix); };
    };
    // The order matters: "/mc-versions/version/manifest/x" also starts with
    // "/mc-versions/version/", and a loader profile also starts with the prefix of the metadata
    // lists. With the broad kind first, the narrow one would never be counted and the last loop
    // would fail.
    std::vector<Kind> kinds = {
        {"version manifest", [](const std::string& p) { return p == kManifestPath; }, true},
        {"launch document", starts("/mc-versions/version/manifest/"), true},
        {"version details", starts("/mc-versions/version/"), true},
        {"launch manifest", starts("/mc-versions/manifest/"), true},
        {"loader profile",
         [](const std::string& p) {
             return p.starts_with("/meta/v3/versions/") &&
                    (p.ends_with("/profile/json") || p.ends_with("/server/json"));
         },
         true},
        {"loader metadata list", starts("/meta/v3/versions/"), true},
        {"game jar", starts("/downloads/"), false},
        {"library jar", [](const std::string& p) { return p.ends_with(".jar"); }, false},
    };
    for (const LoggedRequest& request : logged_requests()) {
        // The first kind that matches: the list goes from narrow to broad.
        auto kind = std::find_if(kinds.begin(), kinds.end(),
                                 [&](const Kind& k) { return k.matches(request.path); });
        // A path that fits no kind is a failure, so a new sort of request has to be entered in the
        // table with its expected encoding.
        if (kind == kinds.end()) {
            ADD_FAILURE() << "unexpected request " << request.path;
            continue;
        }
        ++kind->seen;
        EXPECT_EQ(asks_gzip(request.accept_encoding), kind->gzip)
            << kind->label << " " << request.path << " asked with Accept-Encoding \""
            << request.accept_encoding << "\"";
    }
    // A kind that was never requested would leave its encoding rule unchecked while the test
    // passed.
    for (const Kind& kind : kinds)
        EXPECT_GT(kind.seen, 0) << "no " << kind.label << " requested";
}

// A small body that expands past the document cap fails the command with the cap's error for that
// URL, whichever document it is, and installs nothing.
TEST_F(CompressionE2E, GzipBombStopsAtTheDocumentCap) {
    struct Case {
        const char* label;
        std::string path;
        std::vector<std::string> args;
    };
    const fs::path launcher = temp_.path() / "launcher";
    const std::vector<Case> cases = {
        {"manifest", kManifestPath, {"game-versions"}},
        {"loader list", "/meta/v3/versions/fabric-loader", {"loader-versions"}},
        {"details",
         "/mc-versions/version/1.19.2.json",
         {"client", "-m", "1.19.2", "-d", launcher.string()}},
        {"loader profile",
         "/meta/v3/versions/fabric-loader/1.19.2/0.16.10/profile/json",
         {"client", "-m", "1.19.2", "--loader-version", "0.16.10", "-d", launcher.string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share one launcher directory, so it is rebuilt each time; leftovers of one
        // case would otherwise show up in the snapshot of the next.
        fs::remove_all(launcher);
        fs::create_directories(launcher);
        write_text(launcher / "launcher_profiles.json", R"({"profiles":{}})");
        set_gzip_bomb(c.path);
        RunResult run = run_installer(c.args, env());
        mirror().clear_faults();
        EXPECT_NE(run.exit_status, 0);
        // The text must name the URL of this case, so a failure on some other document does not
        // pass for the expected one.
        EXPECT_NE(run.err.find(std::string(kFailurePrefix) + "HTTP error: kind body, url " +
                               url(c.path) + ": " + kDocumentCap),
                  std::string::npos)
            << run.err;
        // The snapshot includes directories, so even an empty "versions" directory left behind
        // would fail this comparison.
        EXPECT_EQ(
            snapshot(launcher),
            (std::map<std::string, std::string>{{"launcher_profiles.json", R"({"profiles":{}})"}}));
    }
}

}  // namespace
}  // namespace tamsel::e2e
