#include "net/cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "support/files.h"

namespace tamsel::net {
namespace {

namespace stdfs = std::filesystem;
using tamsel::testing::read_text;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;

const std::string kUrl = "https://meta.test/v2/versions/loader";
const std::string kOtherUrl = "https://meta.test/v2/versions/game";

// The one entry file below `directory`.
stdfs::path only_entry(const stdfs::path& directory) {
    std::vector<stdfs::path> found;
    for (const auto& entry : stdfs::directory_iterator(directory))
        found.push_back(entry.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? stdfs::path() : found.front();
}

TEST(CacheDocuments, KeepsBodyAndValidatorsPerUrl) {
    TempDir dir;
    Cache cache(dir.path());
    EXPECT_FALSE(cache.document(kUrl));
    cache.store_document(kUrl, "[1,2]", {"\"e1\"", "Sat, 02 Jan 2027 10:00:00 GMT"});
    cache.store_document(kOtherUrl, "{}", {});
    auto found = cache.document(kUrl);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found->body, "[1,2]");
    EXPECT_EQ(found->validators.etag, "\"e1\"");
    EXPECT_EQ(found->validators.last_modified, "Sat, 02 Jan 2027 10:00:00 GMT");
    EXPECT_LE(SystemClock::now() - found->fetched, std::chrono::minutes(1));
    // A later store replaces the copy.
    cache.store_document(kUrl, "[3]", {"\"e2\"", ""});
    found = cache.document(kUrl);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found->body, "[3]");
    EXPECT_EQ(found->validators.etag, "\"e2\"");
}

TEST(CacheDocuments, APasswordInTheUrlIsNotWritten) {
    TempDir dir;
    Cache cache(dir.path());
    const std::string url = "https://user:s3cret@meta.test/v2/versions/loader";
    cache.store_document(url, "[]", {});
    EXPECT_EQ(read_text(only_entry(dir.path() / "documents")).find("s3cret"), std::string::npos);
    ASSERT_TRUE(cache.document(url));
    EXPECT_FALSE(cache.document("https://user:other@meta.test/v2/versions/loader"));
}

// An entry changed on disk in any part is ignored, never trusted.
TEST(CacheDocuments, AnEntryThatDoesNotCheckOutIsIgnored) {
    struct Case {
        const char* label;
        std::string (*alter)(std::string entry);
    };
    const Case cases[] = {
        {"body changed",
         [](std::string e) {
             e[e.size() - 2] = '9';
             return e;
         }},
        {"body cut short", [](std::string e) { return e.substr(0, e.size() - 1); }},
        {"body grown", [](std::string e) { return e + " "; }},
        {"another URL",
         [](std::string e) {
             e[e.find("loader") + 1] = 'u';
             return e;
         }},
        {"description not JSON",
         [](std::string e) {
             e[e.find('{')] = '(';
             return e;
         }},
        {"other format",
         [](std::string e) {
             e[e.find(" 1\n") + 1] = '2';
             return e;
         }},
        {"empty", [](std::string) { return std::string(); }},
        {"no body line", [](std::string e) { return e.substr(0, e.find('\n')); }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Cache cache(dir.path());
        cache.store_document(kUrl, "[1,2]", {"\"e1\"", ""});
        const stdfs::path entry = only_entry(dir.path() / "documents");
        write_text(entry, c.alter(read_text(entry)));
        EXPECT_FALSE(cache.document(kUrl)) << c.label;
    }
}

TEST(CacheFiles, PlacesAVerifiedCopyAndDropsOneThatWasAltered) {
    TempDir dir;
    Cache cache(dir.path() / "cache");
    const std::string content = "jar bytes";
    const std::string sha1 = crypto::sha1_hex(content);
    write_text(dir.path() / "downloaded.jar", content);
    cache.store_file(dir.path() / "downloaded.jar", sha1);
    const stdfs::path cached = dir.path() / "cache" / "files" / sha1;
    ASSERT_TRUE(stdfs::is_regular_file(cached));

    // Another installation gets it, as a file of its own name and never a link to follow.
    const stdfs::path target = dir.path() / "other" / "lib.jar";
    stdfs::create_directories(target.parent_path());
    EXPECT_FALSE(cache.place_file(sha1, content.size() + 1, target)) << "another size";
    EXPECT_FALSE(cache.place_file(crypto::sha1_hex("x"), 1, target)) << "another digest";
    ASSERT_TRUE(cache.place_file(sha1, content.size(), target));
    EXPECT_FALSE(stdfs::is_symlink(target));
    EXPECT_EQ(read_text(target), content);

    // Altered in place (same size): not placed, and no longer kept.
    write_text(cached, "jar bytez");
    const stdfs::path third = dir.path() / "third.jar";
    EXPECT_FALSE(cache.place_file(sha1, content.size(), third));
    EXPECT_FALSE(stdfs::exists(third));
    EXPECT_FALSE(stdfs::exists(cached));
    for (const auto& entry : stdfs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().extension(), entry.is_directory() ? "" : ".jar")
            << entry.path() << " left behind";
}

TEST(CacheHousekeeping, UnusedEntriesGoOnlyAfterARunThatWrote) {
    TempDir dir;
    const std::string sha1 = crypto::sha1_hex("old");
    {
        Cache writer(dir.path());
        writer.store_document(kUrl, "[]", {});
        write_text(dir.path() / "old.jar", "old");
        writer.store_file(dir.path() / "old.jar", sha1);
    }
    const stdfs::path old_file = dir.path() / "files" / sha1;
    const stdfs::path old_document = only_entry(dir.path() / "documents");
    const auto long_ago = stdfs::file_time_type::clock::now() - std::chrono::hours(24 * 61);
    stdfs::last_write_time(old_file, long_ago);
    stdfs::last_write_time(old_document, long_ago);

    Cache reader(dir.path());
    ASSERT_TRUE(reader.document(kUrl));
    reader.remove_unused_if_written();
    EXPECT_TRUE(stdfs::exists(old_file)) << "a run that wrote nothing removes nothing";

    Cache writer(dir.path());
    writer.store_document(kOtherUrl, "{}", {});
    writer.remove_unused_if_written();
    EXPECT_FALSE(stdfs::exists(old_file));
    EXPECT_FALSE(stdfs::exists(old_document));
    EXPECT_TRUE(writer.document(kOtherUrl));
}

TEST(CacheHousekeeping, InfoCountsAndCleanRemovesOnlyWhatIsOurs) {
    TempDir dir;
    Cache cache(dir.path());
    cache.store_document(kUrl, "12345", {});
    write_text(dir.path() / "a.jar", "abc");
    cache.store_file(dir.path() / "a.jar", crypto::sha1_hex("abc"));
    CacheInfo info = cache_info(dir.path());
    EXPECT_EQ(info.documents.entries, 1u);
    EXPECT_GT(info.documents.bytes, 5u);
    EXPECT_EQ(info.files.entries, 1u);
    EXPECT_EQ(info.files.bytes, 3u);

    ASSERT_TRUE(clean_cache(dir.path()));
    info = cache_info(dir.path());
    EXPECT_EQ(info.documents.entries + info.files.entries, 0u);
    EXPECT_TRUE(stdfs::exists(dir.path() / "a.jar")) << "not ours: stays";
    EXPECT_TRUE(stdfs::is_directory(dir.path()));
}

TEST(DescribeAge, UsesTheLargestWholeUnit) {
    struct Case {
        long seconds;
        const char* text;
    };
    const Case cases[] = {{0, "0 seconds"}, {1, "1 second"},         {59, "59 seconds"},
                          {60, "1 minute"}, {3599, "59 minutes"},    {7200, "2 hours"},
                          {86400, "1 day"}, {86400 * 45, "45 days"}, {-5, "0 seconds"}};
    for (const Case& c : cases)
        EXPECT_EQ(describe_age(std::chrono::seconds(c.seconds)), c.text) << c.seconds;
}

}  // namespace
}  // namespace tamsel::net
