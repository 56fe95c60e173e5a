/*
 * Decodes the version manifest and the per-version details into structs, and derives from them
 * version ids, the merged launch JSON and the lwjgl version. Documents are requested through
 * prefetch and fetch_document, so within an open DocumentRun these functions can ask for the same
 * URL again without a second transfer; outside a run prefetching does nothing and each fetch is a
 * GET of its own. The decode overloads nest: the one for a record reaches those of its members
 * through json::field. Errors are handed up unchanged in the Result, and no state is kept here
 * between calls.
 */
#include "net/manifest/manifest.h"

#include <fmt/format.h>

#include "net/documents.h"
#include "net/manifest/manifest_reader.h"
#include "net/net.h"

namespace tamsel::net::manifest {

std::string_view side_word(GameSide side) {
    return side == GameSide::Client ? "client" : "server";
}

// ---- Decoders ----

json::Result<void> decode_date_time(const json::Node& node, time::Instant& out) {
    // get_ref below is only valid on a string, so the type is checked first. `out` is written
    // last, which leaves it untouched when either check fails.
    if (!node.value().is_string())
        return std::unexpected(node.invalid_type("an RFC 3339 date-time"));
    auto instant = time::parse_rfc3339(node.value().get_ref<const std::string&>());
    if (!instant)
        return std::unexpected(node.invalid_value("an RFC 3339 date-time with a UTC offset"));
    out = *instant;
    return {};
}

namespace {

// Keeps the text beside the instant, for listings that show it as the manifest wrote it.
json::Result<void> decode_release_time(const json::Node& node, MinecraftVersion& out) {
    if (auto status = decode_date_time(node, out.release_time); !status)
        return status;
    // decode_date_time has already proved that the node holds a string, so get_ref needs no check
    // of its own here.
    out.release_time_text = node.value().get_ref<const std::string&>();
    return {};
}

}  // namespace

json::Result<void> decode(const json::Node& node, LatestVersions& out) {
    return json::decode_record(
        node, "LatestVersions",
        {json::field("old_alpha", out.old_alpha), json::field("classic_server", out.classic_server),
         json::field("alpha_server", out.alpha_server), json::field("old_beta", out.old_beta),
         json::field("snapshot", out.snapshot), json::field("release", out.release),
         json::field("pending", out.pending)});
}

// releaseTime is bound to the whole record instead of one field, because decode_release_time fills
// both release_time and release_time_text from that single member.
json::Result<void> decode(const json::Node& node, MinecraftVersion& out) {
    return json::decode_record(
        node, "MinecraftVersion",
        {json::field("id", out.id), json::field("type", out.type), json::field("url", out.url),
         json::field<decode_release_time>("releaseTime", out),
         json::field("details", out.details)});
}

json::Result<void> decode(const json::Node& node, VersionManifest& out) {
    return json::decode_record(
        node, "VersionManifest",
        {json::field("latest", out.latest), json::field("versions", out.versions)});
}

json::Result<void> decode(const json::Node& node, VersionDetailsManifest& out) {
    return json::decode_record(node, "VersionDetailsManifest",
                               {json::field("type", out.type), json::field("url", out.url)});
}

json::Result<void> decode(const json::Node& node, VersionDownload& out) {
    return json::decode_record(node, "VersionDownload",
                               {json::field("sha1", out.sha1), json::field("size", out.size),
                                json::field("url", out.url)});
}

json::Result<void> decode(const json::Node& node, VersionDownloads& out) {
    // A version without a dedicated server has no "server" member (or a null one).
    const json::Value& value = node.value();
    // A node that is not an object has no members to search, so it goes on to the full decode
    // below and is judged there by decode_record.
    if (value.is_object()) {
        auto server = value.find("server");
        if (server == value.end() || server->is_null()) {
            // Clears a server that `out` may still hold from earlier use, so that an empty
            // optional reflects this document.
            out.server.reset();
            return json::decode_record(node, "VersionDownloads",
                                       {json::field("client", out.client)});
        }
    }
    // The optional needs a value before `*out.server` can be bound as a decode target. After a
    // failed decode it stays filled, so `out` means something only on success.
    out.server.emplace();
    return json::decode_record(
        node, "VersionDownloads",
        {json::field("client", out.client), json::field("server", *out.server)});
}

json::Result<void> decode(const json::Node& node, VersionDetails& out) {
    return json::decode_record(node, "VersionDetails",
                               {json::field("manifests", out.manifests),
                                json::field("sharedMappings", out.shared_mappings),
                                json::field("normalizedVersion", out.normalized_version),
                                json::field("downloads", out.downloads)});
}

// ---- Versions ----

Result<std::string> MinecraftVersion::get_id(GameSide side) const {
    // Needs the details document just to learn whether the mappings are shared. A caller that
    // already has the details can use game_version_id and spare the fetch.
    auto version_details = fetch_version_details(*this);
    if (!version_details)
        return std::unexpected(version_details.error());
    return game_version_id(*this, *version_details, side);
}

std::string game_version_id(const MinecraftVersion& version, const VersionDetails& details,
                            GameSide side) {
    // With shared mappings `side` has no effect. Without them, id "1.2.5" and GameSide::Client
    // give "1.2.5-client".
    if (details.shared_mappings)
        return version.id;
    return fmt::format("{}-{}", version.id, side_word(side));
}

bool MinecraftVersion::is_historical() const {
    // Defined by exclusion: a type not listed here, an empty or newly introduced one included,
    // counts as historical.
    return type != "release" && type != "snapshot" && type != "pending";
}

Result<VersionManifest> fetch_versions() {
    const std::string url = manifest_base_url() + "/mc-versions/version_manifest.json";
    // Read while it arrives when this run fetches it now; else, or when that reading gave up,
    // the whole body is read once it is there.
    auto arriving = std::make_shared<ArrivingBody>();
    std::optional<VersionManifest> early;
    // prefetch returns false outside a run, or when this run already knows the URL. No transfer is
    // then given `arriving`, so it must not be read.
    if (prefetch(url, arriving))
        early = read_version_manifest(*arriving);
    // Needed even when `early` is filled: this waits for the transfer's outcome, and a transfer
    // that failed is reported as an error whatever was read before.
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
    // Reached when the event reader refused the text. The general decoder either accepts it after
    // all or supplies the error for the caller.
    return decode_body<VersionManifest>(url, **body);
}

Result<VersionDetails> fetch_version_details(const MinecraftVersion& version) {
    // `version.details` is the URL of the details document, not its content.
    return fetch_document_json<VersionDetails>(version.details);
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

std::string launch_base_url(const MinecraftVersion& version) {
    return fmt::format("{}/mc-versions/version/manifest/{}.json", manifest_base_url(),
                       encode_path_segment(version.id));
}

Result<VersionDetails> prefetch_launch_json(const MinecraftVersion& version) {
    // The results are not needed: a failure is kept with the run's entry and comes out when the
    // document is fetched. Both calls precede the blocking fetch below, so the two transfers
    // overlap.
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
    // A failure of the details is held back until the base document has been checked, which keeps
    // the reported error independent of which transfer ends first.
    auto details = prefetch_launch_json(version);

    auto base = fetch_document_value(launch_base_url(version));
    if (!base)
        return std::unexpected(base.error());
    // The merge ignores a target that is not an object, and setting "id" at the end needs one, so
    // any other base stops here.
    if (!base->is_object())
        return fail("Error");
    if (!details)
        return std::unexpected(details.error());

    // Merged in their listed order.
    for (const auto& manifest : details->manifests) {
        // Picks up the transfer started by prefetch_launch_json. Since existing keys win in the
        // merge, the base document outranks the manifests, and an earlier manifest outranks a
        // later one.
        auto value = fetch_document_value(manifest.url);
        if (!value)
            return std::unexpected(value.error());
        // Manifests that are not objects add nothing.
        build_version_json_from_manifest(*base, *value);
    }

    (*base)["id"] = version.id + "-vanilla";
    // The id just written replaces one from the base document or a manifest: version "1.8.9"
    // leaves here as "1.8.9-vanilla".
    return std::move(*base);
}

// The first matching library in listed order decides. Entries of an unexpected shape are passed
// over, but a manifest that cannot be fetched ends the search with its error, even if a later one
// would have matched.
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
            // The artifact must match exactly, so "lwjgl-glfw" is passed over. In
            // "org.lwjgl:lwjgl:3.3.1:natives-linux" the colons are at 9 and 15, and the 5
            // characters from 10 are "lwjgl".
            if (text.substr(first + 1, second - first - 1) != "lwjgl")
                continue;
            std::string_view rest = text.substr(second + 1);
            // Cuts off a classifier: "3.3.1:natives-linux" becomes "3.3.1". Without one, find
            // gives npos and the whole rest is taken. The copy is needed because `text` only views
            // the document, which dies with this scope.
            return std::string(rest.substr(0, rest.find(':')));
        }
    }
    return fail("Unable to find lwjgl version for Minecraft " + version.id);
}

}  // namespace tamsel::net::manifest
