// The launcher profile update on a launcher_profiles.json written from the input. After a
// successful update the file must hold a JSON object whose profiles name the new profile.
#include "actions/client/client.h"
#include "fuzz/fuzz_support.h"
#include "platform/fs.h"
#include "platform/json.h"

namespace json = tamsel::json;
using tamsel::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& directory = tamsel::fuzz::scratch_directory();
    const auto path = directory / "launcher_profiles.json";
    tamsel::fuzz::write_file(path, tamsel::fuzz::as_text(data, size));
    tamsel::net::manifest::MinecraftVersion version;
    version.id = "1.19.2";
    auto status = tamsel::actions::client::update_profiles(
        directory, "tamsel-loader-0.14.10-1.19.2", version, tamsel::net::meta::LoaderType::Fabric);
    if (!status)
        return 0;
    auto text = tamsel::fs::read_file(path);
    if (!text)
        fail("the updated profile list cannot be read");
    auto value = json::parse(*text);
    if (!value)
        fail("the updated profile list is not JSON: " + value.error().message);
    const auto& profiles = (*value)["profiles"];
    if (!profiles.is_object() || !profiles.contains("Tamsel (Fabric) 1.19.2") ||
        profiles["Tamsel (Fabric) 1.19.2"]["lastVersionId"] != "tamsel-loader-0.14.10-1.19.2")
        fail("the updated profile list lacks the profile");
    return 0;
}
