/*
 * Compares the size and SHA-1 recorded for a download with the expected ones and turns the
 * differences into a single failure message.
 */
#include "actions/server/downloading.h"

#include <fmt/format.h>

#include <vector>

#include "platform/fs.h"
#include "platform/text.h"

namespace tamsel::actions::server {
namespace {

// What differs between a downloaded file and the size and SHA-1 it should have; empty when
// nothing does.
std::string describe_mismatch(const net::StoredFile& file, std::optional<std::uint64_t> size,
                              const std::optional<std::string>& sha1) {
    // An expected value that is absent is not compared, so with neither given any file passes.
    std::vector<std::string> differences;
    if (size && file.size != *size) {
        differences.push_back(fmt::format("size {} bytes, expected {}", file.size, *size));
    }
    if (sha1) {
        // Only the expected digest is lowered, so file.sha1 has to be in lower case already. The
        // message shows the expected one as it was given.
        if (file.sha1 != text::ascii_lower(*sha1))
            differences.push_back(fmt::format("SHA-1 {}, expected {}", file.sha1, *sha1));
    }
    return fmt::format("{}", fmt::join(differences, "; "));
}

}  // namespace

Status check_downloaded(const std::filesystem::path& target, const net::StoredFile& file,
                        std::string_view what, std::optional<std::uint64_t> size,
                        const std::optional<std::string>& sha1) {
    // An empty text is the success signal here, so each kind of mismatch must add some wording.
    std::string mismatch = describe_mismatch(file, size, sha1);
    if (mismatch.empty())
        return {};
    return fail(fmt::format("Downloaded {} does not match {} ({}); the file was removed",
                            fs::display(target, "<not representable>"), what, mismatch));
}

}  // namespace tamsel::actions::server
