/*
 * Pairs each plain struct with a constexpr schema that ties JSON key strings to member pointers,
 * and declares a decode overload that fills the struct from a json::Node. The unnamed json::Type
 * argument serves only to select the schema by record type. A field added to a struct needs its
 * own json::member entry, since nothing else here connects it to a key.
 */
#pragma once
// The records of the loader metadata service and their decoders.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/json_schema.h"

namespace tamsel::net::meta {

struct LoaderVersion {
    std::string version;
    // Has its own key, so it can disagree with is_stable(): version "1.0-beta" with stable true
    // still gives false there.
    bool stable = false;
    std::string maven;
    std::string separator;
    std::uint32_t build = 0;
    std::string version_no_side;

    // True when the version text has no "-"; the "stable" member plays no part.
    bool is_stable() const;

    // Compares every field, so two records with the same version but different build numbers are
    // unequal.
    friend bool operator==(const LoaderVersion&, const LoaderVersion&) = default;
};

constexpr auto schema(json::Type<LoaderVersion>) {
    using R = LoaderVersion;
    // The strings are the JSON keys and may differ from the C++ names, as "versionNoSide" does
    // from version_no_side.
    return json::record("LoaderVersion", json::member("version", &R::version),
                        json::member("stable", &R::stable), json::member("maven", &R::maven),
                        json::member("separator", &R::separator), json::member("build", &R::build),
                        json::member("versionNoSide", &R::version_no_side));
}

struct IntermediaryVersion {
    std::string version;
    bool stable = false;
    std::string maven;
    std::string version_no_side;

    friend bool operator==(const IntermediaryVersion&, const IntermediaryVersion&) = default;
};

constexpr auto schema(json::Type<IntermediaryVersion>) {
    using R = IntermediaryVersion;
    return json::record("IntermediaryVersion", json::member("version", &R::version),
                        json::member("stable", &R::stable), json::member("maven", &R::maven),
                        json::member("versionNoSide", &R::version_no_side));
}

struct ProfileJsonLibrary {
    std::string name;
    std::string url;

    friend bool operator==(const ProfileJsonLibrary&, const ProfileJsonLibrary&) = default;
};

constexpr auto schema(json::Type<ProfileJsonLibrary>) {
    using R = ProfileJsonLibrary;
    return json::record("ProfileJsonLibrary", json::member("name", &R::name),
                        json::member("url", &R::url));
}

struct ProfileJson {
    std::string id;
    std::vector<ProfileJsonLibrary> libraries;

    // The vector comparison is ordered: the same libraries in another sequence make the profiles
    // unequal.
    friend bool operator==(const ProfileJson&, const ProfileJson&) = default;
};

constexpr auto schema(json::Type<ProfileJson>) {
    using R = ProfileJson;
    return json::record("ProfileJson", json::member("id", &R::id),
                        json::member("libraries", &R::libraries));
}

// Record decoders, following the schemas (usable with json::decode_text).
json::Result<void> decode(const json::Node& node, LoaderVersion& out);
json::Result<void> decode(const json::Node& node, IntermediaryVersion& out);
json::Result<void> decode(const json::Node& node, ProfileJsonLibrary& out);
json::Result<void> decode(const json::Node& node, ProfileJson& out);

}  // namespace tamsel::net::meta
