// The launcher profile update on a launcher_profiles.json written from the input. After a
// successful update the file must hold a JSON object whose profiles name the new profile,
// and each number of it must be one of the file's numbers as it was spelt.
#include <algorithm>
#include <string>
#include <vector>

#include "actions/client/client.h"
#include "fuzz/fuzz_support.h"
#include "platform/fs.h"
#include "platform/json.h"

namespace json = tamsel::json;
using tamsel::fuzz::fail;

namespace {

// The texts of the numbers in `text`, sorted.
std::vector<std::string> number_texts(std::string_view text) {
    std::vector<std::string> numbers;
    auto collect = [&](auto& self, const json::Value& value) -> void {
        if (auto number = json::kept_number_text(value))
            numbers.emplace_back(*number);
        else if (value.is_structured())
            for (const auto& child : value)
                self(self, child);
    };
    auto value = json::parse_keeping_numbers(text);
    if (value)
        collect(collect, *value);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& directory = tamsel::fuzz::scratch_directory();
    const auto path = directory / "launcher_profiles.json";
    const std::string_view input = tamsel::fuzz::as_text(data, size);
    tamsel::fuzz::write_file(path, input);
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
    auto before = number_texts(input);
    auto after = number_texts(*text);
    if (!std::includes(before.begin(), before.end(), after.begin(), after.end()))
        fail("the updated profile list spells a number otherwise than the file did");
    return 0;
}
