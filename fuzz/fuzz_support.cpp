/*
 * Gives the fuzz targets a scratch directory, whole-file writes, input splitting and one common
 * way to stop. A failed set-up step ends in the same abort as a broken invariant.
 */
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace tamsel::fuzz {

namespace {
struct ScratchDirectory {
    std::filesystem::path path;
    ScratchDirectory() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tamsel-fuzz-XXXXXX").string();
        // mkdtemp fills in the X characters in place, so the buffer must be writable and `path` is
        // taken from it only afterwards.
        if (mkdtemp(pattern.data()) == nullptr)
            fail("cannot create a scratch directory");
        path = pattern;
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};
}  // namespace

const std::filesystem::path& scratch_directory() {
    // Made on the first call and removed by the destructor at a normal exit; std::abort runs no
    // destructors, so the directory then stays.
    static ScratchDirectory directory;
    return directory.path;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the check after it also catches a write that fails late.
    out.close();
    if (!out)
        fail("cannot write " + path.string());
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    for (;;) {
        auto at = text.find(separator);
        // At npos this takes the whole rest, so "a\n\nb" gives "a", "", "b" and an empty text
        // gives one empty part: the result is never empty.
        parts.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

void fail(std::string_view what) {
    std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()),
                 what.data());
    std::abort();
}

}  // namespace tamsel::fuzz
