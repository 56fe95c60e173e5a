#pragma once
// The version manifest read straight from its text into records, without a document in
// between: it is the largest document the installer reads, and it stands on the path of
// every command.

#include <optional>
#include <string_view>

#include "net/manifest/manifest.h"
#include "net/sinks.h"

namespace tamsel::net::manifest {

// The manifest when `text` is well-formed JSON of the expected shape that the general decoder
// would accept (unknown members are skipped); nullopt for anything else (a fault, a repeated
// field, a missing one, a value of another type), where the general decoder must read it
// and report what is wrong.
std::optional<VersionManifest> read_version_manifest(std::string_view text);

// The same, read while the body arrives; nullopt also when the body stops early (a failed
// or repeated transfer), whose final text the caller then reads whole.
std::optional<VersionManifest> read_version_manifest(ArrivingBody& body);

}  // namespace tamsel::net::manifest
