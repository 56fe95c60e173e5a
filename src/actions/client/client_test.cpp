/*
 * Runs update_profiles and create_empty_jar against real files in temporary directories and
 * compares what is left on disk, mostly byte for byte. A test writes a profile list, runs the
 * update, then reads back the text, the returned message and the names in the directory. The lock
 * files count as part of the result: they are there once an update got as far as locking and
 * absent when it was refused earlier. The parts that change from run to run, the clock's times and
 * the icon, are taken from the written file and put into the expected text. The parameterised
 * tables hold the refused documents and the combinations of the usual and the Store list, and
 * further tests check the embedded icon and updates running in parallel.
 */
#include "actions/client/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/time.h"
#include "resources/icon.h"
#include "support/files.h"

namespace tamsel::actions::client {
namespace {

namespace stdfs = std::filesystem;
using net::meta::LoaderType;
using tamsel::testing::entry_names;
using tamsel::testing::read_text;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;

// Passed to update_profiles as it stands and expected back as lastVersionId; the update does not
// build this name itself.
constexpr const char* kFabricName = "fabric-loader-0.16.10-1.8.9-tamsel";
// The lock file stays beside the list once an update has looked at it.
const std::vector<std::string> kListAndLock = {".launcher_profiles.json.lock",
                                               "launcher_profiles.json"};

// Only the id is set, which is enough here: update_profiles reads nothing else of the version when
// it builds the profile's name.
net::manifest::MinecraftVersion game(std::string id) {
    net::manifest::MinecraftVersion version;
    version.id = std::move(id);
    return version;
}

// Gives the keys in the order the value iterates them. The tests compare whole vectors, so a
// member in another place fails just as a missing one does.
std::vector<std::string> keys(const json::Value& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items())
        out.push_back(key);
    return out;
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty directory of
// its own.
class ProfilesTest : public ::testing::Test {
  protected:
    stdfs::path file() const { return dir.path() / "launcher_profiles.json"; }

    // Overwrites the list with `text` before updating it. A test that wants a second update on top
    // of the first must call update_profiles directly, or the first profile is gone.
    Status update(const std::string& text, LoaderType type = LoaderType::Fabric,
                  const std::string& loader_name = kFabricName, const std::string& id = "1.8.9") {
        write_text(file(), text);
        return update_profiles(dir.path(), loader_name, game(id), type);
    }

    // A failed parse is recorded with EXPECT and answered with a null value, because ASSERT can
    // only be used in a function returning void.
    json::Value written() const {
        auto parsed = json::parse(read_text(file()));
        EXPECT_TRUE(parsed.has_value());
        return parsed ? *parsed : json::Value();
    }

    TempDir dir;
};

// The input has spaces and a final line feed, and the expected text has neither: the whole
// document is rewritten compactly, not just the added part.
TEST_F(ProfilesTest, EmptyProfilesGainOneCompactProfile) {
    ASSERT_TRUE(update(R"({ "profiles": {} }
)"));
    json::Value document = written();
    ASSERT_EQ(keys(document["profiles"]), std::vector<std::string>{"Tamsel (Fabric) 1.8.9"});
    const json::Value& profile = document["profiles"]["Tamsel (Fabric) 1.8.9"];
    EXPECT_EQ(keys(profile), (std::vector<std::string>{"name", "type", "created", "lastUsed",
                                                       "icon", "lastVersionId"}));
    // A member that is missing reads as an empty string, so the comparisons below fail with a
    // message instead of an exception.
    auto text_of = [&](const char* member) { return profile.value(member, std::string()); };
    // The two times and the icon are copied from the file itself, so this comparison fixes
    // everything around them: member order, spacing and the end of the text. The times are checked
    // separately below, the icon in the next test.
    EXPECT_EQ(read_text(file()),
              R"({"profiles":{"Tamsel (Fabric) 1.8.9":{"name":"Tamsel (Fabric) 1.8.9",)"
              R"("type":"custom","created":")" +
                  text_of("created") + R"(","lastUsed":")" + text_of("lastUsed") + R"(","icon":")" +
                  text_of("icon") + R"(","lastVersionId":"fabric-loader-0.16.10-1.8.9-tamsel"}}})");

    // The fraction is absent or has 3, 6 or 9 digits: "05Z" and "05.120Z" match, "05.12Z" does
    // not. The time must be in UTC, written as Z.
    const std::regex timestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z)");
    for (const char* member : {"created", "lastUsed"}) {
        EXPECT_TRUE(std::regex_match(text_of(member), timestamp)) << text_of(member);
        EXPECT_TRUE(time::parse_rfc3339(text_of(member)).has_value()) << text_of(member);
    }
}

// The icon member carries the embedded image, unpadded and unwrapped, and decodes back to it.
TEST_F(ProfilesTest, IconIsTheEmbeddedImageInUnpaddedBase64) {
    ASSERT_TRUE(update(R"({"profiles":{}})"));
    std::string icon = written()["profiles"]["Tamsel (Fabric) 1.8.9"]["icon"].get<std::string>();
    const std::string prefix = "data:image/png;base64,";
    // Searching backwards from position 0 can only match at the very start, so this is a test for
    // the prefix.
    ASSERT_EQ(icon.rfind(prefix, 0), 0u);
    std::string encoded = icon.substr(prefix.size());

    auto image = resources::icon_png();
    // Unpadded Base64 of n bytes takes 4n/3 characters rounded up, which the added 2 does in
    // integer division: 1 byte gives 6/3 = 2, 2 bytes give 10/3 = 3 and 3 bytes give 14/3 = 4.
    EXPECT_EQ(encoded.size(), (image.size() * 4 + 2) / 3);
    // Neither '=' nor a line break is in this set, so padding or wrapping anywhere in the text is
    // found.
    EXPECT_EQ(encoded.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);

    // EVP_DecodeBlock takes whole groups of four, so the padding is put back. With 6 characters
    // left over 4 the sum is (4 - 2) % 4 = 2 signs; the outer remainder turns the 4 of an already
    // full group into 0.
    std::string padded = encoded + std::string((4 - encoded.size() % 4) % 4, '=');
    std::vector<unsigned char> decoded(padded.size() / 4 * 3);
    int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(padded.data()),
                            static_cast<int>(padded.size()));
    // EVP_DecodeBlock counts the zero bytes that stand for padding, so the result may be up to two
    // larger than the image. It returns -1 on bad input, which fails here as well.
    ASSERT_GE(n, static_cast<int>(image.size()));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), decoded.begin()));
}

// Walks the PNG by hand, from signature and header through the chunks to the inflated pixels, so a
// truncated or damaged embedded image is noticed here.
TEST(Icon, IsA512SquareRgbPng) {
    auto png = resources::icon_png();
    // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum 4),
    // so the fixed offsets read below lie inside the image.
    ASSERT_GT(png.size(), 33u);
    const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    ASSERT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
    // PNG stores its integers with the highest byte first. Each shifted byte is widened to
    // unsigned 32 bits beforehand, since a set top bit shifted by 24 would not fit a signed int.
    auto u32 = [&](size_t at) {
        return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 |
               std::uint32_t{png[at + 2]} << 8 | png[at + 3];
    };
    // The first chunk's type follows the 8 signature bytes and its 4 length bytes. Its data starts
    // at 16 with the width, then the height at 20.
    ASSERT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
    EXPECT_EQ(u32(16), 512u);
    EXPECT_EQ(u32(20), 512u);
    EXPECT_EQ(png[24], 8);  // bit depth
    EXPECT_EQ(png[25], 2);  // colour type: RGB without alpha
    EXPECT_EQ(png[28], 0);  // not interlaced

    // The image data inflates to exactly one filter byte plus 512 RGB pixels per row.
    std::vector<unsigned char> compressed;
    bool ended = false;
    // A chunk is its data plus 12 bytes for length, type and checksum. The walk starts behind the
    // signature; the 13 data bytes of IHDR take it from 8 to 33. Fewer than 12 remaining bytes end
    // the loop.
    for (size_t at = 8; at + 12 <= png.size();) {
        std::uint32_t length = u32(at);
        std::string type(reinterpret_cast<const char*>(png.data() + at + 4), 4);
        // Must come before the checksum and the copy, which both read `length` bytes on the word
        // of the file.
        ASSERT_LE(at + 12 + length, png.size());
        // The checksum covers the type and the data but not the length field, hence the start at
        // at + 4 and the 4 extra bytes.
        auto crc = static_cast<std::uint32_t>(crc32(0, png.data() + at + 4, length + 4));
        EXPECT_EQ(crc, u32(at + 8 + length)) << type;
        // An image may be spread over several IDAT chunks whose contents form one zlib stream, so
        // they are joined in file order and inflated together afterwards.
        if (type == "IDAT")
            compressed.insert(compressed.end(), png.data() + at + 8, png.data() + at + 8 + length);
        if (type == "IEND")
            ended = true;
        at += 12 + length;
    }
    EXPECT_TRUE(ended);
    // The expected size is 512 * 1537 = 786944 bytes. The one byte more lets a stream that is too
    // long show itself, either by a larger raw_size or by uncompress running out of room.
    std::vector<unsigned char> raw(512 * (1 + 512 * 3) + 1);
    uLongf raw_size = raw.size();
    ASSERT_EQ(uncompress(raw.data(), &raw_size, compressed.data(), compressed.size()), Z_OK);
    EXPECT_EQ(raw_size, 512u * (1 + 512 * 3));
}

// Only the value of lastVersionId may change: the times, the icon, the user's javaArgs and the
// place between "a" and "z" stay. The input is already compact, so the whole file can be compared.
TEST_F(ProfilesTest, ReinstallRetargetsTheProfileInPlace) {
    const std::string before =
        R"({"profiles":{"a":{"name":"a"},"Tamsel (Fabric) 1.8.9":{"name":"Tamsel (Fabric) 1.8.9",)"
        R"("type":"custom","created":"2020-01-02T03:04:05Z","lastUsed":"2021-01-02T03:04:05.120Z",)"
        R"("icon":"data:x","lastVersionId":"fabric-loader-0.16.9-1.8.9-tamsel","javaArgs":"-Xmx2G"},)"
        R"("z":{"name":"z"}}})";
    ASSERT_TRUE(update(before, LoaderType::Fabric, "fabric-loader-0.16.11-1.8.9-tamsel"));
    std::string expected = before;
    // 6 is the length of "0.16.9", which occurs once in the text; the replacement is one character
    // longer.
    expected.replace(expected.find("0.16.9"), 6, "0.16.11");
    EXPECT_EQ(read_text(file()), expected);
}

// An existing profile is not completed: it gets lastVersionId as its last member, but no type,
// icon or lastUsed.
TEST_F(ProfilesTest, ProfileWithoutLastVersionIdGetsItAppended) {
    ASSERT_TRUE(update(R"({"profiles":{"Tamsel (Quilt) b1.7.3":{"name":"n","created":"c"}}})",
                       LoaderType::Quilt, "quilt-loader-0.28.0-b1.7.3-tamsel", "b1.7.3"));
    EXPECT_EQ(read_text(file()),
              R"({"profiles":{"Tamsel (Quilt) b1.7.3":{"name":"n","created":"c",)"
              R"("lastVersionId":"quilt-loader-0.28.0-b1.7.3-tamsel"}}})");
}

TEST_F(ProfilesTest, OtherLoaderTypeAddsASecondProfile) {
    ASSERT_TRUE(update(R"({"profiles":{}})"));
    // Called directly because update() would write the empty list again. The loader's display name
    // is part of the key, so the same game version gets a second entry behind the first.
    ASSERT_TRUE(update_profiles(dir.path(), "quilt-loader-0.28.0-1.8.9-tamsel", game("1.8.9"),
                                LoaderType::Quilt));
    json::Value profiles = written()["profiles"];
    EXPECT_EQ(keys(profiles),
              (std::vector<std::string>{"Tamsel (Fabric) 1.8.9", "Tamsel (Quilt) 1.8.9"}));
    EXPECT_EQ(profiles["Tamsel (Quilt) 1.8.9"]["lastVersionId"],
              "quilt-loader-0.28.0-1.8.9-tamsel");
    EXPECT_EQ(profiles["Tamsel (Fabric) 1.8.9"]["lastVersionId"], kFabricName);
}

// Everything we do not interpret comes back with its order, number forms and string content,
// written in compact form with the launcher's escaping.
TEST_F(ProfilesTest, UninterpretedContentSurvivesExactly) {
    const std::string before =
        "{\n  \"settings\": {\"zeta\": 1, \"alpha\": 1.0, \"neg\": -0.0,"
        " \"big\": 18446744073709551615, \"min\": -9223372036854775808,"
        " \"huge\": 1e300, \"tiny\": 1.5e-7, \"third\": 0.1},\n"
        "  \"profiles\": {\"x\": {\"b\": [true, null, {}], \"a\": []}},\n"
        "  \"text\": [\"q\\\"b\\\\s/\", \"\\b\\f\\n\\r\\t\", \"\\u001F\\u0000\","
        " \"\\u007f\", \"\\u00e9\\ud83d\\ude00\", \"\xc3\xa9\"],\n"
        "  \"version\": 3\n}\n";
    ASSERT_TRUE(update(before, LoaderType::Quilt, "quilt-loader-0.28.0-1.8.9-tamsel"));
    std::string text = read_text(file());
    const std::string expected_start =
        R"({"settings":{"zeta":1,"alpha":1.0,"neg":-0.0,"big":18446744073709551615,)"
        R"("min":-9223372036854775808,"huge":1e300,"tiny":1.5e-7,"third":0.1},)"
        R"("profiles":{"x":{"b":[true,null,{}],"a":[]},"Tamsel (Quilt) 1.8.9":{"name":)";
    // The added profile in the middle carries the clock's time and the icon, so only the text
    // before and after it is compared.
    EXPECT_EQ(text.substr(0, expected_start.size()), expected_start);
    const std::string expected_end =
        "\"text\":[\"q\\\"b\\\\s/\",\"\\b\\f\\n\\r\\t\","
        "\"\\u001f\\u0000\",\"\x7f\",\"\xc3\xa9\xf0\x9f\x98\x80\","
        "\"\xc3\xa9\"],\"version\":3}";
    // Without this check a text that is too short would make the subtraction below wrap round, and
    // substr would throw.
    ASSERT_GE(text.size(), expected_end.size());
    EXPECT_EQ(text.substr(text.size() - expected_end.size()), expected_end);
}

// The user's numbers stay as they were written, also those no 64-bit number holds and those a
// double would print another way.
TEST_F(ProfilesTest, NumbersKeepTheirTextWhateverTheirSize) {
    // The first value is 2^64, one more than an unsigned 64-bit number holds, and the second lies
    // far below the signed range. 1E5, 2.50 and 1e-07 do fit a double, but would lose their
    // spelling if printed from one.
    const std::string numbers[] = {"18446744073709551616",
                                   "-18446744073709551617",
                                   "123456789012345678901234567890",
                                   "0.1000000000000000055511151231257827",
                                   "1E5",
                                   "2.50",
                                   "1e-07",
                                   "-0"};
    // Built without any space, so that the same string serves as the start of the input and as the
    // start expected in the output.
    std::string settings = "{\"settings\":{";
    for (std::size_t i = 0; i < std::size(numbers); ++i) {
        if (i > 0)
            settings += ',';
        settings += "\"n";
        settings += std::to_string(i);
        settings += "\":";
        settings += numbers[i];
    }
    settings += "},";
    std::string before = settings;
    before += "\"profiles\":{}}";
    ASSERT_TRUE(update(before, LoaderType::Fabric, "fabric-loader-0.16.10-1.8.9-tamsel"));
    std::string text = read_text(file());
    EXPECT_TRUE(text.starts_with(settings + "\"profiles\":{")) << text;
}

// One document that update_profiles must refuse, with the complete message expected for it.
struct RefusedCase {
    const char* label;
    std::optional<std::string> content;  // nullopt: no file at all
    std::string message;
};

class RefusedProfilesTest : public ProfilesTest,
                            public ::testing::WithParamInterface<RefusedCase> {};

// A refused document stays byte for byte as it was and nothing else appears beside it.
TEST_P(RefusedProfilesTest, FailsAndLeavesTheFileAlone) {
    const RefusedCase& c = GetParam();
    // No content and empty content are different cases: without a file the update fails at
    // reading, while an empty file is read and then fails at parsing.
    if (c.content)
        write_text(file(), *c.content);
    Status result = update_profiles(dir.path(), kFabricName, game("1.8.9"), LoaderType::Fabric);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    if (c.content) {
        EXPECT_EQ(read_text(file()), *c.content);
        // These lists are regular files, so the update gets as far as taking the lock before it
        // finds the fault, and the lock file stays.
        EXPECT_EQ(entry_names(dir.path()), kListAndLock);
    } else {
        // With no list at all the update returns before it takes a lock, so it must not leave a
        // lock file in a directory that is no launcher's.
        EXPECT_TRUE(entry_names(dir.path()).empty());
    }
}

std::string nested_arrays(std::size_t depth) {
    // The object around the arrays counts as a level too: a depth of 126 makes 127 levels, which
    // are accepted, and 127 makes 128, which are refused.
    return R"({"profiles":{},"deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// The cases follow the order of the checks: reading, parsing, then the shape of the document. Text
// that is not valid UTF-8 is reported as a read failure because it is tested before the parser
// runs; the bytes ED A0 80 would encode a lone surrogate, which UTF-8 does not allow. The 100000
// levels must end in the same error as the 128.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedProfilesTest,
    ::testing::Values(
        RefusedCase{"Missing", std::nullopt, "Failed to read launcher_profiles.json"},
        RefusedCase{"InvalidUtf8", "{\"profiles\":{},\"x\":\"\xff\"}",
                    "Failed to read launcher_profiles.json"},
        RefusedCase{"EncodedSurrogate", "{\"profiles\":{},\"x\":\"\xed\xa0\x80\"}",
                    "Failed to read launcher_profiles.json"},
        RefusedCase{"InvalidJson", R"({"profiles":{})",
                    "Failed to parse launcher_profiles.json json"},
        RefusedCase{"Empty", "", "Failed to parse launcher_profiles.json json"},
        RefusedCase{"TooDeep", nested_arrays(127), "Failed to parse launcher_profiles.json json"},
        RefusedCase{"FarTooDeep", nested_arrays(100000),
                    "Failed to parse launcher_profiles.json json"},
        RefusedCase{"TopLevelArray", R"([{"profiles":{}}])",
                    "launcher_profiles.json does not hold a JSON object"},
        RefusedCase{"NoProfiles", R"({"settings":{}})",
                    "launcher_profiles.json has no \"profiles\" field"},
        RefusedCase{"ProfilesArray", R"({"profiles":[]})", "\"profiles\" field must be an object"},
        RefusedCase{"ProfilesNull", R"({"profiles":null})", "\"profiles\" field must be an object"},
        RefusedCase{"ProfileNotObject", R"({"profiles":{"Tamsel (Fabric) 1.8.9":"x"}})",
                    "Cannot update profile of name Tamsel (Fabric) 1.8.9 because it is not an "
                    "object!"}),
    [](const ::testing::TestParamInfo<RefusedCase>& test) { return test.param.label; });

TEST_F(ProfilesTest, NestingJustBelowTheLimitIsAccepted) {
    ASSERT_TRUE(update(nested_arrays(126)));
    EXPECT_EQ(keys(written()), (std::vector<std::string>{"profiles", "deep"}));
}

// A directory counts as an entry that is there, so it is refused as unreadable instead of being
// passed over as a missing list, and it must survive the attempt.
TEST_F(ProfilesTest, DirectoryInPlaceOfTheFileIsAReadFailure) {
    stdfs::create_directory(file());
    Status result = update_profiles(dir.path(), kFabricName, game("1.8.9"), LoaderType::Fabric);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Failed to read launcher_profiles.json");
    EXPECT_TRUE(stdfs::is_directory(file()));
}

// What is not a regular file is refused before it is opened for reading, so that a FIFO
// cannot hold the install for ever and a device is never read; no lock file is made.
TEST_F(ProfilesTest, EntriesThatAreNotRegularFilesAreReadFailures) {
    struct Case {
        const char* label;
        // Puts the odd entry at the given path. An ASSERT that fails in one of these functions
        // leaves only that function, not the test.
        std::function<void(const stdfs::path&)> make;
    };
    const Case cases[] = {
        {"fifo", [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"link to a fifo",
         [](const stdfs::path& p) {
             ASSERT_EQ(::mkfifo((p.string() + ".fifo").c_str(), 0644), 0);
             // The link holds a bare file name, which is resolved from the link's own directory,
             // where the FIFO was just made.
             stdfs::create_symlink(p.filename().string() + ".fifo", p);
         }},
        {"link to a device", [](const stdfs::path& p) { stdfs::create_symlink("/dev/zero", p); }},
        {"link to a directory",
         [](const stdfs::path& p) {
             stdfs::create_directory(p.string() + ".d");
             stdfs::create_directory_symlink(p.filename().string() + ".d", p);
         }},
        {"dangling link", [](const stdfs::path& p) { stdfs::create_symlink("absent.json", p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A directory for each case, since some cases leave a second entry beside the list.
        TempDir launcher;
        const stdfs::path path = launcher.path() / "launcher_profiles.json";
        c.make(path);
        // Taken after the entry is made, so that the equal listing at the end shows the update
        // added nothing, no lock file either.
        const std::vector<std::string> before = entry_names(launcher.path());
        Status result =
            update_profiles(launcher.path(), kFabricName, game("1.8.9"), LoaderType::Fabric);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "Failed to read launcher_profiles.json");
        EXPECT_EQ(entry_names(launcher.path()), before);
    }
}

TEST_F(ProfilesTest, SymbolicLinkIsKeptAndItsTargetReplaced) {
    stdfs::create_directory(dir.path() / "real");
    stdfs::create_directory(dir.path() / "launcher");
    const stdfs::path target = dir.path() / "real" / "profiles.json";
    write_text(target, R"({"profiles":{}})");
    const stdfs::path link = dir.path() / "launcher" / "launcher_profiles.json";
    // The target is relative to the directory of the link, so a replacement that resolved it from
    // the working directory would miss the file.
    stdfs::create_symlink("../real/profiles.json", link);

    ASSERT_TRUE(
        update_profiles(dir.path() / "launcher", kFabricName, game("1.8.9"), LoaderType::Fabric));
    // Renaming a new file over the link's own path would turn the link into a regular file and
    // leave the real list out of date.
    ASSERT_TRUE(stdfs::is_symlink(link));
    EXPECT_EQ(stdfs::read_symlink(link), "../real/profiles.json");
    EXPECT_NE(read_text(target).find(kFabricName), std::string::npos);
    // The lock stands beside the link, not beside its target, and no temporary file may be left in
    // either directory.
    EXPECT_EQ(entry_names(dir.path() / "real"), std::vector<std::string>{"profiles.json"});
    EXPECT_EQ(entry_names(dir.path() / "launcher"), kListAndLock);
}

// The new text goes to a new file renamed over the old one, so a reader never sees it half
// written; the old permission bits carry over.
TEST_F(ProfilesTest, FileIsReplacedWithItsPermissionBits) {
    write_text(file(), R"({"profiles":{}})");
    // An unusual mode, which a newly created file would hardly get by default, so finding it
    // afterwards means it was carried over.
    ASSERT_EQ(::chmod(file().c_str(), 0604), 0);
    struct stat before {};
    ASSERT_EQ(::stat(file().c_str(), &before), 0);
    ASSERT_TRUE(update_profiles(dir.path(), kFabricName, game("1.8.9"), LoaderType::Fabric));
    struct stat after {};
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    // The new file is made while the old one still exists, so the two cannot share an inode
    // number; an equal number would mean the file was rewritten in place.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_NE(read_text(file()).find(kFabricName), std::string::npos);
    EXPECT_EQ(entry_names(dir.path()), kListAndLock);
}

// The launcher installed from the Microsoft Store reads its own list beside the usual one.
constexpr const char* kClassicFile = "launcher_profiles.json";
// These names are spelt out again because the constants in client.cpp are in an unnamed namespace.
// A changed name there must be changed here too.
constexpr const char* kStoreFile = "launcher_profiles_microsoft_store.json";
constexpr const char* kClassicLock = ".launcher_profiles.json.lock";
constexpr const char* kStoreLock = ".launcher_profiles_microsoft_store.json.lock";
// Stands in an expected text for the profile the update adds, which carries the clock's time.
constexpr std::string_view kAdded = "ADDED";

// The two inputs, the outcome and the directory afterwards. For a refused case the two texts
// expected after a success are not looked at and stay nullopt.
struct ListsCase {
    const char* label;
    std::optional<std::string> classic;  // nullopt: no such file
    std::optional<std::string> store;
    std::string message;  // empty: the update succeeds
    // After a success, each list's text with kAdded for the added profile (nullopt: still no
    // file); after a failure both lists must be as they were.
    std::optional<std::string> classic_after;
    std::optional<std::string> store_after;
    // Compared in order, with the dotted lock names ahead of the lists.
    std::vector<std::string> entries;  // the launcher directory afterwards
};

// GoogleTest finds this by its name and type and prints the label in failures, in place of the
// bytes of the structure.
void PrintTo(const ListsCase& c, std::ostream* out) {
    *out << c.label;
}

class ProfileListsTest : public ::testing::TestWithParam<ListsCase> {};

TEST_P(ProfileListsTest, UpdatesEveryListThereOrNone) {
    const ListsCase& c = GetParam();
    TempDir dir;
    if (c.classic)
        write_text(dir.path() / kClassicFile, *c.classic);
    if (c.store)
        write_text(dir.path() / kStoreFile, *c.store);

    Status result = update_profiles(dir.path(), kFabricName, game("1.8.9"), LoaderType::Fabric);
    // Checked before the result, and with EXPECT, so that a wrong listing is still reported when
    // the ASSERT below ends the test.
    EXPECT_EQ(entry_names(dir.path()), c.entries);
    const bool refused = !c.message.empty();
    if (refused) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
    } else {
        ASSERT_TRUE(result) << result.error().message;
    }

    // The compact text of the profile added to the first list that got one, kept to compare the
    // second list's with it.
    std::optional<std::string> added_text;
    // After a refusal the inputs themselves are the expectation. That is how a broken Store list
    // is shown to leave the usual list untouched.
    const std::pair<const char*, std::optional<std::string>> expected_lists[] = {
        {kClassicFile, refused ? c.classic : c.classic_after},
        {kStoreFile, refused ? c.store : c.store_after}};
    for (const auto& [name, expected] : expected_lists) {
        SCOPED_TRACE(name);
        const stdfs::path path = dir.path() / name;
        // An update must not create the list that was missing.
        if (!expected) {
            EXPECT_FALSE(stdfs::exists(path));
            continue;
        }
        const std::string text = read_text(path);
        std::string want = *expected;
        // The profile is taken from the written file and put in place of the marker. Its members
        // and lastVersionId are checked on their own first, as the text comparison would accept
        // whatever stands there.
        if (auto at = want.find(kAdded); at != std::string::npos) {
            auto parsed = json::parse(text);
            ASSERT_TRUE(parsed.has_value()) << text.substr(0, 200);
            const json::Value& profile = (*parsed)["profiles"]["Tamsel (Fabric) 1.8.9"];
            EXPECT_EQ(keys(profile),
                      (std::vector<std::string>{"name", "type", "created", "lastUsed", "icon",
                                                "lastVersionId"}));
            EXPECT_EQ(profile["lastVersionId"], kFabricName);
            // Writing the parsed profile again gives the same bytes as in the file, since both are
            // compact and keep the member order.
            const std::string added = *json::compact(profile);
            // Both lists get one and the same profile.
            if (added_text) {
                // The times come from the clock, so two profiles made separately could differ;
                // update_profiles makes one and uses it for both lists. The plain == keeps the
                // long icon out of the failure message.
                EXPECT_TRUE(added == *added_text);
            }
            added_text = added;
            want.replace(at, kAdded.size(), added);
        }
        // Sizes first: a difference shows as a length, not as a dump of the icon.
        EXPECT_EQ(text.size(), want.size());
        EXPECT_TRUE(text == want) << text.substr(0, 300);
    }
}

// The profile's closing brace is left out on purpose, so that a case can add further members such
// as javaArgs before closing it.
const std::string kOurs =
    R"("Tamsel (Fabric) 1.8.9":{"name":"Tamsel (Fabric) 1.8.9","type":"custom",)"
    R"("created":"2020-01-02T03:04:05Z","lastUsed":"2020-01-02T03:04:05Z","icon":"data:x",)"
    R"("lastVersionId":"fabric-loader-0.16.9-1.8.9-tamsel")";
// kOurs pointed at kFabricName.
std::string retargeted(std::string text) {
    // Only the first match is changed, and the text must contain one: replace throws when given
    // the position of a failed find.
    text.replace(text.find("0.16.9"), 6, "0.16.10");
    return text;
}
const std::vector<std::string> kClassicAndLock = {kClassicLock, kClassicFile};
const std::vector<std::string> kStoreAndLock = {kStoreLock, kStoreFile};
const std::vector<std::string> kBothAndLocks = {kClassicLock, kStoreLock, kClassicFile, kStoreFile};

// The refused cases with a sound usual list prove that both lists are read and edited before
// either is replaced. Their lock files remain, because the faults are found under the locks. With
// neither list there, the message names the usual one and no lock is made.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileListsTest,
    ::testing::Values(
        ListsCase{"OnlyClassic", R"({"profiles":{"a":{"name":"a"}},"version":3})", std::nullopt, "",
                  R"({"profiles":{"a":{"name":"a"},"Tamsel (Fabric) 1.8.9":ADDED},"version":3})",
                  std::nullopt, kClassicAndLock},
        ListsCase{"OnlyStore", std::nullopt,
                  "{\n  \"profiles\" : {\n    \"s\" : {\"name\" : \"s\"}\n  },\n"
                  "  \"settings\" : {\"locale\" : \"de-DE\"}\n}\n",
                  "", std::nullopt,
                  R"({"profiles":{"s":{"name":"s"},"Tamsel (Fabric) 1.8.9":ADDED},)"
                  R"("settings":{"locale":"de-DE"}})",
                  kStoreAndLock},
        ListsCase{"Both", R"({"profiles":{"a":{}}})", R"({"settings":{},"profiles":{}})", "",
                  R"({"profiles":{"a":{},"Tamsel (Fabric) 1.8.9":ADDED}})",
                  R"({"settings":{},"profiles":{"Tamsel (Fabric) 1.8.9":ADDED}})", kBothAndLocks},
        ListsCase{"Neither",
                  std::nullopt,
                  std::nullopt,
                  "Failed to read launcher_profiles.json",
                  std::nullopt,
                  std::nullopt,
                  {}},
        ListsCase{"RetargetInBoth", R"({"profiles":{)" + kOurs + R"(,"javaArgs":"-Xmx2G"}}})",
                  R"({"profiles":{"z":{},)" + kOurs + R"(}},"version":3})", "",
                  retargeted(R"({"profiles":{)" + kOurs + R"(,"javaArgs":"-Xmx2G"}}})"),
                  retargeted(R"({"profiles":{"z":{},)" + kOurs + R"(}},"version":3})"),
                  kBothAndLocks},
        ListsCase{"RetargetInOneAddToTheOther", R"({"profiles":{)" + kOurs + "}}}",
                  R"({"profiles":{}})", "", retargeted(R"({"profiles":{)" + kOurs + "}}}"),
                  R"({"profiles":{"Tamsel (Fabric) 1.8.9":ADDED}})", kBothAndLocks},
        ListsCase{"StoreInvalidJsonWhileClassicFine", R"({"profiles":{}})", R"({"profiles":{})",
                  "Failed to parse launcher_profiles_microsoft_store.json json", std::nullopt,
                  std::nullopt, kBothAndLocks},
        ListsCase{"StoreEmptyWhileClassicFine", R"({"profiles":{}})", "",
                  "Failed to parse launcher_profiles_microsoft_store.json json", std::nullopt,
                  std::nullopt, kBothAndLocks},
        ListsCase{"StoreInvalidUtf8WhileClassicFine", R"({"profiles":{}})",
                  "{\"profiles\":{},\"x\":\"\xff\"}",
                  "Failed to read launcher_profiles_microsoft_store.json", std::nullopt,
                  std::nullopt, kBothAndLocks},
        ListsCase{"StoreTopLevelArray", R"({"profiles":{}})", R"([{"profiles":{}}])",
                  "launcher_profiles_microsoft_store.json does not hold a JSON object",
                  std::nullopt, std::nullopt, kBothAndLocks},
        ListsCase{"StoreWithoutProfiles", std::nullopt, R"({"settings":{}})",
                  "launcher_profiles_microsoft_store.json has no \"profiles\" field", std::nullopt,
                  std::nullopt, kStoreAndLock},
        ListsCase{"StoreProfileNotObject", R"({"profiles":{}})",
                  R"({"profiles":{"Tamsel (Fabric) 1.8.9":[]}})",
                  "Cannot update profile of name Tamsel (Fabric) 1.8.9 because it is not an "
                  "object!",
                  std::nullopt, std::nullopt, kBothAndLocks},
        ListsCase{"ClassicInvalidJsonWhileStoreFine", "{", R"({"profiles":{}})",
                  "Failed to parse launcher_profiles.json json", std::nullopt, std::nullopt,
                  kBothAndLocks}),
    [](const ::testing::TestParamInfo<ListsCase>& test) { return test.param.label; });

// Only a list that is not there at all is left out; anything else in its place is a list that
// cannot be read, refused before any lock file is made.
TEST(ProfileLists, EntryThatIsNotARegularFileIsAReadFailure) {
    struct Case {
        const char* label;
        const char* odd;    // made a directory
        const char* other;  // holds a good list
        std::string message;
    };
    const Case cases[] = {
        {"store directory", kStoreFile, kClassicFile,
         "Failed to read launcher_profiles_microsoft_store.json"},
        {"classic directory", kClassicFile, kStoreFile, "Failed to read launcher_profiles.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        stdfs::create_directory(dir.path() / c.odd);
        write_text(dir.path() / c.other, R"({"profiles":{}})");
        // Both entries are tested for being regular files before the first lock is taken, so even
        // the good list gets no lock file, whichever of the two is odd.
        const std::vector<std::string> before = entry_names(dir.path());
        Status result = update_profiles(dir.path(), kFabricName, game("1.8.9"), LoaderType::Fabric);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(entry_names(dir.path()), before);
        EXPECT_EQ(read_text(dir.path() / c.other), R"({"profiles":{}})");
    }
    // A dangling link is there too: it is not taken for a missing list.
    TempDir dir;
    // The Store list is sound, so if the link were followed and taken for absent, the update would
    // succeed with the Store list alone. The failure shows that the link itself counts.
    stdfs::create_symlink("absent.json", dir.path() / kClassicFile);
    write_text(dir.path() / kStoreFile, R"({"profiles":{}})");
    Status result = update_profiles(dir.path(), kFabricName, game("1.8.9"), LoaderType::Fabric);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Failed to read launcher_profiles.json");
}

// Updates running at the same time take turns on a Store list of their own (the usual list's
// lock is not there to order them): none loses another's profile.
TEST(ProfileLists, ConcurrentUpdatesOfTheStoreListKeepEveryProfile) {
    // Different ids give different profile names, so no update re-targets another's profile and
    // the list must end with five.
    const std::vector<std::string> ids = {"1.8.9", "1.12.2", "1.14.4", "1.16.5", "1.19.2"};
    // Whether the updates really overlap depends on the scheduler; repeating the run gives a lost
    // profile more chances to show.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        write_text(dir.path() / kStoreFile, R"({"profiles":{}})");
        // Sized in advance, so that each thread writes to an element of its own and nothing is
        // reallocated while they run.
        std::vector<Status> results(ids.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // `i` is copied because the loop goes on changing it; the rest is used by reference
            // and outlives the threads, which are joined below.
            threads.emplace_back([&, i] {
                results[i] = update_profiles(dir.path(), "fabric-loader-0.16.10-" + ids[i],
                                             game(ids[i]), LoaderType::Fabric);
            });
        }
        // All threads are joined before the first ASSERT: leaving the test with one still joinable
        // would end the whole process.
        for (std::thread& thread : threads)
            thread.join();
        for (const Status& result : results)
            ASSERT_TRUE(result) << result.error().message;
        auto parsed = json::parse(read_text(dir.path() / kStoreFile));
        ASSERT_TRUE(parsed.has_value());
        // If two updates read the same old list, the later replacement would drop the other's
        // profile and the count would fall short.
        EXPECT_EQ((*parsed)["profiles"].size(), ids.size());
        EXPECT_FALSE(stdfs::exists(dir.path() / kClassicFile));
    }
}

TEST(CreateEmptyJar, CreatesParentsAndAnEmptyFile) {
    TempDir dir;
    // Neither "versions" nor the directory in it exists yet, so both have to be created.
    const stdfs::path directory = dir.path() / "versions" / "1.8.9-vanilla";
    ASSERT_TRUE(create_empty_jar(directory, "1.8.9-vanilla"));
    const stdfs::path jar = directory / "1.8.9-vanilla.jar";
    ASSERT_TRUE(stdfs::is_regular_file(jar));
    EXPECT_EQ(stdfs::file_size(jar), 0u);
}

TEST(CreateEmptyJar, TruncatesAnExistingJarInAnExistingDirectory) {
    TempDir dir;
    // Starts with content so that a size of 0 afterwards proves the jar was emptied, not merely
    // left in place.
    write_text(dir.path() / "x.jar", "PK\x03\x04 old archive");
    write_text(dir.path() / "other", "kept");
    ASSERT_TRUE(create_empty_jar(dir.path(), "x"));
    EXPECT_EQ(stdfs::file_size(dir.path() / "x.jar"), 0u);
    EXPECT_EQ(read_text(dir.path() / "other"), "kept");
}

TEST(CreateEmptyJar, FileInPlaceOfTheDirectoryIsAnIoError) {
    TempDir dir;
    write_text(dir.path() / "versions", "");
    // "versions" is a file here, so creating the directory fails and that status is returned
    // before any jar is written.
    Status result = create_empty_jar(dir.path() / "versions" / "v", "v");
    ASSERT_FALSE(result);
    // Only the start of the message is compared; the whole message is printed if it differs.
    EXPECT_EQ(result.error().message.rfind("I/O error", 0), 0u) << result.error().message;
}

}  // namespace
}  // namespace tamsel::actions::client
