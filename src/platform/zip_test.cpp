/*
 * Exercises the archive writer and reader against real files in temporary directories. The writer
 * tests share one sample archive and one ordered list of its names, and check the result with this
 * project's reader, unzip, zipinfo, Python and the jar tool, so that no single reader decides what
 * is valid. Write failures are forced with /dev/full or with a file-size limit in a forked child,
 * which reports back through a file. The reader tests patch finished archives byte by byte, build
 * records by hand or open the jars in testdata, then compare error messages, because their wording
 * tells the failures apart.
 */
#include "platform/zip.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>

#include "support/crafted_zip.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/zip_inspect.h"

namespace tamsel::zip {
namespace {

using tamsel::testing::deflate_text;
using tamsel::testing::Deflated;
using tamsel::testing::expect_valid_zip;
using tamsel::testing::line_feed_bomb;
using tamsel::testing::read_text;
using tamsel::testing::run_program_merged;
using tamsel::testing::RunResult;
using tamsel::testing::single_entry_zip;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;
using tamsel::testing::zip_entries;
using tamsel::testing::ZipEntry;

// The seed is fixed, so two calls with the same size give the same bytes. The read-back test
// depends on this: it generates its expected data again instead of keeping what write_sample()
// stored. The bytes do not shrink under Deflate, which also lets the file-size-limit tests reckon
// how large an entry will be.
std::string random_bytes(std::size_t size) {
    std::mt19937 generator(42);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(generator() & 0xFF);
    return out;
}

// Built once, before any test runs. The 5000 lines come to 163890 bytes: 29 fixed characters a
// line plus 18890 digits in all. That is large enough to test more than a tiny Deflate stream,
// while the repeated wording compresses well.
const std::string kLargeText = [] {
    std::string text;
    for (int i = 0; i < 5000; ++i)
        text += "line " + std::to_string(i) + " of a compressible file\n";
    return text;
}();

// The instance pack's sequence plus the cases that stress the format: an empty file, a name
// outside ASCII, a large compressible file and incompressible bytes.
void write_sample(const std::filesystem::path& path) {
    // Exclusive creation needs a path that does not exist yet, so each caller passes one in a new
    // TempDir. An ASSERT here returns from this helper only: the failure is recorded, but the
    // calling test runs on with whatever was written.
    auto writer = Writer::create(path, true);
    ASSERT_TRUE(writer) << writer.error().message;
    ASSERT_TRUE(writer->add_file("instance.cfg", "InstanceType=OneSix\n"));
    ASSERT_TRUE(writer->add_directory("patches/"));
    ASSERT_TRUE(writer->add_file("patches/net.minecraft.json", "{\"a\": 1}"));
    ASSERT_TRUE(writer->add_file("empty.txt", ""));
    // The name is given as UTF-8 bytes, so it does not depend on the encoding of the source. Its
    // folder gets no directory entry of its own, unlike "patches/" above, so readers must also
    // accept a file whose parent is never listed.
    ASSERT_TRUE(writer->add_file("d\xC3\xA9j\xC3\xA0/\xE2\x82\xAC.txt", "euro"));
    ASSERT_TRUE(writer->add_file("large.txt", kLargeText));
    ASSERT_TRUE(writer->add_file("random.bin", random_bytes(10000)));
    // Finishing explicitly makes a failure visible as a Status; left to the destructor, it would
    // only be a note on standard error.
    auto finished = writer->finish();
    ASSERT_TRUE(finished) << finished.error().message;
}

// Must keep the order of the calls in write_sample(). The tests compare by index, and hand this
// list to Python and to the jar listing as the expected order, so an entry added there has to be
// added here at the same place.
const std::vector<std::string> kSampleNames = {"instance.cfg",
                                               "patches/",
                                               "patches/net.minecraft.json",
                                               "empty.txt",
                                               "d\xC3\xA9j\xC3\xA0/\xE2\x82\xAC.txt",
                                               "large.txt",
                                               "random.bin"};

TEST(ZipWriter, EntriesReadBackThroughLibarchive) {
    TempDir dir;
    auto path = dir.path() / "sample.zip";
    write_sample(path);

    struct Case {
        std::string name;
        std::string data;
    };
    // Holds the file entries of the sample without "patches/", which has no data to compare. The
    // empty file matters here: reading it must succeed with no bytes, which is different from a
    // missing entry.
    for (const Case& c : std::vector<Case>{{"instance.cfg", "InstanceType=OneSix\n"},
                                           {"patches/net.minecraft.json", "{\"a\": 1}"},
                                           {"empty.txt", ""},
                                           {"d\xC3\xA9j\xC3\xA0/\xE2\x82\xAC.txt", "euro"},
                                           {"large.txt", kLargeText},
                                           {"random.bin", random_bytes(10000)}}) {
        auto data = read_entry(path, c.name);
        ASSERT_TRUE(data) << c.name << ": " << data.error().message;
        EXPECT_EQ(*data, c.data) << c.name;
    }
}

TEST(ZipWriter, CentralDirectoryListsOrderMethodsAndModes) {
    TempDir dir;
    auto path = dir.path() / "sample.zip";
    write_sample(path);
    auto entries = zip_entries(path);
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), kSampleNames.size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const ZipEntry& e = (*entries)[i];
        EXPECT_EQ(e.name, kSampleNames[i]);
        bool directory = e.name.ends_with("/");
        // Each file has method 8 (Deflate), even empty.txt, where compression gains nothing. Only
        // the names ending in "/" are stored with method 0, and the same test on the name selects
        // the expected mode on the next line.
        EXPECT_EQ(e.method, directory ? 0 : 8) << e.name;
        EXPECT_EQ(e.unix_mode, directory ? 040755u : 0100644u) << e.name;
    }
}

TEST(ZipWriter, UnzipAndZipinfoAcceptTheArchive) {
    TempDir dir;
    auto path = dir.path() / "sample.zip";
    write_sample(path);

    expect_valid_zip(path);

    // zipinfo -l: permissions, version made by, system, sizes, type, method, ..., name.
    RunResult info = run_program_merged("zipinfo", {path.string()});
    // Checked before parsing, so that a zipinfo that fails shows its own output instead of a
    // puzzling mismatch in the number of lines.
    ASSERT_EQ(info.exit_status, 0) << info.out;
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < info.out.size()) {
        std::size_t end = info.out.find('\n', start);
        if (end == std::string::npos)
            end = info.out.size();
        std::string line = info.out.substr(start, end - start);
        // Entry lines begin with the permission string, so the first character is "-" for a file
        // and "d" for a directory. This drops the heading and the totals line without relying on
        // how many such lines zipinfo prints.
        if (line.starts_with("-") || line.starts_with("d"))
            lines.push_back(line);
        // Steps over the line feed. When the last line has none, end was set to the size of the
        // output, so start becomes size + 1 and the loop ends.
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), kSampleNames.size()) << info.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        bool directory = kSampleNames[i].ends_with("/");
        EXPECT_TRUE(line.starts_with(directory ? "drwxr-xr-x" : "-rw-r--r--")) << line;
        EXPECT_NE(line.find(" unx "), std::string::npos) << line;
        EXPECT_NE(line.find(directory ? " stor " : " defN "), std::string::npos) << line;
        // The leading space anchors the match at the start of the name column, so a longer name
        // that merely ends in the expected one does not pass.
        EXPECT_TRUE(line.ends_with(" " + kSampleNames[i])) << line;
    }
}

// Python's zipfile checks every CRC, and the raw bytes show what the central directory alone
// does not: local headers with sizes and CRC before the data, no data descriptor flag, no
// extra fields, and DOS times in UTC.
constexpr const char* kPythonCheck = R"PY(
import struct, sys, time, zipfile
path = sys.argv[1]
names = sys.argv[2:]
problems = []
with zipfile.ZipFile(path) as z:
    bad = z.testzip()
    if bad is not None:
        problems.append("bad CRC in " + bad)
    infos = z.infolist()
    if [i.filename for i in infos] != names:
        problems.append("names %r" % [i.filename for i in infos])
    raw = open(path, "rb").read()
    now = time.gmtime()
    for i in infos:
        if i.create_system != 3: problems.append(i.filename + ": system %d" % i.create_system)
        if i.extra: problems.append(i.filename + ": central extra field")
        if i.flag_bits & 0x8: problems.append(i.filename + ": data descriptor")
        (sig, need, flags, method, mtime, mdate, crc, csize, usize, nlen, xlen) = \
            struct.unpack("<IHHHHHIIIHH", raw[i.header_offset:i.header_offset + 30])
        if sig != 0x04034b50: problems.append(i.filename + ": no local header")
        if xlen != 0: problems.append(i.filename + ": local extra field")
        if (crc, csize, usize) != (i.CRC, i.compress_size, i.file_size):
            problems.append(i.filename + ": local sizes or CRC differ from the central directory")
        if flags & 0x8: problems.append(i.filename + ": local data descriptor flag")
        y, mo, d, h, mi, s = i.date_time
        written = time.mktime((y, mo, d, h, mi, s, 0, 0, 0)) - time.mktime(now[:6] + (0, 0, 0))
        if abs(written) > 3600:
            problems.append(i.filename + ": time %r is not near UTC now %r" % (i.date_time, now[:6]))
print("\n".join(problems) if problems else "ok")
sys.exit(1 if problems else 0)
)PY";

TEST(ZipWriter, PythonZipfileVerifiesChecksumsAndHeaders) {
    TempDir dir;
    auto path = dir.path() / "sample.zip";
    // Write under a time zone far from UTC so that local time in the DOS fields shows.
    const char* old_tz = std::getenv("TZ");
    // Copied because setenv() may invalidate the pointer that getenv() returned. The pointer
    // itself is still used afterwards, but only to tell an unset TZ from one that was set.
    std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14
    ::tzset();
    // Local time here is 14 hours, or 50400 seconds, ahead of UTC, far outside the 3600 seconds
    // the script tolerates. A failed assertion inside write_sample() returns to this point, so the
    // time zone is restored in that case too.
    write_sample(path);
    if (old_tz) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();

    auto script = dir.path() / "check.py";
    write_text(script, kPythonCheck);
    std::vector<std::string> args{script.string(), path.string()};
    // The script takes the archive from its first argument and treats all the rest as the expected
    // names, in order.
    args.insert(args.end(), kSampleNames.begin(), kSampleNames.end());
    // The script turns both times into seconds with mktime(), which reads them as local time.
    // Running it in UTC keeps daylight-saving changes out of the difference.
    RunResult result = run_program_merged("python3", args, {"TZ=UTC"});
    EXPECT_EQ(result.exit_status, 0) << result.out;
}

TEST(ZipWriter, JavaJarToolListsEntriesInOrder) {
    TempDir dir;
    auto path = dir.path() / "sample.zip";
    write_sample(path);
    // The UTF-8 locale lets the tool print the name outside ASCII as the same bytes that
    // kSampleNames holds; in a plain C locale the comparison could fail on that line alone.
    RunResult result = run_program_merged("jar", {"tf", path.string()}, {"LC_ALL=C.UTF-8"});
    ASSERT_EQ(result.exit_status, 0) << result.out;
    std::string expected;
    for (const std::string& name : kSampleNames)
        expected += name + "\n";
    EXPECT_EQ(result.out, expected);
}

TEST(ZipWriter, DestructorCompletesAnUnfinishedArchive) {
    TempDir dir;
    auto path = dir.path() / "unfinished.zip";
    {
        // The inner scope is the point of the test: the writer is destroyed at its end without
        // finish(), so the central directory has to be on disk by the time the checks below open
        // the file.
        auto writer = Writer::create(path, false);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->add_file("a.txt", "alpha"));
        ASSERT_TRUE(writer->add_directory("b/"));
    }
    expect_valid_zip(path);
    auto entries = zip_entries(path);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[1].name, "b/");
}

TEST(ZipWriter, MoveAssignmentCompletesTheArchiveItReplaces) {
    TempDir dir;
    auto first = Writer::create(dir.path() / "first.zip", true);
    auto second = Writer::create(dir.path() / "second.zip", true);
    // Both files exist from here on, since creation does not wait for the first entry. The
    // assignment below therefore has an open archive on each side.
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->add_file("one", "1"));
    *first = std::move(*second);
    // After the assignment, first writes to second.zip, so "two" belongs there, while first.zip
    // was completed with "one" alone. The moved-from writer in second is still destroyed at the
    // end of the test and must cope with having given its archive away.
    ASSERT_TRUE(first->add_file("two", "2"));
    ASSERT_TRUE(first->finish());
    EXPECT_EQ(read_entry(dir.path() / "first.zip", "one").value_or("?"), "1");
    EXPECT_EQ(read_entry(dir.path() / "second.zip", "two").value_or("?"), "2");
}

TEST(ZipWriter, CreateFailuresAreFileSystemErrors) {
    TempDir dir;
    write_text(dir.path() / "exists.zip", "old");
    auto exclusive = Writer::create(dir.path() / "exists.zip", true);
    ASSERT_FALSE(exclusive);
    // Checks the kind of error by its name in the message, then that the refused call left the
    // three bytes of the existing file alone.
    EXPECT_NE(exclusive.error().message.find("AlreadyExists"), std::string::npos)
        << exclusive.error().message;
    EXPECT_EQ(read_text(dir.path() / "exists.zip"), "old");

    auto truncating = Writer::create(dir.path() / "exists.zip", false);
    ASSERT_TRUE(truncating);
    ASSERT_TRUE(truncating->finish());
    // An archive without entries has no local or central headers. What remains is 4 bytes of
    // signature, 8 of disk numbers and entry counts, 8 of directory size and offset, and 2 of
    // comment length: 22 in all, with nothing left of the old content.
    EXPECT_EQ(read_text(dir.path() / "exists.zip").size(), 22u);  // only the end record

    auto missing_parent = Writer::create(dir.path() / "no" / "such.zip", false);
    ASSERT_FALSE(missing_parent);
    EXPECT_NE(missing_parent.error().message.find("NotFound"), std::string::npos);
}

TEST(ZipWriter, HeaderWriteFailureIsArchiveErrorAndDestructorNoteHasNoLineFeed) {
    ::testing::internal::CaptureStderr();
    {
        // /dev/full can be opened, but writes to it fail with "no space left on device". Creation
        // therefore succeeds and the first header is what fails, which reports as an archive error
        // and not as the file-system error used for entry data.
        auto writer = Writer::create("/dev/full", false);
        ASSERT_TRUE(writer) << writer.error().message;
        auto added = writer->add_file("a.txt", "alpha");
        ASSERT_FALSE(added);
        EXPECT_TRUE(added.error().message.starts_with("ZIP error: Io")) << added.error().message;
    }
    // Read only after the scope above has closed, because the note comes from the destructor,
    // which tries to finish the archive and fails on the same device.
    std::string note = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(note.starts_with("Failed to finish ZIP archive: ZIP error: Io")) << note;
    EXPECT_FALSE(note.ends_with("\n")) << note;
}

// The entry bytes fail after the header went through: a file-size limit in a child process
// (SIGXFSZ ignored, so the write returns EFBIG). The archive keeps the entries before it.
TEST(ZipWriter, EntryDataWriteFailureIsFileSystemErrorAndKeepsEarlierEntries) {
    TempDir dir;
    auto path = dir.path() / "limited.zip";
    auto report = dir.path() / "report.txt";
    // The limit and the ignored signal apply to a whole process, so they are set in a child and
    // the test runner keeps its own. The child uses exit codes in place of assertions, whose
    // results would be lost with it.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        // Room for 4096 bytes: the small entry fits, while 8000 random bytes cannot be compressed
        // below the limit. Only the soft limit is lowered, so it can be raised again later without
        // privileges.
        rlimit limit{4096, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string text;
        {
            auto writer = Writer::create(path, true);
            if (!writer)
                std::_Exit(2);
            if (!writer->add_file("small.txt", "small"))
                std::_Exit(3);
            auto added = writer->add_file("big.bin", random_bytes(8000));
            text = added ? "succeeded" : added.error().message;
            // Runs under the same limit, so it can succeed only if the central directory still
            // ends below byte 4096. That is how the test sees that a failed entry does not use up
            // the space after the last good one.
            auto finished = writer->finish();
            text += finished ? "\nfinished" : "\n" + finished.error().message;
        }
        limit.rlim_cur = RLIM_INFINITY;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        write_text(report, text);
        // Leaves without running destructors. A normal return would destroy this process's copy of
        // the TempDir and could delete the directory while the parent still needs the report in
        // it.
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A failed setup shows in the raw status: exit code 2 means the writer could not be created, 3
    // that the first entry failed.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string text = read_text(report);
    EXPECT_TRUE(text.starts_with("I/O error: kind Other, code 27")) << text;  // EFBIG
    EXPECT_TRUE(text.ends_with("\nfinished")) << text;
    auto entries = zip_entries(path);
    ASSERT_TRUE(entries) << entries.error();
    // The entry that failed must not be listed: a central header for it would point at incomplete
    // data.
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(read_entry(path, "small.txt").value_or("?"), "small");
    expect_valid_zip(path);
}

// Patches one 16-bit field of the first entry in both its local and its central header.
void patch_first_entry(const std::filesystem::path& path, std::size_t local_offset,
                       std::size_t central_offset, std::uint16_t value) {
    // Local offsets count from the start of the file, because the first local header is at byte 0.
    // Central offsets count from the first central signature found, which holds as long as the
    // compressed data does not happen to contain those four bytes. Both headers get the same
    // value, since a difference between them would be refused for that reason and hide the error
    // under test.
    std::string bytes = read_text(path);
    std::size_t central = bytes.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    for (std::size_t at : {local_offset, central + central_offset}) {
        // ZIP fields are little-endian, so the low byte goes first: method 9 becomes the bytes 09
        // 00.
        bytes[at] = static_cast<char>(value & 0xFF);
        bytes[at + 1] = static_cast<char>(value >> 8);
    }
    write_text(path, bytes);
}

TEST(ZipReader, Failures) {
    TempDir dir;
    auto good = dir.path() / "good.zip";
    {
        auto writer = Writer::create(good, true);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->add_file("a.txt", "alpha alpha alpha"));
        ASSERT_TRUE(writer->finish());
    }
    auto not_zip = dir.path() / "not.zip";
    write_text(not_zip, "this is plain text, not an archive\n");

    // A flipped byte inside the compressed data: the CRC check must not pass as a warning.
    auto bad_crc = dir.path() / "bad_crc.zip";
    {
        auto writer = Writer::create(bad_crc, true);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->add_file("a.txt", std::string(1000, 'x')));
        ASSERT_TRUE(writer->finish());
        std::string bytes = read_text(bad_crc);
        std::uint32_t crc = 0;
        // The CRC-32 lies at byte 14 of a local header and at byte 16 of a central one. Flipping
        // its lowest bit in both keeps the headers in agreement, and the stream still inflates, so
        // only the comparison of the checksum with the data can fail. memcpy() is used because the
        // field may not be aligned for a 32-bit access.
        std::memcpy(&crc, bytes.data() + 14, 4);
        crc ^= 1;
        std::memcpy(bytes.data() + 14, &crc, 4);
        std::size_t central = bytes.find("PK\x01\x02");
        std::memcpy(bytes.data() + central + 16, &crc, 4);
        write_text(bad_crc, bytes);
    }
    auto encrypted = dir.path() / "encrypted.zip";
    std::filesystem::copy_file(good, encrypted);
    // The flags are at byte 6 of the local header and byte 8 of the central one. The data itself
    // stays unencrypted: the reader has to refuse on the flag, before it looks at the content.
    patch_first_entry(encrypted, 6, 8, 1);  // general purpose flag bit 0
    auto deflate64 = dir.path() / "deflate64.zip";
    std::filesystem::copy_file(good, deflate64);
    // Method 9 is Deflate64. The method field follows the flags, at byte 8 locally and byte 10
    // centrally, while the data remains plain Deflate.
    patch_first_entry(deflate64, 8, 10, 9);  // method 9

    // prefix must begin the message and so fixes the class and kind of the error; detail may stand
    // anywhere in it.
    struct Case {
        std::string label;
        std::filesystem::path path;
        std::string entry;
        std::string prefix;
        std::string detail;
    };
    for (const Case& c : std::vector<Case>{
             {"missing file", dir.path() / "none.zip", "a.txt", "I/O error: kind NotFound", ""},
             {"not a zip", not_zip, "a.txt", "ZIP error: InvalidArchive", "Unrecognized archive"},
             {"missing entry", good, "b.txt", "ZIP error: FileNotFound", "b.txt"},
             {"name differs in case", good, "A.TXT", "ZIP error: FileNotFound", ""},
             {"bad CRC", bad_crc, "a.txt", "I/O error: kind InvalidData", "CRC"},
             {"encrypted", encrypted, "a.txt", "ZIP error: UnsupportedArchive", "encrypted"},
             {"deflate64", deflate64, "a.txt", "ZIP error: UnsupportedArchive", "deflation-64"},
         }) {
        auto data = read_entry(c.path, c.entry);
        ASSERT_FALSE(data) << c.label;
        EXPECT_TRUE(data.error().message.starts_with(c.prefix))
            << c.label << ": " << data.error().message;
        EXPECT_NE(data.error().message.find(c.detail), std::string::npos)
            << c.label << ": " << data.error().message;
    }
    // The archive that the patched copies were made from still reads, so the failures above come
    // from the patches and not from the base file.
    EXPECT_EQ(read_entry(good, "a.txt").value_or("?"), "alpha alpha alpha");
}

// Neither a declared size nor what the data expands to may take more memory than the
// caller allows: both end as a file-system error, never as an allocation of that size.
TEST(ZipReader, EntrySizeCap) {
    TempDir dir;
    // This text is 17 bytes long, so in the last two cases a cap of 17 must let it through and a
    // cap of 16 must refuse it.
    const std::string manifest = "Main-Class: a.B\r\n";
    const Deflated small = deflate_text(manifest);
    const Deflated bomb = line_feed_bomb(64);
    // Guards the premise of the bomb cases: the archive itself is small, so a refusal at the 1 MiB
    // cap can only concern the declared or expanded size and not the size of the file.
    ASSERT_LT(bomb.data.size(), 128u * 1024);

    struct Case {
        std::string label;
        std::string archive;
        std::uint64_t max_size;
        std::optional<std::uint64_t> expanded;  // bytes read when it succeeds
    };
    constexpr std::uint64_t kMiB = 1 << 20;
    // The cases separate the two ways past a cap. A declared 2^62 bytes exceeds it although the
    // data is tiny, while the bomb that declares 100 bytes looks harmless and is found out only by
    // counting what it expands to. The successful cases show that neither ZIP64 fields nor a high
    // compression ratio is refused as such.
    const std::vector<Case> cases = {
        {"zip64 declaring 2^62 bytes",
         single_entry_zip("META-INF/MANIFEST.MF", 8, small.data, small.crc, 1ull << 62, true),
         kDefaultMaxEntrySize, std::nullopt},
        {"zip64 declaring its true size",
         single_entry_zip("META-INF/MANIFEST.MF", 8, small.data, small.crc, small.size, true),
         kDefaultMaxEntrySize, small.size},
        {"bomb declaring its size, small cap",
         single_entry_zip("META-INF/MANIFEST.MF", 8, bomb.data, bomb.crc, bomb.size, false), kMiB,
         std::nullopt},
        {"bomb declaring 100 bytes",
         single_entry_zip("META-INF/MANIFEST.MF", 8, bomb.data, bomb.crc, 100, false), kMiB,
         std::nullopt},
        {"bomb within a larger cap",
         single_entry_zip("META-INF/MANIFEST.MF", 8, bomb.data, bomb.crc, bomb.size, false),
         bomb.size, bomb.size},
        {"entry exactly at the cap",
         single_entry_zip("META-INF/MANIFEST.MF", 8, small.data, small.crc, small.size, false),
         small.size, small.size},
        {"entry one byte past the cap",
         single_entry_zip("META-INF/MANIFEST.MF", 8, small.data, small.crc, small.size, false),
         small.size - 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case reuses this path, so each archive replaces the one before it.
        auto path = dir.path() / "entry.zip";
        write_text(path, c.archive);
        auto data = read_entry(path, "META-INF/MANIFEST.MF", c.max_size);
        if (c.expanded) {
            ASSERT_TRUE(data) << data.error().message;
            EXPECT_EQ(data->size(), *c.expanded);
            // The size tells which content was used: the manifest is compared in full, while the
            // bomb is checked to hold nothing but line feeds, which avoids building a second copy
            // of that size.
            if (*c.expanded == small.size)
                EXPECT_EQ(*data, manifest);
            else
                EXPECT_EQ(data->find_first_not_of('\n'), std::string::npos);
        } else {
            ASSERT_FALSE(data);
            EXPECT_TRUE(data.error().message.starts_with("I/O error: kind Other, code 27"))
                << data.error().message;  // EFBIG
            EXPECT_NE(data.error().message.find("META-INF/MANIFEST.MF"), std::string::npos)
                << data.error().message;
        }
    }
}

// Python's writer is an independent producer: its archives read back too, with a comment
// before the end record and entries after a directory.
TEST(ZipReader, ReadsArchivesOfAnotherWriter) {
    TempDir dir;
    auto path = dir.path() / "python.zip";
    auto script = dir.path() / "make.py";
    // The doubled backslashes leave the escapes for Python to interpret. It then stores the
    // accented name as the UTF-8 bytes C3 A9, which the lookups below spell out.
    write_text(script,
               "import sys, zipfile\n"
               "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
               "    z.writestr('META-INF/', '')\n"
               "    z.writestr('META-INF/MANIFEST.MF', 'Main-Class: a.B\\r\\n',"
               " compress_type=zipfile.ZIP_DEFLATED)\n"
               "    z.writestr('\\u00e9.txt', 'accent')\n"
               "    z.comment = b'a comment'\n");
    RunResult made = run_program_merged("python3", {script.string(), path.string()});
    ASSERT_EQ(made.exit_status, 0) << made.out;
    EXPECT_EQ(read_entry(path, "META-INF/MANIFEST.MF").value_or("?"), "Main-Class: a.B\r\n");
    EXPECT_EQ(read_entry(path, "\xC3\xA9.txt").value_or("?"), "accent");
    auto entries = zip_entries(path);
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 3u);
    // Index 1 is the manifest, the one entry for which the script asks for compression. Order is
    // kept here as well, so the positions follow the writestr() calls.
    EXPECT_EQ((*entries)[1].method, 8);
    EXPECT_EQ((*entries)[2].name, "\xC3\xA9.txt");
}

// ---------------------------------------------------------------------------------------
// A writer that replaces a file

// The files of `directory` whose names end in ".part".
std::vector<std::string> part_files(const std::filesystem::path& directory) {
    std::vector<std::string> found;
    // The full qualification is needed: inside this namespace a plain entry_names would find the
    // archive function, which takes the path of a ZIP file and not of a directory.
    for (const std::string& name : tamsel::testing::entry_names(directory)) {
        if (name.ends_with(".part"))
            found.push_back(name);
    }
    return found;
}

// For serial 7 and attempt 0 in process 1234, this gives "launch.jar.1234-7-0.part". The process
// number is that of the caller, so names made by a forked child cannot be predicted with it in the
// parent.
std::string part_name(const std::string& target, std::uint64_t serial, int attempt) {
    return target + "." + std::to_string(::getpid()) + "-" + std::to_string(serial) + "-" +
           std::to_string(attempt) + ".part";
}

TEST(ZipReplacingWriter, TargetStaysUntilCommitThenIsReplacedWhole) {
    TempDir dir;
    const auto target = dir.path() / "launch.jar";
    write_text(target, "the old jar");
    {
        auto writer = Writer::create_replacing(target, 7);
        ASSERT_TRUE(writer) << writer.error().message;
        ASSERT_TRUE(writer->add_file("a.txt", "alpha"));
        ASSERT_TRUE(writer->add_directory("b/"));
        // Written beside the target, named as fs::TempFile names its files.
        EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{part_name("launch.jar", 7, 0)});
        // Two entries have been added by now, and a reader of the target still sees the old
        // content in full.
        EXPECT_EQ(read_text(target), "the old jar");
        // No finish() comes first: commit() has to write the central directory itself before the
        // rename. A second commit() has nothing left to rename and must report that as an archive
        // error.
        auto committed = writer->commit();
        ASSERT_TRUE(committed) << committed.error().message;
        auto again = writer->commit();
        ASSERT_FALSE(again);
        EXPECT_TRUE(again.error().message.starts_with("ZIP error: InvalidArchive"))
            << again.error().message;
    }
    // Checked after the writer is gone, so this also covers its destructor: after a commit it must
    // neither leave a file behind nor take away the new target.
    EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(read_entry(target, "a.txt").value_or("?"), "alpha");
    expect_valid_zip(target);
    auto entries = zip_entries(target);
    ASSERT_TRUE(entries) << entries.error();
    EXPECT_EQ(entries->size(), 2u);
}

TEST(ZipReplacingWriter, CountsPastLeftoversAndLeavesThem) {
    TempDir dir;
    const auto target = dir.path() / "launch.jar";
    // Occupies the name of attempt 0. Exclusive creation fails on it, so the writer goes on to
    // attempt 1 and does not overwrite a file that may belong to someone else.
    write_text(dir.path() / part_name("launch.jar", 3, 0), "left by a run that was killed");
    auto writer = Writer::create_replacing(target, 3);
    ASSERT_TRUE(writer) << writer.error().message;
    EXPECT_EQ(part_files(dir.path()), (std::vector<std::string>{part_name("launch.jar", 3, 0),
                                                                part_name("launch.jar", 3, 1)}));
    ASSERT_TRUE(writer->add_file("a.txt", "alpha"));
    // There is no launch.jar in this test, so it also shows that a commit works when there is
    // nothing to replace.
    ASSERT_TRUE(writer->commit());
    EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{part_name("launch.jar", 3, 0)});
    EXPECT_EQ(read_entry(target, "a.txt").value_or("?"), "alpha");
}

// Without commit nothing is left and nothing is said: no note on standard error that a
// failure line would run into.
TEST(ZipReplacingWriter, WithoutCommitTheFileGoesSilently) {
    TempDir dir;
    const auto target = dir.path() / "launch.jar";
    write_text(target, "the old jar");
    ::testing::internal::CaptureStderr();
    {
        auto writer = Writer::create_replacing(target, 1);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->add_file("a.txt", "alpha"));
    }
    {
        auto writer = Writer::create_replacing(target, 2);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->add_file("a.txt", "alpha"));
        // finish() completes the archive but does not publish it: the file is still beside the
        // target on the next line, and destruction then removes it as if it had never been
        // finished.
        ASSERT_TRUE(writer->finish());
        EXPECT_EQ(part_files(dir.path()).size(), 1u);
    }
    {
        // Move assignment drops the archive the writer held, the same way.
        auto first = Writer::create_replacing(target, 3);
        auto second = Writer::create_replacing(target, 4);
        ASSERT_TRUE(first && second);
        *first = std::move(*second);
        // The file of serial 3 disappears at the assignment itself, not at the end of the scope.
        // The file of serial 4 now belongs to first and lives until first is destroyed.
        EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{part_name("launch.jar", 4, 0)});
    }
    // All three scopes have ended, so the capture includes whatever the destructors and the move
    // assignment might have printed.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(read_text(target), "the old jar");
}

TEST(ZipReplacingWriter, FailuresNameTheTarget) {
    TempDir dir;
    auto missing = Writer::create_replacing(dir.path() / "no" / "launch.jar", 1);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("I/O error: kind NotFound"))
        << missing.error().message;
    EXPECT_NE(missing.error().message.find((dir.path() / "no" / "launch.jar").string()),
              std::string::npos)
        << missing.error().message;

    // A directory where the target is: the rename fails, the new file goes.
    std::filesystem::create_directory(dir.path() / "taken.jar");
    // A file cannot be renamed onto a directory, and the content inside lets the test see that the
    // directory was not cleared away to make room.
    write_text(dir.path() / "taken.jar" / "inside", "x");
    auto writer = Writer::create_replacing(dir.path() / "taken.jar", 1);
    // Creation succeeds although the target is a directory, because only the file beside it is
    // opened. The conflict appears at commit().
    ASSERT_TRUE(writer) << writer.error().message;
    ASSERT_TRUE(writer->add_file("a.txt", "alpha"));
    auto committed = writer->commit();
    ASSERT_FALSE(committed);
    EXPECT_TRUE(committed.error().message.starts_with("I/O error:")) << committed.error().message;
    EXPECT_NE(committed.error().message.find((dir.path() / "taken.jar").string()),
              std::string::npos)
        << committed.error().message;
    EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(read_text(dir.path() / "taken.jar" / "inside"), "x");

    auto plain = Writer::create(dir.path() / "plain.zip", true);
    ASSERT_TRUE(plain);
    // A writer from create() has no target to rename onto, so commit() is refused with an archive
    // error.
    auto not_replacing = plain->commit();
    ASSERT_FALSE(not_replacing);
    EXPECT_TRUE(not_replacing.error().message.starts_with("ZIP error: InvalidArchive"))
        << not_replacing.error().message;
}

// Writes that fail part way (a file-size limit in a child process, SIGXFSZ ignored, so that
// a write returns EFBIG): in an entry, and in the central directory at commit. Each time the
// old target stays as it was, the new file is gone and nothing goes to standard error.
TEST(ZipReplacingWriter, FailedWritesKeepTheOldTarget) {
    TempDir dir;
    const auto target = dir.path() / "launch.jar";
    // Written before the child sets its limit. The limit concerns writes that go past 4096 bytes,
    // not files that are already longer, so the old jar can stay at 20000 bytes.
    const std::string old_jar = random_bytes(20000);  // larger than the limit: already there
    write_text(target, old_jar);
    auto report = dir.path() / "report.txt";
    auto errors = dir.path() / "stderr.txt";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Redirects the child's standard error into a file that the parent can read afterwards. A
        // gtest capture in the child would not reach the parent.
        std::FILE* err = std::freopen(errors.c_str(), "w", stderr);
        if (!err)
            std::_Exit(2);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string text;
        {
            auto writer = Writer::create_replacing(target, 1);
            if (!writer || !writer->add_file("small.txt", "small"))
                std::_Exit(3);
            // Fails on its data, and the writer is then destroyed without commit(), so its file
            // has to go without a note.
            auto added = writer->add_file("big.bin", random_bytes(8000));
            text += added ? "added" : added.error().message;
        }
        {
            // The entries fit, the central directory does not.
            auto writer = Writer::create_replacing(target, 2);
            // The entry takes a 30-byte header, an 8-byte name and about 4000 bytes of data, just
            // under 4096. The central header (46 + 8) and the end record (22) bring the total to
            // at least 4114, so the failure falls within commit(). Changing the size or the name
            // can move it into the entry.
            if (!writer || !writer->add_file("fits.bin", random_bytes(4000)))
                std::_Exit(4);
            auto committed = writer->commit();
            text += '\n';
            text.append(committed ? std::string("committed") : committed.error().message);
        }
        limit.rlim_cur = RLIM_INFINITY;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        write_text(report, text);
        // _Exit() does not flush stdio buffers, so without this a message could be lost and the
        // check for an empty file would prove nothing.
        std::fflush(stderr);
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string text = read_text(report);
    EXPECT_TRUE(text.starts_with("I/O error: kind Other, code 27")) << text;  // EFBIG
    // The line feed separates the two outcomes. Failing in the central directory gives an archive
    // error that names the target, whereas the entry data above gave a file-system error.
    EXPECT_NE(text.find("\nZIP error: Io: " + target.string() + ": "), std::string::npos) << text;
    EXPECT_EQ(read_text(errors), "");
    EXPECT_EQ(read_text(target), old_jar);
    // Searches by suffix and not with part_name(), because the files carry the child's process
    // number.
    EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------
// Reading jars as Java does

#ifdef TAMSEL_SOURCE_DIR
const std::filesystem::path kJars = std::filesystem::path(TAMSEL_SOURCE_DIR) / "testdata" / "jars";

// The ambiguous jars of testdata/jars (its README says what Java makes of each): the manifest
// is read only where every reader reads the same one.
TEST(ZipReader, ReadsJarsByTheirCentralDirectoryOrNotAtAll) {
    struct Case {
        std::string jar;
        std::string main_class;  // the manifest's, when it is read
        std::string error;       // else the start of the error, after "ZIP error: "
    };
    // Joining with an empty component leaves a trailing separator, so a jar's file name can be
    // appended directly to form the full path that the messages contain.
    const std::string ambiguous = "InvalidArchive: " + (kJars / "").string();
    for (const Case& c : std::vector<Case>{
             {"plain.jar", "fixture.Plain", ""},
             {"prefixed.jar", "fixture.Prefixed", ""},
             {"directory-order.jar", "fixture.Ordered", ""},
             {"other-entries-ambiguous.jar", "fixture.Plain", ""},
             {"unicode-path-before-manifest.jar", "fixture.Real", ""},
             {"zip64.jar", "fixture.Zip64", ""},
             {"zip64-offset-in-extra.jar", "fixture.Zip64", ""},
             {"duplicate-manifest.jar", "",
              "META-INF/MANIFEST.MF: more than one entry has this name"},
             {"local-name-differs.jar", "",
              "META-INF/MANIFEST.MF: the local header names META-INF/MANIFEST.MX"},
             {"local-name-shorter.jar", "", "META-INF/MANIFEST.MF: the local header names X"},
             {"method-differs.jar", "",
              "META-INF/MANIFEST.MF: the local header gives compression method 8, the central "
              "directory 0"},
             {"encryption-differs.jar", "",
              "META-INF/MANIFEST.MF: the local header and the central directory differ on "
              "encryption"},
             {"shared-local-header.jar", "",
              "META-INF/MANIFEST.MF: another entry shares its local header"},
             {"fake-end-record.jar", "", "more than one end of central directory record"},
             {"zip64-disagrees.jar", "", "the ZIP64 end record disagrees with the end record"},
             {"entry-count-disagrees.jar", "", "more entries than the central directory holds"},
             {"local-name-is-manifest.jar", "", "FileNotFound"},
             {"unicode-path-renames.jar", "", "FileNotFound"},
         }) {
        SCOPED_TRACE(c.jar);
        auto manifest = read_entry(kJars / c.jar, "META-INF/MANIFEST.MF");
        // A case that names a main class must be read; the others must fail, either because no
        // entry has the name or because the archive is ambiguous.
        if (!c.main_class.empty()) {
            ASSERT_TRUE(manifest) << manifest.error().message;
            EXPECT_EQ(*manifest, "Manifest-Version: 1.0\r\nMain-Class: " + c.main_class + "\r\n");
        } else if (c.error == "FileNotFound") {
            // Here the central directory has no entry of that name. The jar counts as readable and
            // the answer is "not found", even where a local header may carry the name.
            ASSERT_FALSE(manifest) << *manifest;
            EXPECT_EQ(manifest.error().message,
                      "ZIP error: FileNotFound: " + (kJars / c.jar).string() +
                          ": no entry named META-INF/MANIFEST.MF");
        } else {
            ASSERT_FALSE(manifest) << *manifest;
            // Compares the whole message, so the path and the wording both count: "ZIP error:
            // InvalidArchive: ", then the jar's path, a colon and the text of the case.
            EXPECT_EQ(manifest.error().message, "ZIP error: " + ambiguous + c.jar + ": " + c.error);
        }
    }
    // Other entries of a jar may be ambiguous: what is read is still the manifest.
    EXPECT_EQ(read_entry(kJars / "other-entries-ambiguous.jar", "a.txt").error().message,
              "ZIP error: " + ambiguous +
                  "other-entries-ambiguous.jar: a.txt: more than one entry has this name");
    // The directory of this jar lists c.txt, the manifest and a.txt in that order. Reading the
    // first and the last checks that each name leads to its own data.
    EXPECT_EQ(read_entry(kJars / "directory-order.jar", "c.txt").value_or("?"), "c");
    EXPECT_EQ(read_entry(kJars / "directory-order.jar", "a.txt").value_or("?"), "a");
}

TEST(ZipReader, EntryNamesAreTheCentralDirectorys) {
    auto ordered = entry_names(kJars / "directory-order.jar");
    ASSERT_TRUE(ordered) << ordered.error().message;
    EXPECT_EQ(*ordered, (std::vector<std::string>{"c.txt", "META-INF/MANIFEST.MF", "a.txt"}));
    auto ambiguous = entry_names(kJars / "other-entries-ambiguous.jar");
    // Listing succeeds where reading a.txt is refused: the duplicate stays in the list twice, and
    // ambiguity matters only once a caller asks for that one name.
    ASSERT_TRUE(ambiguous) << ambiguous.error().message;
    EXPECT_EQ(*ambiguous,
              (std::vector<std::string>{"META-INF/MANIFEST.MF", "a.txt", "a.txt", "b.txt"}));
    auto renamed = entry_names(kJars / "local-name-is-manifest.jar");
    ASSERT_TRUE(renamed) << renamed.error().message;
    // Yields the central name alone, which is why asking this jar for META-INF/MANIFEST.MF ends in
    // FileNotFound above.
    EXPECT_EQ(*renamed, std::vector<std::string>{"X"});

    TempDir dir;
    write_text(dir.path() / "text.jar", "not an archive\n");
    auto text = entry_names(dir.path() / "text.jar");
    ASSERT_FALSE(text);
    // Listing reports the failed search for the end record, while read_entry() on a text file says
    // "Unrecognized archive".
    EXPECT_EQ(text.error().message,
              "ZIP error: InvalidArchive: " + (dir.path() / "text.jar").string() +
                  ": no end of central directory record");
    auto missing = entry_names(dir.path() / "none.jar");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("I/O error: kind NotFound"));
    // Refusals that concern the archive as a whole apply to listing too, with the same text as for
    // reading an entry.
    EXPECT_EQ(entry_names(kJars / "fake-end-record.jar").error().message,
              "ZIP error: InvalidArchive: " + (kJars / "fake-end-record.jar").string() +
                  ": more than one end of central directory record");
}
#endif

// A central directory that claims more than 64 MiB is refused before it is read (a sparse
// file: the directory's bytes are a hole).
TEST(ZipReader, CentralDirectoryOver64MiBIsRefused) {
    TempDir dir;
    const auto path = dir.path() / "huge.zip";
    // 67108865 bytes, one more than 64 MiB, so the test sits right at the edge of the limit.
    const std::uint32_t directory_size = (64u << 20) + 1;
    std::string end = "PK\x05\x06";
    end += std::string(4, '\0');  // disks
    // One entry on this disk and one in total, as two 16-bit values. The explicit length is needed
    // because the literal contains zero bytes, at which the string would otherwise end.
    end += std::string("\x01\x00\x01\x00", 4);
    // Writes the size low byte first: 0x04000001 becomes 01 00 00 04.
    for (int shift = 0; shift < 32; shift += 8)
        end.push_back(static_cast<char>((directory_size >> shift) & 0xFF));
    end += std::string(4, '\0');  // offset 0
    end += std::string(2, '\0');  // comment length
    {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        // Seeking past the end of the new file before writing leaves a hole of exactly
        // directory_size bytes. The end record then starts where a directory at offset 0 with that
        // size would end, so the positions agree and only the size is left to object to.
        ASSERT_EQ(std::fseek(out, directory_size, SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(end.data(), 1, end.size(), out), end.size());
        ASSERT_EQ(std::fclose(out), 0);
    }
    auto data = read_entry(path, "a.txt");
    ASSERT_FALSE(data);
    // The hole reads as zeros and holds no central header. Getting the message about the size, and
    // not one about a bad header, shows that the limit is checked first.
    EXPECT_EQ(data.error().message, "ZIP error: InvalidArchive: " + path.string() +
                                        ": central directory larger than 64 MiB");
}

}  // namespace
}  // namespace tamsel::zip
