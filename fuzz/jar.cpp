// The jar reader on a file written from the input: reading the manifest entry and one
// attribute of it. Any failure must be an error value.
#include "actions/server/server.h"
#include "fuzz/fuzz_support.h"
#include "platform/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = tamsel::fuzz::scratch_directory() / "input.jar";
    tamsel::fuzz::write_file(path, tamsel::fuzz::as_text(data, size));
    (void)tamsel::zip::read_entry(path, "META-INF/MANIFEST.MF");
    (void)tamsel::actions::server::read_jar_manifest_attribute(path, "Main-Class");
    return 0;
}
