#pragma once
// The game version manifest, version details, game version ids and the vanilla launch
// description.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "net/manifest/records.h"
#include "platform/json.h"

namespace tamsel::net::manifest {

// The fetches go through the run's documents (net/documents.h).
Result<VersionManifest> fetch_versions();
Result<VersionDetails> fetch_version_details(const MinecraftVersion& version);

// The URL of the mirror's base launch document of a version.
std::string launch_base_url(const MinecraftVersion& version);
// Starts every fetch of fetch_launch_json as soon as its URL is known: the base document and
// the details at once, then the launch manifests the details name. Returns the details (or
// their failure) for the caller's own fetches that depend on them.
Result<VersionDetails> prefetch_launch_json(const MinecraftVersion& version);
// The merged vanilla launch description, with id "<id>-vanilla".
Result<json::Value> fetch_launch_json(const MinecraftVersion& version);
// Adds to `target` what it lacks from `manifest`, recursively into nested objects.
void build_version_json_from_manifest(json::Value& target, const json::Value& manifest);
Result<std::string> find_lwjgl_version(const MinecraftVersion& version);

}  // namespace tamsel::net::manifest
