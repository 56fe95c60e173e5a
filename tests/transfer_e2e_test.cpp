// How the installer's transfers behave when the network does not: stalls, redirects, retries,
// oversized bodies, credentials in URLs, and downloads that fail half-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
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

// Request paths on the mirror, appended to its base URL and compared with its recorded requests.
// kLoaderPath and kLoaderFile name the same jar: the first as the mirror serves it, the second as
// it lies below the server directory.
constexpr const char* kManifestPath = "/mc-versions/version_manifest.json";
constexpr const char* kProfilePath = "/meta/v3/versions/fabric-loader/1.8.9/0.16.10/server/json";
constexpr const char* kLoaderPath =
    "/fabric-maven/net/fabricmc/fabric-loader/0.16.10/fabric-loader-0.16.10.jar";
constexpr const char* kLoaderFile =
    "libraries/net/fabricmc/fabric-loader/0.16.10/fabric-loader-0.16.10.jar";

// The extra arguments go after the fixed ones. The versions here must match those in the path
// constants above, or faults set on those paths would not be hit.
std::vector<std::string> server_args(const fs::path& dir, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"server",        "-d",     dir.string(),       "-m",     "1.8.9",
                                  "--loader-type", "fabric", "--loader-version", "0.16.10"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa". `part` must not be empty.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

// Leftovers of a download that did not finish.
std::vector<std::string> partial_files(const fs::path& root) {
    std::vector<std::string> found;
    // The iterator below throws on a missing directory; a run that failed before creating it
    // simply has no leftovers.
    if (!fs::exists(root))
        return found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().extension() == ".part")
            found.push_back(entry.path().string());
    }
    return found;
}

// The mirror paths of the server profile's libraries that carry a SHA-1.
std::vector<std::string> verified_library_paths(const Mirror& mirror) {
    Json profile = Json::parse(mirror.fetch(kProfilePath));
    std::vector<std::string> paths;
    for (const Json& library : profile["libraries"]) {
        if (!library.contains("sha1"))
            continue;
        // The name is "group:artifact:version". For example, "net.fabricmc:fabric-loader:0.16.10"
        // becomes group "net/fabricmc", artifact "fabric-loader" and version "0.16.10", which
        // together with the base "/fabric-maven/" give kLoaderPath.
        std::string name = library["name"];
        std::string group = name.substr(0, name.find(':'));
        std::replace(group.begin(), group.end(), '.', '/');
        std::string rest = name.substr(name.find(':') + 1);
        std::string artifact = rest.substr(0, rest.find(':'));
        std::string version = rest.substr(rest.find(':') + 1);
        std::string base = library["url"];
        // Cuts the mirror's address off by length, leaving a path comparable with recorded
        // requests. This relies on the library URL starting with that address.
        base = base.substr(mirror.base_url().size());
        if (!base.ends_with('/'))
            base += '/';
        paths.push_back(base + group + "/" + artifact + "/" + version + "/" + artifact + "-" +
                        version + ".jar");
    }
    return paths;
}

// The mirror is shared by the tests of this suite, so a fault set for one run has to be cleared
// before a later run that expects normal answers. The temporary directory is new for each test,
// since gtest builds a fresh fixture object per test.
class TransferE2E : public SharedMirrorTest {
  protected:
    std::vector<std::string> env(const std::vector<std::string>& more = {}) {
        return with_env(mirror().env(), more);
    }
    std::string manifest_url() { return mirror().base_url() + kManifestPath; }
    TempDir temp_;
};

// Covers a stall before the response head and one after it, since both must end in the same
// timeout error. The limit is lowered to one second to keep the test short, and that value
// reappears in the expected message.
TEST_F(TransferE2E, StalledTransfersEndWithATimeout) {
    struct Case {
        const char* label;
        std::function<void(Mirror&)> fault;
    };
    const std::vector<Case> cases = {
        {"no response head", [](Mirror& m) { m.set_stalled(kManifestPath); }},
        {"no body after the head", [](Mirror& m) { m.set_stalled_body(kManifestPath); }},
    };
    for (const Case& c : cases) {
        c.fault(mirror());
        RunResult run = run_installer({"game-versions"}, env({"TAMSEL_STALL_TIMEOUT=1"}));
        mirror().clear_faults();
        EXPECT_EQ(run.exit_status, 1) << c.label << ": " << run.err;
        EXPECT_NE(run.err.find(std::string(kFailurePrefix) + "HTTP error: kind timeout, url " +
                               manifest_url() + ": no data received for 1 s"),
                  std::string::npos)
            << c.label << ": " << run.err;
    }
}

// An unusable value must not stop the run: zero, a fraction and a number above the range are each
// reported and replaced by the default named in the warning.
TEST_F(TransferE2E, BadLimitSettingsWarnOnceAndKeepTheDefaults) {
    RunResult run = run_installer(
        {"game-versions"},
        env({"TAMSEL_CONNECT_TIMEOUT=0", "TAMSEL_STALL_TIMEOUT=1.5", "TAMSEL_RETRIES=11"}));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(run.out.find("1.8.9"), std::string::npos);
    const std::string prefix = " WARN  tamsel_installer::net] Ignoring ";
    for (const std::string warning : {
             "TAMSEL_CONNECT_TIMEOUT='0': expected a whole number of seconds, at least 1; using 30",
             "TAMSEL_STALL_TIMEOUT='1.5': expected a whole number of seconds, at least 1; using 60",
             "TAMSEL_RETRIES='11': expected a whole number from 0 to 10; using 0",
         })
        EXPECT_EQ(count(run.err, prefix + warning + "\n"), 1u) << warning << "\n" << run.err;
}

// Runs the same command under different faults and compares three views of it: the requests the
// mirror saw, the retry warnings on standard error and the final outcome. With n requests there
// are n - 1 retries.
TEST_F(TransferE2E, RetriesGetThroughTransientFailuresWhenAsked) {
    struct Case {
        const char* label;
        std::function<void(Mirror&)> fault;
        const char* retries;  // TAMSEL_RETRIES, or null
        bool succeeds;
        std::size_t requests;  // of the manifest
        std::string warning;   // text of every retry line after "attempt "
        // A reset on a connection that an earlier request of the run left open is retried by
        // libcurl itself (a stale keep-alive), without our retry and its warning.
        bool retry_may_be_libcurls = false;
    };
    const std::vector<Case> cases = {
        {"two 503s, two retries", [](Mirror& m) { m.fail_next(kManifestPath, 503, 2, 0); }, "2",
         true, 3, "of 3): status 503 Service Unavailable"},
        {"a reset connection", [](Mirror& m) { m.reset_connection(kManifestPath, 1); }, "2", true,
         2, "of 3): ", true},
        {"no retries by default", [](Mirror& m) { m.fail_next(kManifestPath, 503, 2, 0); }, nullptr,
         false, 1, ""},
        // The manifest is read while it arrives: the half of the first attempt must not count.
        {"a body cut short once", [](Mirror& m) { m.set_truncated(kManifestPath, 1); }, "1", true,
         2, "of 2): "},
    };
    // The output of an undisturbed run is the reference for the cases that succeed after a retry.
    const std::string listing = run_installer({"game-versions"}, env({})).out;
    ASSERT_NE(listing.find("1.19.2"), std::string::npos) << listing;
    for (const Case& c : cases) {
        // The reference run and earlier cases have requested the manifest too; without this reset
        // their requests would be added to the count below.
        mirror().reset_requests();
        c.fault(mirror());
        std::vector<std::string> extra;
        // For a null value the variable is left out rather than set to 0, so that case exercises
        // the built-in default.
        if (c.retries)
            extra.push_back(std::string("TAMSEL_RETRIES=") + c.retries);
        RunResult run = run_installer({"game-versions"}, env(extra));
        mirror().clear_faults();
        auto requested = mirror().requests();
        EXPECT_EQ(std::count(requested.begin(), requested.end(), kManifestPath),
                  static_cast<long>(c.requests))
            << c.label;
        // The failure prefix must be present exactly when the case is expected to fail.
        EXPECT_EQ(run.err.find(kFailurePrefix) == std::string::npos, c.succeeds)
            << c.label << ": " << run.err;
        if (c.succeeds) {
            // Comparing the whole output catches versions that are missing or listed twice, which
            // could happen if entries parsed from a truncated first attempt were kept.
            EXPECT_EQ(run.out, listing) << c.label;
        }
        auto lines = lines_of(run.err);
        std::size_t retries = 0;
        for (const std::string& line : lines) {
            if (line.find(" WARN  tamsel_installer::net] Retrying " + manifest_url()) ==
                std::string::npos)
                continue;
            ++retries;
            // The number in the warning is that of the coming attempt, so the first retry is
            // attempt 2. For two 503s with two retries the lines must contain "(attempt 2 of 3)"
            // and then "(attempt 3 of 3)".
            EXPECT_NE(line.find("(attempt " + std::to_string(retries + 1) + " " + c.warning),
                      std::string::npos)
                << c.label << ": " << line;
        }
        // If libcurl repeats the request itself, the mirror still sees two requests but no warning
        // is written, so zero or one warning is accepted here.
        if (c.retry_may_be_libcurls) {
            EXPECT_LE(retries, c.requests - 1) << c.label << ": " << run.err;
        } else {
            EXPECT_EQ(retries, c.requests - 1) << c.label << ": " << run.err;
        }
        if (!c.succeeds) {
            EXPECT_NE(run.err.find("HTTP error: kind status, url " + manifest_url() +
                                   ": status 503 Service Unavailable"),
                      std::string::npos)
                << run.err;
        }
    }
}

// Provokes an error that quotes the URL, with logging at its most detailed, so that both the
// message and the request trace have a chance to show the password.
TEST_F(TransferE2E, CredentialsInBaseUrlsAreNotShown) {
    const std::string secret = "pa55-w0rd";
    std::string base = mirror().base_url();
    std::string with_credentials = "http://tamsel:" + secret + "@" + base.substr(7);
    mirror().set_fault(kManifestPath, 404, "gone");
    RunResult run = run_installer(
        {"game-versions"}, env({"TAMSEL_MANIFEST_URL=" + with_credentials, "TAMSEL_LOG=trace"}));
    EXPECT_NE(run.err.find(std::string(kFailurePrefix) +
                           "HTTP error: kind status, url http://tamsel:***@" + base.substr(7) +
                           kManifestPath + ": status 404"),
              std::string::npos)
        << run.err;
    // Standard error as a whole is searched, not just the failure line, because the trace output
    // also goes there.
    EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
    // libcurl's request headers at trace level carry the credentials Base64-encoded.
    EXPECT_NE(run.err.find("Authorization: Basic ***"), std::string::npos) << run.err;
}

// Tests two different limits: the general one of 67108864 bytes (64 MiB) for a body that does not
// end, and the exact size announced in the profile for a library.
TEST_F(TransferE2E, OversizedBodiesFailAtOnce) {
    mirror().set_endless(kManifestPath);
    RunResult endless = run_installer({"game-versions"}, env());
    mirror().clear_faults();
    EXPECT_NE(endless.err.find(std::string(kFailurePrefix) + "HTTP error: kind body, url " +
                               manifest_url() + ": response body exceeds 67108864 bytes"),
              std::string::npos)
        << endless.err;

    // The loader library runs past the size its profile entry announces.
    Json profile = Json::parse(mirror().fetch(kProfilePath));
    std::uint64_t size = 0;
    for (const Json& library : profile["libraries"]) {
        if (library["name"] == "net.fabricmc:fabric-loader:0.16.10")
            size = library["size"];
    }
    // Guards the lookup: if the loader entry were not found, size would still be 0 and the
    // expected message below would be wrong.
    ASSERT_GT(size, 0u);
    fs::path dir = temp_.path() / "server";
    // The arguments are evaluated before the fault is set, so the fetch returns the genuine jar.
    // The extra 1 MiB follows correct content, which leaves the length as the first thing wrong
    // with the body.
    mirror().set_fault(kLoaderPath, 200, mirror().fetch(kLoaderPath) + std::string(1 << 20, 'x'));
    RunResult longer = run_installer(server_args(dir), env());
    EXPECT_NE(longer.err.find(std::string(kFailurePrefix) +
                              "Failed to download libraries: HTTP error: kind body, url " +
                              mirror().base_url() + kLoaderPath + ": response body exceeds " +
                              std::to_string(size) + " bytes"),
              std::string::npos)
        << longer.err;
    // Neither the finished file nor a partial one may be left behind by the aborted download.
    EXPECT_FALSE(fs::exists(dir / kLoaderFile));
    EXPECT_EQ(partial_files(dir), std::vector<std::string>{});
}

// Installs once without faults, then breaks the loader's download in several ways and checks that
// the file already in place survives unchanged, with no partial file beside it.
TEST_F(TransferE2E, FailedDownloadsKeepThePreviousFile) {
    fs::path dir = temp_.path() / "server";
    RunResult first = run_installer(server_args(dir, {"--download-minecraft"}), env());
    ASSERT_EQ(first.exit_status, 0) << first.err;
    ASSERT_EQ(first.err.find(kFailurePrefix), std::string::npos) << first.err;

    struct Case {
        const char* label;
        std::function<void(Mirror&)> fault;
        std::string error;
    };
    // The faults fail at different stages: a body that ends early, a complete body with the wrong
    // content, and a connection that breaks. For the reset just the general "HTTP error: " is
    // expected, without a kind.
    const std::vector<Case> cases = {
        {"cut short", [](Mirror& m) { m.set_truncated(kLoaderPath); }, "HTTP error: kind body"},
        {"other bytes", [](Mirror& m) { m.set_fault(kLoaderPath, 200, "not the loader"); },
         "Downloaded "},
        {"connection reset", [](Mirror& m) { m.reset_connection(kLoaderPath); }, "HTTP error: "},
    };
    for (const Case& c : cases) {
        write_text(dir / kLoaderFile, "previous");  // no longer verified: downloaded again
        c.fault(mirror());
        RunResult run = run_installer(server_args(dir), env());
        mirror().clear_faults();
        EXPECT_NE(
            run.err.find(std::string(kFailurePrefix) + "Failed to download libraries: " + c.error),
            std::string::npos)
            << c.label << ": " << run.err;
        EXPECT_EQ(read_text(dir / kLoaderFile), "previous") << c.label;
        EXPECT_EQ(partial_files(dir), std::vector<std::string>{}) << c.label;
    }
    // The runs in the loop did not ask for the server jar; the one from the first install must
    // still have content after their failures.
    EXPECT_FALSE(fs::is_empty(dir / "server.jar"));
}

// Installs twice into the same directory with one library damaged in between. The mirror's
// requests show what the second run downloaded, and the logs of both runs are compared to show
// that reuse does not change the reported progress.
TEST_F(TransferE2E, VerifiedFilesAreNotDownloadedAgain) {
    fs::path dir = temp_.path() / "server";
    RunResult first = run_installer(server_args(dir, {"--download-minecraft"}), env());
    ASSERT_EQ(first.exit_status, 0) << first.err;

    // One verified library no longer matches; everything else is as installed.
    write_text(dir / kLoaderFile, "damaged");
    mirror().reset_requests();
    RunResult second =
        run_installer(server_args(dir, {"--download-minecraft"}), env({"TAMSEL_LOG=debug"}));
    ASSERT_EQ(second.exit_status, 0) << second.err;
    // This copy is taken before verified_library_paths and the later fetch contact the mirror, so
    // those requests cannot be mistaken for the installer's.
    auto requested = mirror().requests();
    auto was_requested = [&](const std::string& path) {
        return std::find(requested.begin(), requested.end(), path) != requested.end();
    };
    std::vector<std::string> verified = verified_library_paths(mirror());
    // With the loader alone in the list, the loop below would not show that intact libraries are
    // skipped.
    ASSERT_GT(verified.size(), 2u);
    // Checks both directions: the damaged loader must be requested again, and the other verified
    // libraries must not be.
    for (const std::string& path : verified)
        EXPECT_EQ(was_requested(path), path == kLoaderPath) << path;
    EXPECT_EQ(read_text(dir / kLoaderFile), mirror().fetch(kLoaderPath));
    for (const std::string& path : requested)
        EXPECT_EQ(path.find("/downloads/"), std::string::npos) << "server jar fetched again";
    // A lower bound, since reused files other than libraries may write the same line.
    EXPECT_GE(count(second.err, "already holds the verified download of"), verified.size());

    // The progress lines keep their texts and counts; a reused library counts as downloaded.
    for (const std::string line : {"Installing libraries", "Downloading server jar"})
        EXPECT_EQ(count(first.err, line), count(second.err, line)) << line;
    // Returns the text from "] Downloaded " to the end of the line, leaving out the log prefix
    // before it, which may differ between runs. It is empty when there is no such line.
    auto downloaded_line = [](const std::string& err) {
        auto at = err.find("] Downloaded ");
        return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
    };
    // Two missing lines would compare equal below, so the first must be shown to exist.
    EXPECT_FALSE(downloaded_line(first.err).empty()) << first.err;
    EXPECT_EQ(downloaded_line(first.err), downloaded_line(second.err));
}

// Uses two mirrors of its own, one with TLS and one without, and redirects the manifest from one
// to the other in both directions.
TEST(TransferTls, RedirectsFromHttpsStayOnHttps) {
    Mirror tls(MirrorOptions{.tls = true});
    Mirror plain;
    // https to http is refused before the plain mirror is asked.
    tls.set_redirect(kManifestPath, plain.base_url() + kManifestPath);
    RunResult down = run_installer({"game-versions"}, tls.env());
    EXPECT_NE(down.err.find(std::string(kFailurePrefix) + "HTTP error: kind redirect, url " +
                            tls.base_url() + kManifestPath + ": "),
              std::string::npos)
        << down.err;
    // The error alone would not prove that the plain mirror was left alone; its empty request list
    // does.
    EXPECT_EQ(plain.requests(), std::vector<std::string>{});

    // http to https is followed.
    tls.clear_faults();
    // The earlier redirect had to be cleared first, so that the TLS mirror now serves the manifest
    // itself instead of sending the client back.
    plain.set_redirect(kManifestPath, tls.base_url() + kManifestPath);
    RunResult up = run_installer({"game-versions"},
                                 with_env(tls.env(), {"TAMSEL_MANIFEST_URL=" + plain.base_url()}));
    EXPECT_EQ(up.exit_status, 0) << up.err;
    EXPECT_EQ(up.err.find(kFailurePrefix), std::string::npos) << up.err;
    EXPECT_NE(up.out.find("1.8.9"), std::string::npos);
}

// Checks which variable decides the certificate authorities by pointing them at two files: the
// mirror's own authority, which verifies its certificate, and a copy of the system bundle, which
// does not.
TEST(TransferTls, CaBundleVariables) {
    Mirror tls(MirrorOptions{.tls = true});
    TempDir temp;
    write_text(temp.path() / "other.pem", read_text("/etc/ssl/certs/ca-certificates.crt"));
    // The addresses are set by hand instead of through tls.env(), so that the certificate settings
    // come from the case under test.
    std::vector<std::string> urls{"TAMSEL_MANIFEST_URL=" + tls.base_url(),
                                  "TAMSEL_META_URL=" + tls.base_url() + "/meta"};
    const std::string ca = shown_path(tls.ca_file());
    const std::string other = shown_path(temp.path() / "other.pem");
    struct Case {
        const char* label;
        std::vector<std::string> env;
        bool trusted;
    };
    // The second and third cases swap the two files between the variables. The outcome must follow
    // SSL_CERT_FILE both times, which shows its precedence rather than a search through both
    // files.
    const std::vector<Case> cases = {
        {"CURL_CA_BUNDLE alone", {"CURL_CA_BUNDLE=" + ca}, true},
        {"SSL_CERT_FILE wins over CURL_CA_BUNDLE",
         {"SSL_CERT_FILE=" + other, "CURL_CA_BUNDLE=" + ca},
         false},
        {"SSL_CERT_FILE", {"SSL_CERT_FILE=" + ca, "CURL_CA_BUNDLE=" + other}, true},
        {"neither: the system's authorities", {}, false},
    };
    for (const Case& c : cases) {
        // Under Wine, Schannel trusts any certificate when no file names the authorities.
        if (installer_is_windows() && c.env.empty())
            continue;
        RunResult run = run_installer({"game-versions"}, with_env(urls, c.env));
        EXPECT_EQ(run.err.find(kFailurePrefix) == std::string::npos, c.trusted)
            << c.label << ": " << run.err;
        // A run can fail for other reasons, so the error must also be of the tls kind.
        if (!c.trusted) {
            EXPECT_NE(run.err.find("HTTP error: kind tls"), std::string::npos)
                << c.label << ": " << run.err;
        }
    }
}

}  // namespace
}  // namespace tamsel::e2e
