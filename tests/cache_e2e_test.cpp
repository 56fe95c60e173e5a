// The user's cache: conditional requests answered with 304, the cached copy when the services
// cannot be reached, offline runs, files shared by installations, and `cache info` / `clean`.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "support/files.h"

namespace tamsel::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tamsel::testing::read_text;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;

constexpr const char* kGame = "1.19.2";
constexpr const char* kLoader = "0.16.10";
constexpr std::string_view kUnreachable = "Metadata unreachable (";

bool is_file_download(const std::string& path) {
    return path.ends_with(".jar");
}

std::vector<std::string> file_downloads(const std::vector<std::string>& requests) {
    std::vector<std::string> files;
    for (const auto& path : requests) {
        if (is_file_download(path))
            files.push_back(path);
    }
    return files;
}

// The paths whose entries differ between two snapshots (the bytes would flood the output).
std::vector<std::string> differences(const std::map<std::string, std::string>& a,
                                     const std::map<std::string, std::string>& b) {
    std::vector<std::string> paths;
    for (const auto& [path, content] : a) {
        auto found = b.find(path);
        if (found == b.end() || found->second != content)
            paths.push_back(path);
    }
    for (const auto& [path, content] : b) {
        if (!a.contains(path))
            paths.push_back(path);
    }
    return paths;
}

// A server directory's files but the launch jar, which is written anew (its entries carry the
// time), and the install record, which gives the launch jar's digest.
std::map<std::string, std::string> downloaded_files(const fs::path& server) {
    auto files = snapshot(server);
    files.erase("fabric-server-launch.jar");
    files.erase(".tamsel-installer/install.json");
    return files;
}

class CacheE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        mirror_.emplace();
        env_ = with_env(mirror_->env(), {"TAMSEL_CACHE_DIR=" + shown_path(cache_dir())});
    }

    fs::path cache_dir() const { return temp_.path() / "cache"; }
    Mirror& mirror() { return *mirror_; }

    RunResult run(const std::vector<std::string>& args, std::vector<std::string> more = {}) {
        return run_installer(args, with_env(env_, more), {}, std::chrono::seconds(120));
    }
    RunResult client(const fs::path& dir, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"client", "-m",    kGame, "--loader-version", kLoader,
                                         "-p",     "false", "-d",  shown_path(dir)};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    }
    RunResult server(const fs::path& dir) {
        return run({"server", "-m", kGame, "--loader-version", kLoader, "--download-minecraft",
                    "-d", shown_path(dir)});
    }

    TempDir temp_;
    std::optional<Mirror> mirror_;
    std::vector<std::string> env_;
};

// A second listing asks with the validators the first one got, is answered 304 and prints the
// same; with only one kind of validator that one is sent.
TEST_F(CacheE2E, ASecondListingAsksConditionallyAndGetsNotModified) {
    struct Case {
        const char* label;
        bool etag, last_modified;
        const char* expected_header;  // which one the second request carries
    };
    const Case cases[] = {
        {"ETag", true, false, "if-none-match"},
        {"Last-Modified", false, true, "if-modified-since"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(cache_dir());
        mirror().set_validators(c.etag, c.last_modified);
        mirror().reset_requests();
        RunResult first = run({"game-versions"});
        ASSERT_EQ(first.exit_status, 0) << first.err;
        RunResult second = run({"game-versions"}, {"TAMSEL_LOG=tamsel_installer=debug"});
        ASSERT_EQ(second.exit_status, 0) << second.err;
        EXPECT_EQ(second.out, first.out);
        EXPECT_NE(second.err.find("is not modified; using the cached copy"), std::string::npos)
            << second.err;
        // Each document twice: unconditional, then with the validator it was sent.
        std::vector<std::string> logged = mirror().requests_with(c.expected_header);
        ASSERT_EQ(logged.size() % 2, 0u);
        const std::size_t half = logged.size() / 2;
        ASSERT_GT(half, 0u);
        for (std::size_t i = 0; i < half; ++i) {
            EXPECT_TRUE(logged[i].ends_with("\t")) << logged[i];
            EXPECT_FALSE(logged[half + i].ends_with("\t")) << logged[half + i];
        }
    }
}

// A client installed a minute ago installs again with the services gone: with a warning when
// it tried them, silently and without a connection when offline; the files are the same.
TEST_F(CacheE2E, AClientInstallsAgainOfflineAndThroughAnOutage) {
    const fs::path first = temp_.path() / "first";
    RunResult installed = client(first);
    ASSERT_EQ(installed.exit_status, 0) << installed.err;
    const auto expected = snapshot(first / "versions");

    mirror().reset_requests();
    const fs::path offline = temp_.path() / "offline";
    std::vector<std::string> args = {"client", "-m",    kGame, "--loader-version",  kLoader,
                                     "-p",     "false", "-d",  shown_path(offline), "--offline"};
    RunResult quiet;
    const fs::path trace = temp_.path() / "connects";
    if (!installer_is_windows()) {
        std::vector<std::string> traced = {"-f",
                                           "-qq",
                                           "-e",
                                           "trace=socket,connect",
                                           "-o",
                                           trace.string(),
                                           installer_path().string()};
        traced.insert(traced.end(), args.begin(), args.end());
        // LeakSanitizer cannot work under ptrace: a sanitizer build leaves it out here.
        quiet = run_program("strace", traced, with_env(env_, {"ASAN_OPTIONS=detect_leaks=0"}), {},
                            std::chrono::seconds(120));
    } else {
        quiet = run(args);
    }
    ASSERT_EQ(quiet.exit_status, 0) << quiet.err;
    EXPECT_EQ(quiet.err.find(kUnreachable), std::string::npos) << quiet.err;
    EXPECT_EQ(snapshot(offline / "versions"), expected);
    EXPECT_EQ(mirror().requests(), std::vector<std::string>{});
    if (!installer_is_windows()) {
        const std::string calls = read_text(trace);
        EXPECT_EQ(calls.find("AF_INET"), std::string::npos) << calls;
        EXPECT_EQ(calls.find("connect("), std::string::npos) << calls;
    }

    const std::string base = mirror().base_url();
    mirror_.reset();  // the services are gone
    const fs::path again = temp_.path() / "again";
    RunResult survived = client(again);
    ASSERT_EQ(survived.exit_status, 0) << survived.err;
    EXPECT_NE(survived.err.find(std::string(kUnreachable) + "connect: " + base), std::string::npos)
        << survived.err;
    EXPECT_NE(survived.err.find("); using the copy cached "), std::string::npos) << survived.err;
    EXPECT_EQ(snapshot(again / "versions"), expected);
}

// Every document a server install reads survives its service failing, each on its own; an
// answer of the service (404) is believed.
TEST_F(CacheE2E, EachDocumentFallsBackToItsCopyWhenItsServiceFails) {
    RunResult warm = server(temp_.path() / "warm");
    ASSERT_EQ(warm.exit_status, 0) << warm.err;
    std::vector<std::string> documents;
    for (const auto& path : mirror().requests()) {
        if (!is_file_download(path))
            documents.push_back(path);
    }
    ASSERT_GE(documents.size(), 5u) << "manifest, details, intermediaries, loaders, profile";
    int n = 0;
    for (const auto& path : documents) {
        SCOPED_TRACE(path);
        for (bool reset : {false, true}) {
            mirror().clear_faults();
            if (reset)
                mirror().reset_connection(path);
            else
                mirror().set_fault(path, 503);
            RunResult run = server(temp_.path() / ("run" + std::to_string(n++)));
            ASSERT_EQ(run.exit_status, 0) << run.err;
            const std::string kind = reset ? "reset: " : "status 503: ";
            EXPECT_NE(run.err.find(std::string(kUnreachable) + kind + mirror().base_url() + path),
                      std::string::npos)
                << run.err;
        }
    }
    mirror().clear_faults();
    mirror().set_fault(documents.back(), 404);
    RunResult refused = server(temp_.path() / "refused");
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err.find(kUnreachable), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(std::string(kFailurePrefix)), std::string::npos) << refused.err;
}

// A second server directory takes every file with a digest from the cache: byte for byte the
// same installation, and only the files the metadata gives no digest for are downloaded again.
TEST_F(CacheE2E, ASecondServerDirectoryDownloadsOnlyWhatHasNoDigest) {
    const fs::path first = temp_.path() / "first";
    RunResult installed = server(first);
    ASSERT_EQ(installed.exit_status, 0) << installed.err;
    const std::vector<std::string> downloaded = file_downloads(mirror().requests());
    ASSERT_GT(downloaded.size(), 5u);

    mirror().reset_requests();
    const fs::path second = temp_.path() / "second";
    RunResult again = server(second);
    ASSERT_EQ(again.exit_status, 0) << again.err;
    // The metadata gives no digest for the project's intermediary or for asm-util.
    const std::vector<std::string> downloaded_again = file_downloads(mirror().requests());
    ASSERT_EQ(downloaded_again.size(), 2u);
    for (const std::string& path : downloaded_again) {
        EXPECT_TRUE(path.find("intermediary") != std::string::npos ||
                    path.find("/asm-util/") != std::string::npos)
            << path;
    }
    EXPECT_EQ(differences(downloaded_files(second), downloaded_files(first)),
              std::vector<std::string>{});

    RunResult info = run({"cache", "info", "--json"});
    ASSERT_EQ(info.exit_status, 0) << info.err;
    Json shown = Json::parse(info.out);
    EXPECT_EQ(shown["directory"], shown_path(cache_dir()));
    const std::size_t shared = downloaded.size() - downloaded_again.size();
    EXPECT_EQ(shown["files"]["entries"], shared);
    EXPECT_GT(shown["documents"]["entries"].get<int>(), 0);
    EXPECT_GT(shown["bytes"].get<long long>(), 0);
    RunResult listed = run({"cache", "info"});
    ASSERT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_NE(listed.out.find("Cache directory: " + shown_path(cache_dir())), std::string::npos);
    EXPECT_NE(listed.out.find("Files: " + std::to_string(shared) + " entries, "), std::string::npos)
        << listed.out;

    // A cached file altered on disk (its size kept) is not used: downloaded again, and right.
    fs::path altered;
    for (const auto& entry : fs::directory_iterator(cache_dir() / "files")) {
        if (fs::file_size(entry.path()) > 0 && altered.empty())
            altered = entry.path();
    }
    ASSERT_FALSE(altered.empty());
    std::string bytes = read_text(altered);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
    fs::remove(altered);  // a link shared with the installations: break it, keep theirs
    write_text(altered, bytes);
    mirror().reset_requests();
    const fs::path third = temp_.path() / "third";
    RunResult repaired = server(third);
    ASSERT_EQ(repaired.exit_status, 0) << repaired.err;
    EXPECT_EQ(file_downloads(mirror().requests()).size(), downloaded_again.size() + 1);
    EXPECT_EQ(differences(downloaded_files(third), downloaded_files(first)),
              std::vector<std::string>{});

    RunResult cleaned = run({"cache", "clean"});
    ASSERT_EQ(cleaned.exit_status, 0) << cleaned.err;
    EXPECT_TRUE(cleaned.out.starts_with("Removed ")) << cleaned.out;
    Json empty = Json::parse(run({"cache", "info", "--json"}).out);
    EXPECT_EQ(empty["entries"], 0);
    EXPECT_EQ(differences(downloaded_files(third), downloaded_files(first)),
              std::vector<std::string>{})
        << "the installations keep their files";
}

TEST_F(CacheE2E, OfflineWithoutTheEntriesNamesTheFirstMissingUrl) {
    RunResult missing = run({"--offline", "game-versions"});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_NE(
        missing.err.find(std::string(kFailurePrefix) + "Not in the cache: " + mirror().base_url()),
        std::string::npos)
        << missing.err;
    EXPECT_TRUE(missing.err.ends_with(" (offline)") || missing.err.ends_with(" (offline)\n"))
        << missing.err;
    RunResult from_environment = run({"game-versions"}, {"TAMSEL_OFFLINE=1"});
    EXPECT_EQ(from_environment.exit_status, 1);
    EXPECT_EQ(mirror().requests(), std::vector<std::string>{});

    // With the documents but not the files, a server install names the first missing file.
    ASSERT_EQ(run({"game-versions"}).exit_status, 0);
    RunResult files = run({"server", "-m", kGame, "--loader-version", kLoader, "-d",
                           shown_path(temp_.path() / "s"), "--offline"});
    EXPECT_EQ(files.exit_status, 1);
    EXPECT_NE(files.err.find("Not in the cache: "), std::string::npos) << files.err;
}

// A complete installation starts offline, with nothing from the cache either.
TEST_F(CacheE2E, AnInstalledServerStartsOffline) {
    if (installer_is_windows())
        GTEST_SKIP() << "the stand-in java is a Linux script";
    const fs::path dir = temp_.path() / "server";
    ASSERT_EQ(server(dir).exit_status, 0);
    const fs::path java = temp_.path() / "java";
    write_text(java, "#!/bin/sh\necho started\n");
    fs::permissions(java, fs::perms::owner_all);
    fs::remove_all(cache_dir());
    mirror_.reset();
    RunResult started = run({"server", "-m", kGame, "--loader-version", kLoader, "-d", dir.string(),
                             "run", "--offline", "--java", java.string()});
    EXPECT_EQ(started.exit_status, 0) << started.err;
    EXPECT_EQ(started.out, "started\n");
}

// Two runs filling one cache at once both succeed and leave entries a third run can use.
TEST_F(CacheE2E, ConcurrentRunsShareOneCache) {
    RunResult a, b;
    std::thread other([&] { a = client(temp_.path() / "a"); });
    b = client(temp_.path() / "b");
    other.join();
    ASSERT_EQ(a.exit_status, 0) << a.err;
    ASSERT_EQ(b.exit_status, 0) << b.err;
    RunResult offline = client(temp_.path() / "c", {"--offline"});
    ASSERT_EQ(offline.exit_status, 0) << offline.err;
    EXPECT_EQ(snapshot(temp_.path() / "c" / "versions"), snapshot(temp_.path() / "a" / "versions"));
    for (const auto& entry : fs::recursive_directory_iterator(cache_dir()))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

// Without TAMSEL_CACHE_DIR the cache is under the user's cache directory; set and empty, there
// is none.
TEST_F(CacheE2E, TheCacheDirectoryComesFromTheEnvironment) {
    if (installer_is_windows())
        GTEST_SKIP() << "the Windows build keeps it under %LOCALAPPDATA% of the Wine prefix";
    const fs::path home = temp_.path() / "home";
    fs::create_directories(home);
    std::vector<std::string> env = with_env(mirror().env(), {"HOME=" + home.string()});
    ASSERT_EQ(run_installer({"game-versions"}, with_env(env, {"TAMSEL_CACHE_DIR="})).exit_status,
              0);
    EXPECT_FALSE(fs::exists(home / ".cache"));
    // Through env(1): the test runner sets the variable (empty) for every run it starts.
    auto unset = [&](const std::vector<std::string>& more) {
        return run_program("env",
                           {"-u", "TAMSEL_CACHE_DIR", installer_path().string(), "game-versions"},
                           with_env(env, more));
    };
    ASSERT_EQ(unset({}).exit_status, 0);
    EXPECT_TRUE(fs::is_directory(home / ".cache" / "tamsel-installer" / "documents"));
    ASSERT_EQ(unset({"XDG_CACHE_HOME=" + (home / "xdg").string()}).exit_status, 0);
    EXPECT_TRUE(fs::is_directory(home / "xdg" / "tamsel-installer" / "documents"));
}

}  // namespace
}  // namespace tamsel::e2e
