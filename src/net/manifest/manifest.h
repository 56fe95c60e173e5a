#pragma once
// The game version manifest, version details, game version ids and the vanilla launch
// description.
#include <string>

#include "errors.h"
#include "net/manifest/records.h"
#include "net/session.h"
#include "platform/json.h"

namespace tamsel::net::manifest {

// The documents.
DocumentSpec<VersionManifest> versions_document(const Endpoints& endpoints);
DocumentSpec<VersionDetails> details_document(const MinecraftVersion& version);
// The mirror's base launch document of a version.
DocumentSpec<json::Value> launch_base_document(const Endpoints& endpoints,
                                               const MinecraftVersion& version);

Result<VersionManifest> fetch_versions(Session& session);
Result<VersionDetails> fetch_version_details(Session& session, const MinecraftVersion& version);

// Starts every fetch of fetch_launch_json as soon as its URL is known: the base document and
// the details at once, then the launch manifests the details name. Returns the details (or
// their failure) for the caller's own fetches that depend on them.
Result<VersionDetails> prefetch_launch_json(Session& session, const MinecraftVersion& version);
// The same for details already fetched.
void prefetch_launch_json(Session& session, const MinecraftVersion& version,
                          const VersionDetails& details);
// The merged vanilla launch description, with id "<id>-vanilla".
Result<json::Value> fetch_launch_json(Session& session, const MinecraftVersion& version);
// Adds to `target` what it lacks from `manifest`, recursively into nested objects.
void build_version_json_from_manifest(json::Value& target, const json::Value& manifest);
// The version of the first "lwjgl" library of the launch manifests the details name.
Result<std::string> find_lwjgl_version(Session& session, const MinecraftVersion& version,
                                       const VersionDetails& details);

}  // namespace tamsel::net::manifest
