// The merge of a game's launch manifests: a base document and a manifest, separated by a
// record separator byte (0x1E). Members the base lacks come from the manifest, and what the
// base has stays, so the merged document must still write as JSON and keep the base's keys.
#include "fuzz/fuzz_support.h"
#include "net/manifest/manifest.h"
#include "platform/json.h"

namespace json = tamsel::json;
using tamsel::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = tamsel::fuzz::split(tamsel::fuzz::as_text(data, size), '\x1e');
    auto target = json::parse(parts[0]);
    if (!target)
        return 0;
    const json::Value base = *target;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        auto manifest = json::parse(parts[i]);
        if (!manifest)
            continue;
        tamsel::net::manifest::build_version_json_from_manifest(*target, *manifest);
    }
    if (!json::pretty(*target))
        fail("a merged document cannot be written");
    if (base.is_object()) {
        if (!target->is_object())
            fail("the merge replaced the base object");
        for (const auto& [key, value] : base.items())
            if (!target->contains(key))
                fail("the merge lost the base's member " + key);
    }
    return 0;
}
