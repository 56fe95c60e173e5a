#include "net/manifest/manifest_reader.h"

#include <cstddef>
#include <utility>

#include "platform/json_record_reader.h"

namespace tamsel::net::manifest {
namespace {

// An entry takes 250 bytes of text or more: the list is seldom grown.
constexpr std::size_t kEntryBytes = 256;

// The text of an arriving body, for the reader.
struct ArrivingText {
    // Held by reference, so the body must outlive the read.
    ArrivingBody& body;
    std::size_t more(std::size_t size) { return body.wait_for(size).size(); }
};

}  // namespace

// The reader follows the records' schemas, the ones the general decoder follows.
std::optional<VersionManifest> read_version_manifest(std::string_view text) {
    VersionManifest manifest;
    manifest.versions.reserve(text.size() / kEntryBytes);
    if (!json::read_record(text, manifest))
        return std::nullopt;
    return manifest;
}

std::optional<VersionManifest> read_version_manifest(ArrivingBody& body) {
    std::string_view first = body.wait_for(1);
    if (first.empty())
        return std::nullopt;
    VersionManifest manifest;
    manifest.versions.reserve(body.announced() / kEntryBytes);
    ArrivingText source{body};
    if (!json::read_record(source, first, manifest))
        return std::nullopt;
    return manifest;
}

}  // namespace tamsel::net::manifest
