/*
 * Builds launcher directories in a temporary place, runs parse_leftover, open and replace on them,
 * and compares what is on disk afterwards. make_version lays out the state before a run, tree
 * turns a directory into a map from relative path to content, and expected_tree makes the same
 * kind of map from the requested versions. One map comparison therefore catches a missing, a
 * changed and an extra file alike. An opened VersionsDirectory keeps its lock until its scope
 * ends, which the threaded test relies on to keep each open and replace together.
 */
#include "actions/client/version_directories.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

namespace tamsel::actions::client {
namespace {

namespace stdfs = std::filesystem;
using tamsel::testing::entry_names;
using tamsel::testing::read_text;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;

// Opening creates this file and it stays after the object is gone, so the expected listings of
// "versions" have to include it.
constexpr const char* kLock = ".versions.lock";

// Every file below `root` by relative path with its content, directories as "/".
std::map<std::string, std::string> tree(const stdfs::path& root) {
    // Sorted by path, so a comparison does not depend on the order in which the file system lists
    // entries.
    std::map<std::string, std::string> files;
    for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
        const std::string name = stdfs::relative(entry.path(), root).generic_string();
        // Tested before is_directory, which follows links: a link to a directory would pass as a
        // directory, and a dangling one would go to read_text. The iterator itself does not
        // descend into linked directories by default.
        if (entry.is_symlink())
            files[name] = "-> " + stdfs::read_symlink(entry.path()).string();
        else
            files[name] = entry.is_directory() ? std::string(1, '/') : read_text(entry.path());
    }
    return files;
}

// A version directory as a run writes it, with `extra` files beside the jar and description.
void make_version(const stdfs::path& directory, const std::string& name,
                  const std::string& description, const std::vector<std::string>& extra = {}) {
    stdfs::create_directories(directory);
    write_text(directory / (name + ".jar"), "");
    write_text(directory / (name + ".json"), description);
    for (const std::string& file : extra)
        write_text(directory / file, "extra");
}

TEST(Leftovers, OnlyTheTwoTemporaryPatternsMatch) {
    struct Case {
        const char* entry;
        std::optional<std::size_t> name_length;  // nothing: no leftover
        bool moved_aside = false;
    };
    // name_length counts the characters before the temporary suffix: "1.8.9-vanilla" has 13, and
    // "x.1-2-3.part" in the fifth case has 12. The last three entries leave an empty name, "." and
    // "..", which match the pattern but are no safe path components.
    const Case cases[] = {
        {"1.8.9-vanilla.4242-0-0.part", 13},
        {"1.8.9-vanilla.4242-1-17.old.part", 13, true},
        {"fabric-loader-0.16.10-1.8.9-tamsel.1-0-0.part", 34},
        {"x.1-2-3.old.part", 1, true},
        // The name may itself look like a leftover; only the last suffix counts.
        {"x.1-2-3.part.4-5-6.part", 12},
        {"1.8.9-vanilla", std::nullopt},
        {"1.8.9-vanilla.part", std::nullopt},
        {"1.8.9-vanilla.old.part", std::nullopt},
        {"1.8.9-vanilla.4242-0.part", std::nullopt},
        {"1.8.9-vanilla.4242-0-0-0.part", std::nullopt},
        {"1.8.9-vanilla.4242-a-0.part", std::nullopt},
        {"1.8.9-vanilla.-0-0.part", std::nullopt},
        {"1.8.9-vanilla4242-0-0.part", std::nullopt},
        {"1.8.9-vanilla.4242-0-0.partial", std::nullopt},
        {"1.8.9-vanilla.4242-0-0.part.json", std::nullopt},
        {"1.8.9-vanilla.json.tmp-aB3xZ9", std::nullopt},
        {".4242-0-0.part", std::nullopt},
        {"..4242-0-0.part", std::nullopt},
        {"...4242-0-0.old.part", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        std::optional<Leftover> leftover = parse_leftover(c.entry);
        // Stops the test on a mismatch, so that below a present leftover also means that
        // c.name_length holds a value to read.
        ASSERT_EQ(leftover.has_value(), c.name_length.has_value());
        if (leftover) {
            EXPECT_EQ(leftover->name_length, *c.name_length);
            EXPECT_EQ(leftover->moved_aside, c.moved_aside);
        }
    }
}

// Killed runs leave directories half built, built but never renamed in, moved aside with the
// new one in place, and moved aside with nothing after it: only the last goes back.
TEST(Leftovers, OpeningRemovesThemAndPutsBackAnOrphanedOldDirectory) {
    TempDir dir;
    const stdfs::path versions = dir.path() / "versions";
    make_version(versions / "1.8.9-vanilla", "1.8.9-vanilla", "current");
    // Half built: the jar is there but the description is not.
    stdfs::create_directories(versions / "1.8.9-vanilla.4242-0-0.part");
    write_text(versions / "1.8.9-vanilla.4242-0-0.part" / "1.8.9-vanilla.jar", "");
    // The name this was moved aside from is in use again, so this copy is removed and "current"
    // stays.
    make_version(versions / "1.8.9-vanilla.4242-0-0.old.part", "1.8.9-vanilla", "older");
    // Nothing has the name "1.12.2-vanilla", so this directory goes back to it. The complete
    // ".part" beside it is not used instead: the result must have the description "old" and the
    // extra file "natives".
    make_version(versions / "1.12.2-vanilla.77-0-0.old.part", "1.12.2-vanilla", "old", {"natives"});
    make_version(versions / "1.12.2-vanilla.77-0-0.part", "1.12.2-vanilla", "new");
    // A link is removed as a link.
    make_version(dir.path() / "elsewhere", "elsewhere", "kept");
    // The target lies outside "versions". Removal that followed the link would empty it, which the
    // snapshot taken below would show.
    stdfs::create_directory_symlink(dir.path() / "elsewhere", versions / "linked.5-1-0.part");
    // Not of these patterns: left alone.
    make_version(versions / "1.8.9", "1.8.9", "the launcher's");
    // These names come close to the patterns: this one has no numbers, and the next has two where
    // three are needed.
    make_version(versions / "mine.part", "mine", "mine");
    write_text(versions / "notes.1-2.part", "notes");
    write_text(versions / "1.8.9-vanilla.json.tmp-aB3xZ9", "stray");
    const auto elsewhere = tree(dir.path() / "elsewhere");

    Result<VersionsDirectory> opened = VersionsDirectory::open(versions);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(
        entry_names(versions),
        (std::vector<std::string>{kLock, "1.12.2-vanilla", "1.8.9", "1.8.9-vanilla",
                                  "1.8.9-vanilla.json.tmp-aB3xZ9", "mine.part", "notes.1-2.part"}));
    EXPECT_EQ(read_text(versions / "1.8.9-vanilla" / "1.8.9-vanilla.json"), "current");
    EXPECT_EQ(
        tree(versions / "1.12.2-vanilla"),
        (std::map<std::string, std::string>{
            {"1.12.2-vanilla.jar", ""}, {"1.12.2-vanilla.json", "old"}, {"natives", "extra"}}));
    EXPECT_EQ(tree(dir.path() / "elsewhere"), elsewhere);
}

TEST(Leftovers, MissingVersionsDirectoryIsCreated) {
    TempDir dir;
    // Neither "launcher" nor "versions" exists yet, so the parent has to be created too.
    const stdfs::path versions = dir.path() / "launcher" / "versions";
    Result<VersionsDirectory> opened = VersionsDirectory::open(versions);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(entry_names(versions), std::vector<std::string>{kLock});
}

TEST(Leftovers, FileInPlaceOfTheVersionsDirectoryIsAnIoError) {
    TempDir dir;
    write_text(dir.path() / "versions", "");
    Result<VersionsDirectory> opened = VersionsDirectory::open(dir.path() / "versions");
    ASSERT_FALSE(opened);
    // rfind with position 0 can match just at the start, which makes this a prefix test.
    EXPECT_EQ(opened.error().message.rfind("I/O error", 0), 0u) << opened.error().message;
}

const std::vector<VersionFiles> kDirectories = {
    {"1.8.9-vanilla", R"({"id":"1.8.9-vanilla"})"},
    {"fabric-loader-0.16.10-1.8.9-tamsel", R"({"inheritsFrom":"1.8.9-vanilla"})"},
};

// Uses the notation of tree: "/" for a directory, and paths relative to "versions". A version
// named "a" gives the keys "a", "a/a.jar" and "a/a.json".
std::map<std::string, std::string> expected_tree(const std::vector<VersionFiles>& directories) {
    std::map<std::string, std::string> files;
    for (const VersionFiles& d : directories) {
        files[d.name] = "/";
        files[d.name + "/" + d.name + ".jar"] = "";
        files[d.name + "/" + d.name + ".json"] = d.description;
    }
    return files;
}

// Whatever is at a version's name before, afterwards it holds exactly the jar and description.
TEST(ReplaceVersions, WhateverWasThereBecomesTheNewDirectory) {
    struct Case {
        const char* label;
        void (*make)(const stdfs::path& directory, const std::string& name);
    };
    const Case cases[] = {
        {"nothing", [](const stdfs::path&, const std::string&) {}},
        {"an earlier installation used by the launcher",
         [](const stdfs::path& directory, const std::string& name) {
             // Stale content both at the top and two levels down: writing the new files into the
             // old directory would leave it behind.
             make_version(directory, name, "old", {"stale.txt"});
             stdfs::create_directories(directory / "natives" / "deep");
             write_text(directory / "natives" / "deep" / "lib.so", "native");
         }},
        {"a regular file",
         [](const stdfs::path& directory, const std::string&) { write_text(directory, "x"); }},
        {"a dangling link", [](const stdfs::path& directory,
                               const std::string&) { stdfs::create_symlink("absent", directory); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const stdfs::path versions = dir.path() / "versions";
        stdfs::create_directory(versions);
        for (const VersionFiles& d : kDirectories)
            c.make(versions / d.name, d.name);

        Result<VersionsDirectory> opened = VersionsDirectory::open(versions);
        ASSERT_TRUE(opened) << opened.error().message;
        Status replaced = opened->replace(kDirectories);
        ASSERT_TRUE(replaced) << replaced.error().message;
        auto expected = expected_tree(kDirectories);
        // The comparison covers the whole of "versions", so a temporary or moved aside directory
        // left by replace would fail it as well.
        expected[kLock] = "";
        EXPECT_EQ(tree(versions), expected);
    }
}

// A directory that cannot be built (its temporary name is too long for the file system) fails
// the whole replacement before anything in place changes.
TEST(ReplaceVersions, FailedBuildChangesNothing) {
    TempDir dir;
    const stdfs::path versions = dir.path() / "versions";
    // With ".json" the long name has 255 bytes, the usual limit for one name, so the earlier
    // version can still be made. A suffix as short as ".1-0-0.part" brings it to 261. The first
    // directory can be built, so the test also shows that a finished build is not put in place
    // when a later one fails.
    const std::vector<VersionFiles> directories = {
        {"1.8.9-vanilla", "new"},
        {std::string(250, 'l'), "new"},
    };
    for (const VersionFiles& d : directories)
        make_version(versions / d.name, d.name, "old", {"natives"});
    Result<VersionsDirectory> opened = VersionsDirectory::open(versions);
    ASSERT_TRUE(opened) << opened.error().message;
    // Taken after opening, so that the lock file is in both snapshots.
    const auto before = tree(versions);

    Status replaced = opened->replace(directories);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message.rfind("I/O error", 0), 0u) << replaced.error().message;
    EXPECT_EQ(tree(versions), before);
}

// Replacements started together take turns on the lock: each succeeds, and each name ends up
// holding one whole version from one of them, with nothing else left in "versions".
TEST(ReplaceVersions, ConcurrentReplacementsAllSucceed) {
    TempDir dir;
    const stdfs::path versions = dir.path() / "versions";
    constexpr std::size_t kWriters = 6;
    std::vector<std::vector<VersionFiles>> writes;
    for (std::size_t i = 0; i < kWriters; ++i) {
        // The writers compete for one shared name, and each also has a name of its own that no
        // other writer touches.
        writes.push_back({{"1.8.9-vanilla", "vanilla " + std::to_string(i)},
                          {"loader-" + std::to_string(i), "loader " + std::to_string(i)}});
    }
    // "versions" is kept between rounds: the first round also races to create it, and later rounds
    // replace directories that exist.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<Status> results(kWriters);
        std::vector<std::thread> threads;
        // Holds the threads back until the last one has started, so that their calls to open
        // overlap.
        std::latch start(kWriters);
        for (std::size_t i = 0; i < kWriters; ++i) {
            // The index is captured by value because the loop goes on changing it. The rest is
            // captured by reference, which holds because the threads are joined before those
            // objects go away.
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                Result<VersionsDirectory> opened = VersionsDirectory::open(versions);
                // The object lives to the end of the lambda, so the lock covers the whole replace.
                // Each thread writes its own element of results, which needs no further locking.
                results[i] = opened ? opened->replace(writes[i]) : Status(fail(opened));
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        for (const Status& result : results)
            ASSERT_TRUE(result) << result.error().message;

        std::map<std::string, std::string> expected{{kLock, ""}};
        for (std::size_t i = 0; i < kWriters; ++i)
            expected.merge(expected_tree({writes[i][1]}));
        // The writer that came last is not known beforehand, so the expected tree takes the
        // description found on disk, after a check that one of the writers could have written it.
        const std::string vanilla = read_text(versions / "1.8.9-vanilla" / "1.8.9-vanilla.json");
        ASSERT_EQ(vanilla.rfind("vanilla ", 0), 0u) << vanilla;
        expected.merge(expected_tree({{"1.8.9-vanilla", vanilla}}));
        EXPECT_EQ(tree(versions), expected);
    }
}

}  // namespace
}  // namespace tamsel::actions::client
