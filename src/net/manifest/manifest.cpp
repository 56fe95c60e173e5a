#include "net/manifest/manifest.h"

#include <fmt/format.h>

#include "net/documents.h"
#include "net/manifest/manifest_reader.h"
#include "net/net.h"

namespace tamsel::net::manifest {

// ---- Versions ----

Result<std::string> MinecraftVersion::get_id(GameSide side) const {
    auto version_details = fetch_version_details(*this);
    if (!version_details)
        return std::unexpected(version_details.error());
    return game_version_id(*this, *version_details, side);
}

Result<VersionManifest> fetch_versions() {
    const std::string url = manifest_base_url() + "/mc-versions/version_manifest.json";
    // Read while it arrives when this run fetches it now; else, or when that reading gave up,
    // the whole body is read once it is there.
    auto arriving = std::make_shared<ArrivingBody>();
    std::optional<VersionManifest> early;
    if (prefetch(url, arriving))
        early = read_version_manifest(*arriving);
    auto body = fetch_document(url);
    if (!body)
        return std::unexpected(body.error());
    // A body read whole while it arrived is not read a second time: the reader's verdict on
    // the same bytes stands, and what it refused goes to the general decoder.
    if (arriving->holds(*body)) {
        if (early)
            return std::move(*early);
    } else if (auto manifest = read_version_manifest(**body)) {
        return std::move(*manifest);
    }
    return decode_body<VersionManifest>(url, **body);
}

Result<VersionDetails> fetch_version_details(const MinecraftVersion& version) {
    return fetch_document_json<VersionDetails>(version.details);
}

// ---- Launch description ----

void build_version_json_from_manifest(json::Value& target, const json::Value& manifest) {
    if (!target.is_object() || !manifest.is_object())
        return;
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

std::string launch_base_url(const MinecraftVersion& version) {
    return fmt::format("{}/mc-versions/version/manifest/{}.json", manifest_base_url(),
                       encode_path_segment(version.id));
}

Result<VersionDetails> prefetch_launch_json(const MinecraftVersion& version) {
    prefetch(launch_base_url(version));
    prefetch(version.details);
    auto details = fetch_version_details(version);
    if (details) {
        for (const auto& manifest : details->manifests)
            prefetch(manifest.url);
    }
    return details;
}

Result<json::Value> fetch_launch_json(const MinecraftVersion& version) {
    // The base document and the details go out together, the manifests as soon as the details
    // name them; the failure reported is still the first in the order base, details, manifests
    // in their listed order.
    DocumentRun run;
    auto details = prefetch_launch_json(version);

    auto base = fetch_document_value(launch_base_url(version));
    if (!base)
        return std::unexpected(base.error());
    if (!base->is_object())
        return fail("Error");
    if (!details)
        return std::unexpected(details.error());

    // Merged in their listed order.
    for (const auto& manifest : details->manifests) {
        auto value = fetch_document_value(manifest.url);
        if (!value)
            return std::unexpected(value.error());
        // Manifests that are not objects add nothing.
        build_version_json_from_manifest(*base, *value);
    }

    (*base)["id"] = version.id + "-vanilla";
    return std::move(*base);
}

Result<std::string> find_lwjgl_version(const MinecraftVersion& version) {
    auto details = fetch_version_details(version);
    if (!details)
        return std::unexpected(details.error());
    for (const auto& manifest : details->manifests) {
        auto document = fetch_document_value(manifest.url);
        if (!document)
            return std::unexpected(document.error());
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
