// The version manifest's direct reader against the general decoder: whatever the direct
// reader takes, the general decoder takes too, with the same records.
#include "fuzz/fuzz_support.h"
#include "net/manifest/manifest_reader.h"
#include "net/net.h"

namespace manifest = tamsel::net::manifest;
using tamsel::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = tamsel::fuzz::as_text(data, size);
    auto direct = manifest::read_version_manifest(text);
    // A refusal ends the input without a finding: agreement is required in one direction only, so
    // the direct reader may be the stricter of the two.
    if (!direct)
        return 0;
    // From here on a failure of the general decoder is a finding, because the direct reader has
    // already taken the same text.
    auto general = tamsel::net::decode_body<manifest::VersionManifest>("fuzz", text);
    if (!general)
        fail("the direct reader took a manifest the decoder refuses: " + general.error().message);
    const auto& a = direct->latest;
    const auto& b = general->latest;
    if (a.old_alpha != b.old_alpha || a.classic_server != b.classic_server ||
        a.alpha_server != b.alpha_server || a.old_beta != b.old_beta || a.snapshot != b.snapshot ||
        a.release != b.release || a.pending != b.pending)
        fail("the two readers give different latest versions");
    // Compared before the loop, which uses one index for both lists and would read past the end of
    // a shorter `general->versions`.
    if (direct->versions.size() != general->versions.size())
        fail("the two readers give different numbers of versions");
    for (std::size_t i = 0; i < direct->versions.size(); ++i) {
        const auto& v = direct->versions[i];
        const auto& w = general->versions[i];
        // The release time and its text are compared separately, so records that agree in one and
        // differ in the other still fail.
        if (v.id != w.id || v.type != w.type || v.url != w.url || v.details != w.details ||
            v.release_time != w.release_time || v.release_time_text != w.release_time_text)
            fail("the two readers give different versions");
    }
    return 0;
}
