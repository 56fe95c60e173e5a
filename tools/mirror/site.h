#pragma once
// Everything the mirror serves, built once at start-up for the mirror's own base URL.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tamsel::mirror {

struct Document {
    std::string content_type;
    std::string body;
};

struct LoaderRelease {
    std::string version;
    int build = 0;
    std::string date;  // release time as the loader metadata service writes it
};

// The loader versions served, newest first.
const std::vector<LoaderRelease>& fabric_loader_releases();
const std::vector<LoaderRelease>& quilt_loader_releases();

struct SiteInputs {
    std::string base_url;                   // e.g. http://127.0.0.1:41234, no final "/"
    std::filesystem::path data_dir;         // holds mc-versions/
    std::filesystem::path standin_classes;  // compiled stand-in loader classes
    int extra_libraries = 0;                // further stand-in libraries in every profile
    size_t server_jar_size = 0;  // 0: small server stand-ins; else one jar of about this size
};

struct Site {
    std::map<std::string, Document> documents;  // by request path
    // The JSON documents gzip-compressed once, at start-up, by request path.
    std::map<std::string, std::string> gzip_bodies;
    std::vector<std::string> game_version_ids;  // of the intermediary list, in its order
    // With a server jar size: the one large server stand-in, served for every path listed.
    std::string large_server_jar;
    std::set<std::string> large_server_jar_paths;
};

// Throws std::runtime_error when the data cannot be read.
Site build_site(const SiteInputs& inputs);

// Lower-case hexadecimal SHA-1 digest.
std::string sha1_hex(const std::string& data);

// Resolves a relative reference against an absolute URL (RFC 3986, without query or fragment).
std::string resolve_url(const std::string& base, const std::string& reference);

}  // namespace tamsel::mirror
