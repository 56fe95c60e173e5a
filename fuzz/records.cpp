// Record decoding of every document the installer fetches: the game version manifest,
// version details, loader and intermediary lists and loader launch profiles. The first
// byte picks the record; a decoding failure must carry a position.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "net/manifest/records.h"
#include "net/meta/records.h"
#include "platform/json.h"

namespace json = tamsel::json;
namespace manifest = tamsel::net::manifest;
namespace meta = tamsel::net::meta;
using tamsel::fuzz::fail;

namespace {

template <class T>
void decode(std::string_view text) {
    auto decoded = json::decode_text<T>(text);
    if (!decoded && decoded.error().message.find(" at line ") == std::string::npos)
        fail("a decoding error without a position: " + decoded.error().message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::string_view text = tamsel::fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 6) {
        case 0:
            decode<manifest::VersionManifest>(text);
            break;
        case 1:
            decode<manifest::VersionDetails>(text);
            break;
        case 2:
            decode<std::vector<meta::LoaderVersion>>(text);
            break;
        case 3:
            decode<std::vector<meta::IntermediaryVersion>>(text);
            break;
        case 4:
            decode<meta::ProfileJson>(text);
            break;
        default: {
            auto version = json::decode_text<manifest::MinecraftVersion>(text);
            if (version)
                (void)version->is_historical();
            break;
        }
    }
    return 0;
}
