// The mmc command against unusual remote values and runs that end part way: values that look
// like the instance templates' placeholders, runs killed while the instance is written and what
// such runs leave behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/zip_inspect.h"

namespace tamsel::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tamsel::testing::ChildFds;
using tamsel::testing::entry_names;
using tamsel::testing::expect_valid_zip;
using tamsel::testing::make_pipe;
using tamsel::testing::Pipe;
using tamsel::testing::read_text;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;

constexpr const char* kProfilePath = "/meta/v3/versions/fabric-loader/1.8.9/0.16.10/profile/json";

// The text of one archive entry as unzip extracts it.
std::string unzip_entry(const fs::path& archive, const std::string& name) {
    RunResult content = run_program("unzip", {"-p", archive.string(), name});
    EXPECT_EQ(content.exit_status, 0) << content.err;
    return content.out;
}

// Reads `fd` until `text` has come; false when it has not within a minute.
bool read_until(int fd, const std::string& text) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (seen.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pollfd wanted{fd, POLLIN, 0};
        if (::poll(&wanted, 1, 1000) <= 0)
            continue;
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// Where the main thread of `pid` sleeps in the kernel, e.g. "pipe_write" (or
// "anon_pipe_write", by kernel version) while it waits to write to a full pipe.
std::string wait_channel(pid_t pid) {
    return read_text("/proc/" + std::to_string(pid) + "/wchan");
}

class MmcHostileE2E : public SharedMirrorTest {
  protected:
    // Makes the mirror list game version `id` (with the documents of 1.8.9) and fabric loader
    // version `loader`, and serve the 1.8.9 client profile as theirs.
    void serve_versions(const std::string& id, const std::string& loader) {
        Json manifest = Json::parse(mirror().fetch("/mc-versions/version_manifest.json"));
        for (Json& version : manifest["versions"]) {
            if (version["id"] == "1.8.9")
                version["id"] = id;
        }
        mirror().set_fault("/mc-versions/version_manifest.json", 200, manifest.dump());
        Json intermediaries = Json::parse(mirror().fetch("/meta/v3/versions/intermediary"));
        intermediaries.push_back({{"version", id},
                                  {"stable", true},
                                  {"maven", "net.tamselmc:varnel-intermediary:" + id},
                                  {"versionNoSide", id}});
        mirror().set_fault("/meta/v3/versions/intermediary", 200, intermediaries.dump());
        Json loaders = Json::parse(mirror().fetch("/meta/v3/versions/fabric-loader"));
        loaders.push_back({{"separator", "."},
                           {"build", 10},
                           {"maven", "net.fabricmc:fabric-loader:" + loader},
                           {"version", loader},
                           {"stable", true},
                           {"versionNoSide", loader}});
        mirror().set_fault("/meta/v3/versions/fabric-loader", 200, loaders.dump());
        mirror().set_fault("/mc-versions/version/manifest/" + id + ".json", 200,
                           mirror().fetch("/mc-versions/version/manifest/1.8.9.json"));
        std::string profile =
            mirror().fetch("/meta/v3/versions/fabric-loader/1.8.9/0.16.10/profile/json");
        mirror().set_fault("/meta/v3/versions/fabric-loader/" + id + "/" + loader + "/profile/json",
                           200, profile);
    }
};

// ---- Placeholders in remote values ----------------------------------------------------------

// A game or loader version that holds the text of a template placeholder is written as it came,
// in the component list and the intermediary patch alike.
TEST_F(MmcHostileE2E, ValuesThatLookLikePlaceholdersStayAsTheyCame) {
    struct Case {
        std::string id;
        std::string loader;
    };
    const Case cases[] = {
        {"1.8.9${lwjgl_version}", "0.16.10"},
        {"1.8.9", "0.16.10${lwjgl_uid}"},
        {"1.8.9${intermediary_ver}${loader_name}", "0.16.10${mc_version}${lwjgl_major_ver}"},
    };
    // A failed assertion ends its case alone.
    auto check = [&](const Case& c) {
        mirror().clear_faults();
        serve_versions(c.id, c.loader);
        TempDir output;
        RunResult result = run_installer({"mmc", "-m", c.id, "--loader-version", c.loader,
                                          "--generate-zip", "false", "-d", output.path().string()},
                                         mirror().env());
        ASSERT_EQ(result.exit_status, 0) << result.err;

        const fs::path instance = output.path() / ("Tamsel-" + c.id);
        Json pack = Json::parse(read_text(instance / "mmc-pack.json"));
        const Json& components = pack["components"];
        EXPECT_EQ(components[0]["version"], "2.9.4-nightly-20150209");
        EXPECT_EQ(components[0]["uid"], "org.lwjgl");
        EXPECT_EQ(components[1]["version"], c.id);
        EXPECT_EQ(components[1]["cachedVersion"], c.id);
        EXPECT_EQ(components[2]["version"], c.id);
        EXPECT_EQ(components[2]["cachedVersion"], c.id);
        EXPECT_EQ(components[2]["cachedRequires"][0]["equals"], c.id);
        EXPECT_EQ(components[3]["version"], c.loader);
        EXPECT_EQ(components[3]["cachedVersion"], c.loader);
        EXPECT_EQ(components[3]["cachedName"], "Fabric Loader");

        Json intermediary =
            Json::parse(read_text(instance / "patches" / "net.fabricmc.intermediary.json"));
        EXPECT_EQ(intermediary["version"], c.id);
        EXPECT_EQ(intermediary["requires"][0]["equals"], c.id);
        EXPECT_EQ(intermediary["libraries"][0]["name"], "net.tamselmc:varnel-intermediary:" + c.id);
        Json game = Json::parse(read_text(instance / "patches" / "net.minecraft.json"));
        EXPECT_EQ(game["version"], c.id);
        EXPECT_NE(read_text(instance / "instance.cfg").find("\nname=TamselMC " + c.id + "\n"),
                  std::string::npos);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + " / " + c.loader);
        check(c);
    }
}

// ---- Runs that end part way --------------------------------------------------------------

// Runs the installer and kills it with SIGKILL while it writes its "Generating ..." line, once
// everything is fetched (for a directory, after its temporary directory is made): the loader
// profile is held back until the line before has come, then standard error (a pipe) is
// filled, so that the line blocks.
void kill_at_generating(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        Mirror& mirror) {
    mirror.set_stalled(kProfilePath);
    Pipe err = make_pipe();
    TempDir home;
    std::vector<std::string> full_env = {tamsel::testing::path_entry(),
                                         "HOME=" + home.path().string()};
    full_env.insert(full_env.end(), env.begin(), env.end());
    pid_t pid = tamsel::testing::spawn_process(installer_path(), args, full_env, {},
                                               ChildFds{.err = err.write_end.get()});
    bool held = read_until(err.read_end.get(), "Fetching library information...");
    EXPECT_TRUE(held) << "the installer never waited for the loader profile";
    // Through a description of our own: O_NONBLOCK on the shared one would reach the child.
    tamsel::testing::Fd filling(::open(
        ("/proc/self/fd/" + std::to_string(err.write_end.get())).c_str(), O_WRONLY | O_NONBLOCK));
    EXPECT_GE(filling.get(), 0);
    // Whole pages, then single bytes for the room a page no longer fits in.
    const std::string filler(4096, '.');
    for (size_t size : {filler.size(), size_t{1}}) {
        while (::write(filling.get(), filler.data(), size) > 0) {
        }
    }
    mirror.clear_faults();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (held && !wait_channel(pid).ends_with("pipe_write")) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the installer never blocked on its log, last in "
                          << wait_channel(pid);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    EXPECT_EQ(tamsel::testing::wait_exit_status(pid), -1);
}

// Runs the installer with files limited to 4 KiB and without a handler for the signal that
// going past the limit raises: the kernel kills it in the middle of its first larger file,
// the icon (about 10 KB).
void kill_at_file_size_limit(const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
    std::vector<std::string> limited = {"--fsize=4096", "--core=0", installer_path().string()};
    limited.insert(limited.end(), args.begin(), args.end());
    RunResult run = run_program("prlimit", limited, env);
    EXPECT_EQ(run.exit_status, -1) << run.err;
    EXPECT_EQ(run.err.find("Done!"), std::string::npos) << run.err;
}

// Whether `name` is what a run building `target` names its temporary file or directory.
bool is_staging_name(const std::string& name, const std::string& target) {
    static const std::regex pattern(R"(\.[0-9]+-[0-9]+-[0-9]+\.part)");
    return name.starts_with(target) && std::regex_match(name.substr(target.size()), pattern);
}

// A run killed while it writes the instance leaves the earlier zip as it was, or no directory
// instance; the next run completes the instance and removes what the killed one left.
TEST_F(MmcHostileE2E, KilledRunLeavesTheEarlierStateAndTheNextRunCompletes) {
    if (installer_is_windows())
        GTEST_SKIP() << "the installer is killed through Linux facilities (/proc, RLIMIT_FSIZE)";
    enum class Kill { AtGenerating, AtFileSizeLimit };
    struct Case {
        const char* label;
        bool zip;
        Kill kill;
        bool begun;  // whether the killed run had begun to write (its line comes after, for
                     // a directory, or before, for a zip)
    };
    const Case cases[] = {
        {"zip, SIGKILL", true, Kill::AtGenerating, false},
        {"directory, SIGKILL", false, Kill::AtGenerating, true},
        {"zip, killed part way through the files", true, Kill::AtFileSizeLimit, true},
        {"directory, killed part way through the files", false, Kill::AtFileSizeLimit, true},
    };
    // What a run that nothing stops writes.
    TempDir reference;
    RunResult complete = run_installer({"mmc", "-m", "1.8.9", "--loader-version", "0.16.10",
                                        "--generate-zip", "false", "-d", reference.path().string()},
                                       mirror().env());
    ASSERT_EQ(complete.exit_status, 0) << complete.err;
    const auto expected = snapshot(reference.path() / "Tamsel-1.8.9");

    // A failed assertion ends its case alone.
    auto check = [&](const Case& c) {
        mirror().clear_faults();
        TempDir output;
        const std::string name = c.zip ? "Tamsel-1.8.9.zip" : "Tamsel-1.8.9";
        const fs::path instance = output.path() / name;
        const std::vector<std::string> args = {"mmc",
                                               "-m",
                                               "1.8.9",
                                               "--loader-version",
                                               "0.16.10",
                                               "--generate-zip",
                                               c.zip ? "true" : "false",
                                               "-d",
                                               output.path().string()};
        std::string earlier;  // the zip of an earlier run, of another loader version
        if (c.zip) {
            RunResult first = run_installer(
                {"mmc", "-m", "1.8.9", "--loader-version", "0.16.9", "-d", output.path().string()},
                mirror().env());
            ASSERT_EQ(first.exit_status, 0) << first.err;
            earlier = read_text(instance);
        }

        if (c.kill == Kill::AtGenerating)
            kill_at_generating(args, mirror().env(), mirror());
        else
            kill_at_file_size_limit(args, mirror().env());

        if (c.zip) {
            ASSERT_TRUE(fs::is_regular_file(instance));
            EXPECT_TRUE(read_text(instance) == earlier) << "the earlier zip changed";
            expect_valid_zip(instance);
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(instance)));
        }
        size_t staged = 0;
        for (const std::string& left : entry_names(output.path())) {
            if (left != name) {
                EXPECT_TRUE(is_staging_name(left, name)) << left;
                ++staged;
            }
        }
        EXPECT_EQ(staged, c.begun ? 1u : 0u);

        RunResult next = run_installer(args, mirror().env());
        ASSERT_EQ(next.exit_status, 0) << next.err;
        EXPECT_EQ(entry_names(output.path()), std::vector<std::string>{name})
            << "leftovers of the killed run stay";
        if (c.zip) {
            expect_valid_zip(instance);
            EXPECT_EQ(unzip_entry(instance, "mmc-pack.json"), expected.at("mmc-pack.json"));
            EXPECT_EQ(unzip_entry(instance, "tamsel.png"), expected.at("tamsel.png"));
        } else {
            EXPECT_EQ(snapshot(instance), expected);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        check(c);
    }
}

// A write that fails part way (here: the file size limit, its signal ignored) leaves the
// earlier zip, or no directory instance, and the failure names the instance's own file.
TEST_F(MmcHostileE2E, FailedWriteLeavesTheEarlierStateAndNamesTheInstance) {
    if (installer_is_windows())
        GTEST_SKIP() << "the failed writes come from a Linux file size limit (RLIMIT_FSIZE)";
    for (bool zip : {true, false}) {
        SCOPED_TRACE(zip ? "zip" : "directory");
        TempDir output;
        const fs::path dir = fs::canonical(output.path());
        const std::string name = zip ? "Tamsel-1.8.9.zip" : "Tamsel-1.8.9";
        std::string earlier;
        if (zip) {
            RunResult first = run_installer(
                {"mmc", "-m", "1.8.9", "--loader-version", "0.16.9", "-d", dir.string()},
                mirror().env());
            ASSERT_EQ(first.exit_status, 0) << first.err;
            earlier = read_text(dir / name);
        }
        RunResult run = run_program("/bin/sh",
                                    {"-c", "trap '' XFSZ; exec prlimit --fsize=4096 \"$0\" \"$@\"",
                                     installer_path().string(), "mmc", "-m", "1.8.9",
                                     "--generate-zip", zip ? "true" : "false", "-d", dir.string()},
                                    mirror().env());
        EXPECT_EQ(run.exit_status, 1);
        const std::string failed_file = zip ? name : name + "/tamsel.png";
        EXPECT_TRUE(run.err.ends_with(std::string(kFailurePrefix) +
                                      "I/O error: kind Other, code 27, message \"File too "
                                      "large\", path \"" +
                                      (dir / failed_file).string() + "\"\n"))
            << run.err;
        EXPECT_EQ(entry_names(dir),
                  zip ? std::vector<std::string>{name} : std::vector<std::string>{});
        if (zip) {
            EXPECT_TRUE(read_text(dir / name) == earlier) << "the earlier zip changed";
        }
    }
}

// A run removes, beside the instance it writes, the temporary files and directories of its
// own naming that no running process can still be writing, and nothing else.
TEST_F(MmcHostileE2E, RemovesOnlyTheLeftoversOfItsOwnTargetThatNoRunningProcessWrites) {
    TempDir output;
    const fs::path dir = output.path();
    const std::string dead = "2000000000";  // above every Linux pid_max
    const std::string live = std::to_string(::getpid());
    // Removed by the zip run:
    const std::vector<std::string> zip_leftovers = {
        "Tamsel-1.8.9.zip." + dead + "-0-0.part",
        "Tamsel-1.8.9.zip." + dead + "-12-3.part",
        "Tamsel-1.8.9.zip.99999999999999999999999-0-0.part",
        "Tamsel-1.8.9.zip.0-0-0.part",
    };
    // A leftover that is a link to a directory goes as a link (Wine shows no Unix link to a
    // directory as one).
    const std::string link_leftover = "Tamsel-1.8.9.zip." + dead + "-0-1.part";
    // Removed by the directory run:
    const std::string dir_leftover = "Tamsel-1.8.9." + dead + "-0-0.part";
    // Left by both:
    std::vector<std::string> kept = {
        "Tamsel-1.8.9.zip." + dead + "-0-0.part.keep",
        "Tamsel-1.8.9.zip." + dead + "-0.part",
        "Tamsel-1.8.9.zip.x" + dead + "-0-0.part",
        "Tamsel-1.8.9.zip.-0-0.part",
        "Tamsel-1.8.9.zip" + dead + "-0-0.part",
        "Tamsel-1.8.99.zip." + dead + "-0-0.part",
        "Tamsel-1.8.9.zi." + dead + "-0-0.part",
        "precious",
        "sub",
    };
    // The Windows build sees other process ids than ours.
    if (!installer_is_windows())
        kept.push_back("Tamsel-1.8.9.zip." + live + "-0-0.part");
    fs::create_directories(dir / "precious");
    fs::create_directories(dir / "sub");
    fs::create_directories(dir / dir_leftover / "patches");
    for (const std::string& name : zip_leftovers)
        write_text(dir / name, "partial");
    for (const std::string& name : kept)
        if (name != "precious" && name != "sub")
            write_text(dir / name, "someone else's");
    write_text(dir / "precious" / "kept.txt", "precious");
    if (!installer_is_windows())
        fs::create_directory_symlink(dir / "precious", dir / link_leftover);
    write_text(dir / "sub" / ("Tamsel-1.8.9.zip." + dead + "-0-0.part"), "another directory");
    write_text(dir / dir_leftover / "patches" / "net.minecraft.json", "partial");

    RunResult zip_run = run_installer({"mmc", "-m", "1.8.9", "-d", dir.string()}, mirror().env());
    ASSERT_EQ(zip_run.exit_status, 0) << zip_run.err;
    std::vector<std::string> expected = kept;
    expected.push_back("Tamsel-1.8.9.zip");
    expected.push_back(dir_leftover);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entry_names(dir), expected);
    EXPECT_EQ(read_text(dir / "precious" / "kept.txt"), "precious");
    EXPECT_EQ(entry_names(dir / "sub").size(), 1u);
    expect_valid_zip(dir / "Tamsel-1.8.9.zip");

    RunResult dir_run = run_installer(
        {"mmc", "-m", "1.8.9", "--generate-zip", "false", "-d", dir.string()}, mirror().env());
    ASSERT_EQ(dir_run.exit_status, 0) << dir_run.err;
    expected.erase(std::find(expected.begin(), expected.end(), dir_leftover));
    expected.push_back("Tamsel-1.8.9");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entry_names(dir), expected);
    for (const std::string& name : kept) {
        if (name != "precious" && name != "sub") {
            EXPECT_EQ(read_text(dir / name), "someone else's") << name;
        }
    }
}

}  // namespace
}  // namespace tamsel::e2e
