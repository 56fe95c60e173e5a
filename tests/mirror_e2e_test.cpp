// The offline mirror serves what the installer relies on, and its faults behave as documented.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "e2e/harness.h"
#include "support/files.h"
#include "support/processes.h"

namespace tamsel::e2e {
namespace {

using Json = nlohmann::ordered_json;

// Gives the digest as lowercase hex, the form the served JSON uses, so the two strings can be
// compared directly. EVP_Digest sets the length; SHA-1 yields 20 bytes and so 40 digits.
std::string sha1_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        static const char* hex = "0123456789abcdef";
        // The high half of the byte comes first: 0x2c becomes '2' and then 'c'.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Path part of an absolute URL served by the mirror.
std::string path_of(const Mirror& mirror, const std::string& url) {
    // An EXPECT, since the ASSERT macros cannot be used in a function that returns a value. rfind
    // with position 0 tests the prefix alone, and the added "/" makes sure that the base ends
    // where the path begins.
    EXPECT_EQ(url.rfind(mirror.base_url() + "/", 0), 0u) << url;
    return url.substr(mirror.base_url().size());
}

// Two ways lead to the mirror here: fetch() and fetch_json() leave no trace in the request log,
// while requests through client() are logged and show status and transport errors. The tests of
// faults and of the log therefore use client().
class MirrorTest : public SharedMirrorTest {
  protected:
    void SetUp() override {
        SharedMirrorTest::SetUp();
        // Tests share the mirror, so requests logged by an earlier test would otherwise show up in
        // the one that compares the whole log.
        mirror().reset_requests();
    }
    Json fetch_json(const std::string& path) { return Json::parse(mirror().fetch(path)); }
    httplib::Client client() {
        httplib::Client client(mirror().base_url());
        // Bounds the wait, so that a path which does not answer fails the test instead of holding
        // it up for long.
        client.set_read_timeout(std::chrono::seconds(30));
        return client;
    }
    // Ids of the versions whose details the test data holds.
    std::vector<std::string> fixture_version_ids() {
        std::vector<std::string> ids;
        for (const auto& entry :
             std::filesystem::directory_iterator(mirror_data_dir() / "mc-versions" / "version")) {
            // The iterator does not descend, and directories beside the details are passed over.
            // stem() drops only the last extension, so 1.8.9.json gives 1.8.9. The order of the
            // ids is unspecified.
            if (entry.is_regular_file())
                ids.push_back(entry.path().stem().string());
        }
        return ids;
    }
};

TEST_F(MirrorTest, ManifestAndDetailsLinksAreAbsoluteAndServed) {
    auto manifest = fetch_json("/mc-versions/version_manifest.json");
    const std::string prefix = mirror().base_url() + "/mc-versions/version/";
    // Each entry carries two links: "url" leads to the launch manifest in the manifest/ directory,
    // "details" to the file one level above it.
    for (const auto& version : manifest["versions"]) {
        auto id = version["id"].get<std::string>();
        EXPECT_EQ(version["url"], prefix + "manifest/" + id + ".json");
        EXPECT_EQ(version["details"], prefix + id + ".json");
    }
    // ../manifest/... in the details resolves to the manifest's own path.
    auto details = fetch_json("/mc-versions/version/1.8.9.json");
    // Resolved against /mc-versions/version/, "../manifest/c/5/..." climbs one level and becomes
    // /mc-versions/manifest/c/5/..., which is not the same place as
    // /mc-versions/version/manifest/.
    EXPECT_EQ(details["manifests"][0]["url"],
              mirror().base_url() +
                  "/mc-versions/manifest/c/5/2c40302370cf646817fca4e697b20eaaffa034/"
                  "1.8.9.json");
    for (const auto& manifest_entry : details["manifests"])
        EXPECT_NO_THROW(fetch_json(path_of(mirror(), manifest_entry["url"].get<std::string>())));
    // Absolute URLs elsewhere stay as they were.
    auto launch = fetch_json("/mc-versions/version/manifest/1.8.9.json");
    EXPECT_EQ(
        launch["assetIndex"]["url"].get<std::string>().rfind("https://launchermeta.mojang.com/", 0),
        0u);

    // A version without details in the test data gets a real 404. The result has to be tested
    // first: it is empty after a transport error, and then there is no status to read.
    auto missing = client().Get("/mc-versions/version/1.20.1.json");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST_F(MirrorTest, StandInDownloadsMatchTheirDigestAndSize) {
    // Counts the downloads compared, since the loops below would also pass if they found nothing
    // to compare.
    int checked = 0;
    for (const auto& id : fixture_version_ids()) {
        for (const std::string& path : {"/mc-versions/version/" + id + ".json",
                                        "/mc-versions/version/manifest/" + id + ".json"}) {
            // Both documents of a version describe its downloads, so digest and size have to fit
            // the served bytes in each of them.
            auto document = fetch_json(path);
            for (const char* side : {"client", "server"}) {
                // Not every document offers both sides; an absent one is skipped and not counted.
                if (!document["downloads"].contains(side))
                    continue;
                const auto& download = document["downloads"][side];
                SCOPED_TRACE(path + " " + side);
                auto bytes = mirror().fetch(path_of(mirror(), download["url"].get<std::string>()));
                EXPECT_EQ(download["sha1"], sha1_hex(bytes));
                EXPECT_EQ(download["size"], bytes.size());
                ++checked;
            }
        }
    }
    // An id adds at most 4 comparisons (two documents with two sides each), so passing 30 takes at
    // least 8 versions in the test data.
    EXPECT_GT(checked, 30);
    // Different originals stay distinguishable: the base and a manifest of rd-160052 name different
    // client jars.
    auto base = fetch_json("/mc-versions/version/manifest/rd-160052-launcher.json");
    auto other = fetch_json(
        "/mc-versions/manifest/8/4/91b02706d503694383dc7f7bd0ecb01c3cb18d/rd-20090515.json");
    EXPECT_NE(base["downloads"]["client"]["sha1"], other["downloads"]["client"]["sha1"]);
}

TEST_F(MirrorTest, IntermediaryListFollowsSharedMappings) {
    // A set, so the size checked at the end counts distinct versions, and a repeated entry would
    // not raise it.
    std::set<std::string> versions;
    for (const auto& entry : fetch_json("/meta/v3/versions/intermediary")) {
        auto version = entry["version"].get<std::string>();
        versions.insert(version);
        EXPECT_EQ(entry["maven"], "net.tamselmc:varnel-intermediary:" + version);
    }
    EXPECT_TRUE(versions.count("1.8.9"));
    // 1.2.5 has separate mappings for client and server, so it is listed once per side and never
    // under its bare id, while 1.8.9 has one entry for both sides.
    EXPECT_TRUE(versions.count("1.2.5-client") && versions.count("1.2.5-server"));
    EXPECT_FALSE(versions.count("1.2.5"));
    // Tied to the test data: adding or removing a version there changes this number.
    EXPECT_EQ(versions.size(), 15u);
}

TEST_F(MirrorTest, ServerProfileLibrariesAreServedWithTheirDigests) {
    // The game id is the one the mappings are listed under, so a version with split mappings
    // carries its side, as in b1.7.3-server.
    struct Case {
        std::string loader, game_id, loader_version, mappings, loader_library;
    };
    for (const auto& c :
         {Case{"fabric", "1.8.9", "0.16.10", "net.fabricmc:intermediary:1.8.9",
               "net.fabricmc:fabric-loader:0.16.10"},
          Case{"quilt", "b1.7.3-server", "0.28.0", "org.quiltmc:hashed:b1.7.3-server",
               "org.quiltmc:quilt-loader:0.28.0"}}) {
        SCOPED_TRACE(c.loader);
        auto profile = fetch_json("/meta/v3/versions/" + c.loader + "-loader/" + c.game_id + "/" +
                                  c.loader_version + "/server/json");
        EXPECT_EQ(profile["id"], c.loader + "-loader-" + c.loader_version + "-" + c.game_id);
        const auto& libraries = profile["libraries"];
        ASSERT_GT(libraries.size(), 3u);
        // The order matters here: the mappings come first and the loader second, before the
        // libraries the loader needs.
        EXPECT_EQ(libraries[0]["name"], c.mappings);
        EXPECT_EQ(libraries[1]["name"], c.loader_library);
        int without_digest = 0;
        for (const auto& library : libraries) {
            auto name = library["name"].get<std::string>();
            std::string group = name.substr(0, name.find(':'));
            // Takes the Maven name apart at its colons: net.fabricmc:fabric-loader:0.16.10 gives
            // the group net.fabricmc, the artifact fabric-loader and the version 0.16.10. With the
            // dots of the group turned into slashes, the jar is at
            // net/fabricmc/fabric-loader/0.16.10/fabric-loader-0.16.10.jar. Everything after the
            // second colon counts as version, so names need exactly three parts.
            std::string rest = name.substr(group.size() + 1);
            std::string artifact = rest.substr(0, rest.find(':'));
            std::string version = rest.substr(artifact.size() + 1);
            std::replace(group.begin(), group.end(), '.', '/');
            std::string url = library["url"].get<std::string>();
            // Evens out repository URLs with and without a final slash before the path is
            // appended.
            if (url.back() != '/')
                url += '/';
            auto bytes =
                mirror().fetch(path_of(mirror(), url + group + "/" + artifact + "/" + version +
                                                     "/" + artifact + "-" + version + ".jar"));
            // A library may come without a digest. Its jar has still been fetched above, so it
            // must be served even though there is nothing to compare it with.
            if (!library.contains("sha1")) {
                ++without_digest;
                continue;
            }
            EXPECT_EQ(library["sha1"], sha1_hex(bytes)) << name;
            EXPECT_EQ(library["size"], bytes.size()) << name;
        }
        // Keeps the case without a digest in the test data, so that a profile reader is confronted
        // with it.
        EXPECT_GE(without_digest, 1);
    }
    // The game version is known and the loader version is not, which must give a 404 and not some
    // other loader's profile.
    auto unknown = client().Get("/meta/v3/versions/fabric-loader/1.8.9/0.0.1/server/json");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
}

TEST_F(MirrorTest, LoaderJarStartsTheStandIn) {
    tamsel::testing::TempDir dir;
    auto jar = dir.path() / "loader.jar";
    tamsel::testing::write_text(
        jar, mirror().fetch(
                 "/fabric-maven/net/fabricmc/fabric-loader/0.16.10/fabric-loader-0.16.10.jar"));
    auto run = run_program("java", {"-jar", jar.string(), "nogui"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(run.out.find("arg: nogui\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("classpath: " + jar.string() + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("launch.mainClass: none\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("loader: net.fabricmc:fabric-loader:0.16.10\n"), std::string::npos)
        << run.out;
}

TEST_F(MirrorTest, FaultsApplyToTheirPathUntilCleared) {
    const std::string path = "/meta/v3/versions/intermediary";
    // Without a star the fault holds for exactly this path, as the request for quilt-loader below
    // shows.
    mirror().set_fault(path, 503, "down for maintenance");
    auto faulty = client().Get(path);
    ASSERT_TRUE(faulty);
    EXPECT_EQ(faulty->status, 503);
    EXPECT_EQ(faulty->body, "down for maintenance");
    auto other = client().Get("/meta/v3/versions/quilt-loader");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);

    // The final star makes it a prefix: any path below /fabric-maven/ is meant. This fault is
    // added to the first one and does not replace it.
    mirror().set_fault("/fabric-maven/*", 404);
    auto by_prefix = client().Get("/fabric-maven/org/ow2/asm/asm/9.7.1/asm-9.7.1.jar");
    ASSERT_TRUE(by_prefix);
    EXPECT_EQ(by_prefix->status, 404);

    // Drops the faults together; afterwards the path that gave 503 is served normally again.
    mirror().clear_faults();
    auto healed = client().Get(path);
    ASSERT_TRUE(healed);
    EXPECT_EQ(healed->status, 200);
}

TEST_F(MirrorTest, TruncatedBodyEndsTheConnectionEarly) {
    const std::string path = "/mc-versions/version_manifest.json";
    mirror().set_truncated(path);
    auto response = client().Get(path);
    EXPECT_FALSE(response);  // the client sees a short read, not a response
}

TEST_F(MirrorTest, StalledPathNeverAnswersUntilCleared) {
    const std::string path = "/meta/v3/versions/fabric-loader";
    mirror().set_stalled(path);
    // Has its own client with a timeout of one second, since client() would spend 30 seconds on
    // the same outcome.
    httplib::Client impatient(mirror().base_url());
    impatient.set_read_timeout(std::chrono::seconds(1));
    auto response = impatient.Get(path);
    ASSERT_FALSE(response);
    // Read means that the connection was made and the answer did not come, which tells a stall
    // from a mirror that is down.
    EXPECT_EQ(response.error(), httplib::Error::Read);
    // Has to come before the next request, which would otherwise run into the same stall.
    mirror().clear_faults();
    auto answered = client().Get(path);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
}

TEST_F(MirrorTest, RequestLogListsPathsInOrderWithoutControlOrFetches) {
    mirror().fetch("/meta/v3/versions/intermediary");  // not logged
    // The three requests below must be logged in this order, the unknown path included: a 404
    // counts as a request too.
    client().Get("/meta/v3/versions/quilt-loader");
    client().Get("/nothing/here");
    client().Get("/mc-versions/version_manifest.json");
    EXPECT_EQ(mirror().requests(),
              (std::vector<std::string>{"/meta/v3/versions/quilt-loader", "/nothing/here",
                                        "/mc-versions/version_manifest.json"}));
    mirror().reset_requests();
    EXPECT_TRUE(mirror().requests().empty());
}

// A plain TEST with a mirror of its own, because the choice of TLS is made when the mirror is
// constructed and the shared one has to stay on http.
TEST(MirrorTls, ServesHttpsTrustedThroughItsOwnCertificateAuthority) {
    Mirror mirror(MirrorOptions{.tls = true});
    ASSERT_EQ(mirror.base_url().rfind("https://localhost:", 0), 0u);
    auto env = mirror.env();
    // A program started with this environment finds the mirror's own authority through
    // SSL_CERT_FILE and needs no further option to accept its certificate.
    EXPECT_NE(std::find(env.begin(), env.end(), "SSL_CERT_FILE=" + shown_path(mirror.ca_file())),
              env.end());

    const std::string url = mirror.base_url() + "/meta/v3/versions/intermediary";
    // The body goes to /dev/null and -w prints the status, so stdout holds the three digits and
    // nothing else.
    auto trusted = run_program("curl", {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                                        mirror.ca_file().string(), url});
    EXPECT_EQ(trusted.exit_status, 0) << trusted.err;
    EXPECT_EQ(trusted.out, "200");
    auto by_address =
        run_program("curl", {"-sS", "-o", "/dev/null", "--cacert", mirror.ca_file().string(),
                             "https://127.0.0.1:" + mirror.base_url().substr(18) + "/"});
    EXPECT_EQ(by_address.exit_status, 0) << by_address.err;
    // The same URL without the authority must fail, which shows that the first run passed because
    // of --cacert and not because of the machine's own certificates.
    auto untrusted = run_program("curl", {"-sS", "-o", "/dev/null", url});
    EXPECT_EQ(untrusted.exit_status, 60) << untrusted.err;  // certificate not trusted

    EXPECT_NO_THROW(mirror.clear_faults());  // the control API speaks https too

    // Links point back at the https base.
    auto manifest = Json::parse(mirror.fetch("/mc-versions/version_manifest.json"));
    EXPECT_EQ(manifest["versions"][0]["details"].get<std::string>().rfind(mirror.base_url(), 0),
              0u);
}

}  // namespace
}  // namespace tamsel::e2e
