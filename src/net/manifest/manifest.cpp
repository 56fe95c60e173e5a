#include "net/manifest/manifest.h"

#include <fmt/format.h>

#include <string_view>
#include <unordered_set>
#include <vector>

#include "net/manifest/manifest_reader.h"

namespace tamsel::net::manifest {

// ---- Versions ----

namespace {

constexpr FastReader<VersionManifest> kManifestReader{
    .whole = [](std::string_view text) { return read_version_manifest(text); },
    .arriving = [](ArrivingBody& body) { return read_version_manifest(body); },
};

}  // namespace

DocumentSpec<VersionManifest> versions_document(const Endpoints& endpoints) {
    // Read while it arrives, straight into records, when it has the expected shape.
    return {endpoints.manifest + "/mc-versions/version_manifest.json",
            &decode_body<VersionManifest>, &kManifestReader};
}

DocumentSpec<VersionDetails> details_document(const MinecraftVersion& version) {
    return record_document<VersionDetails>(version.details);
}

DocumentSpec<json::Value> launch_base_document(const Endpoints& endpoints,
                                               const MinecraftVersion& version) {
    return value_document(fmt::format("{}/mc-versions/version/manifest/{}.json", endpoints.manifest,
                                      encode_path_segment(version.id)));
}

Result<VersionManifest> fetch_versions(Session& session) {
    return session.fetch(versions_document(session.endpoints()));
}

Result<VersionDetails> fetch_version_details(Session& session, const MinecraftVersion& version) {
    return session.fetch(details_document(version));
}

// ---- Launch description ----

void build_version_json_from_manifest(json::Value& target, const json::Value& manifest) {
    if (!target.is_object() || !manifest.is_object())
        return;
    // What `target` already has wins. Merging {"a":2,"b":{"y":2},"c":3} into {"a":1,"b":{"x":1}}
    // gives {"a":1,"b":{"x":1,"y":2},"c":3}. Arrays under the same key are not joined: the one in
    // `target` stays, as does a null.
    for (const auto& [key, value] : manifest.items()) {
        auto existing = target.find(key);
        if (existing == target.end()) {
            target[key] = value;
        } else if (existing->is_object() && value.is_object()) {
            // Equal objects need no test first: merging them adds nothing.
            build_version_json_from_manifest(*existing, value);
        }
    }
}

namespace {

// Far above any real version's few manifests: a longer list is refused, not worked through.
constexpr std::size_t kMaxManifests = 1000;

// The launch manifests' URLs in their listed order, each once: merging a manifest again adds
// nothing, and the first lwjgl library found stays the first.
Result<std::vector<std::string>> distinct_manifest_urls(const MinecraftVersion& version,
                                                        const VersionDetails& details) {
    if (details.manifests.size() > kMaxManifests)
        return fail(
            fmt::format("The details of Minecraft {} list {} launch manifests; at most {} "
                        "are accepted",
                        version.id, details.manifests.size(), kMaxManifests));
    std::vector<std::string> urls;
    std::unordered_set<std::string_view> seen;
    for (const auto& manifest : details.manifests) {
        if (seen.insert(manifest.url).second)
            urls.push_back(manifest.url);
    }
    return urls;
}

}  // namespace

void prefetch_launch_json(Session& session, const MinecraftVersion& version,
                          const VersionDetails& details) {
    session.prefetch(launch_base_document(session.endpoints(), version));
    if (auto urls = distinct_manifest_urls(version, details)) {
        for (const auto& url : *urls)
            session.prefetch(value_document(url));
    }
}

Result<VersionDetails> prefetch_launch_json(Session& session, const MinecraftVersion& version) {
    // The base document goes out beside the details.
    session.prefetch(launch_base_document(session.endpoints(), version));
    auto details = fetch_version_details(session, version);
    if (details)
        prefetch_launch_json(session, version, *details);
    return details;
}

Result<json::Value> fetch_launch_json(Session& session, const MinecraftVersion& version) {
    // The base document and the details go out together, the manifests as soon as the details
    // name them; the failure reported is still the first in the order base, details, manifests
    // in their listed order.
    auto details = prefetch_launch_json(session, version);
    auto base = session.fetch(launch_base_document(session.endpoints(), version));
    if (!base)
        return fail(base);
    if (!base->is_object())
        return fail(fmt::format("The base launch document of Minecraft {} is not a JSON object",
                                version.id));
    if (!details)
        return fail(details);
    auto urls = distinct_manifest_urls(version, *details);
    if (!urls)
        return fail(urls);

    // Merged in their listed order.
    for (const auto& url : *urls) {
        auto value = session.fetch(value_document(url));
        if (!value)
            return fail(value);
        // Manifests that are not objects add nothing.
        build_version_json_from_manifest(*base, *value);
    }

    (*base)["id"] = version.id + "-vanilla";
    return std::move(*base);
}

Result<std::string> find_lwjgl_version(Session& session, const MinecraftVersion& version,
                                       const VersionDetails& details) {
    auto urls = distinct_manifest_urls(version, details);
    if (!urls)
        return fail(urls);
    for (const auto& url : *urls) {
        auto document = session.fetch(value_document(url));
        if (!document)
            return fail(document);
        if (!document->is_object())
            continue;
        auto libraries = document->find("libraries");
        if (libraries == document->end() || !libraries->is_array())
            continue;
        for (const auto& library : *libraries) {
            if (!library.is_object())
                continue;
            auto name = library.find("name");
            if (name == library.end() || !name->is_string())
                continue;
            // group:artifact:version[:classifier]; the group is not looked at.
            std::string_view text = name->get_ref<const std::string&>();
            auto first = text.find(':');
            if (first == std::string_view::npos)
                continue;
            auto second = text.find(':', first + 1);
            if (second == std::string_view::npos)
                continue;
            if (text.substr(first + 1, second - first - 1) != "lwjgl")
                continue;
            std::string_view rest = text.substr(second + 1);
            return std::string(rest.substr(0, rest.find(':')));
        }
    }
    return fail("Unable to find lwjgl version for Minecraft " + version.id);
}

}  // namespace tamsel::net::manifest
