#pragma once
// The records of the loader metadata service and their decoders.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.h"

namespace tamsel::net::meta {

struct LoaderVersion {
    std::string version;
    bool stable = false;
    std::string maven;
    std::string separator;
    std::uint32_t build = 0;
    std::string version_no_side;

    // True when the version text has no "-"; the "stable" member plays no part.
    bool is_stable() const;
};

struct IntermediaryVersion {
    std::string version;
    bool stable = false;
    std::string maven;
    std::string version_no_side;
};

struct ProfileJsonLibrary {
    std::string name;
    std::string url;
};

struct ProfileJson {
    std::string id;
    std::vector<ProfileJsonLibrary> libraries;
};

// Record decoders (used by the fetches below; usable with json::decode_text).
json::Result<void> decode(const json::Node& node, LoaderVersion& out);
json::Result<void> decode(const json::Node& node, IntermediaryVersion& out);
json::Result<void> decode(const json::Node& node, ProfileJsonLibrary& out);
json::Result<void> decode(const json::Node& node, ProfileJson& out);

}  // namespace tamsel::net::meta
