// The version manifest's direct reader against the general decoder: whatever the direct
// reader takes, the general decoder takes too, with the same records.
#include "fuzz/fuzz_support.h"
#include "net/manifest/manifest_reader.h"
#include "net/manifest/records.h"
#include "platform/json.h"

namespace json = tamsel::json;
namespace manifest = tamsel::net::manifest;
using tamsel::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = tamsel::fuzz::as_text(data, size);
    auto direct = manifest::read_version_manifest(text);
    if (!direct)
        return 0;
    auto general = json::decode_text<manifest::VersionManifest>(text);
    if (!general)
        fail("the direct reader took a manifest the decoder refuses: " + general.error().message);
    if (!(*direct == *general))
        fail("the two readers give different manifests");
    return 0;
}
