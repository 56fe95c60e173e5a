#include "site.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "gzip.h"
#include "zip_writer.h"

namespace tamsel::mirror {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Also serves as a marker: build_site compresses exactly the documents whose content type equals
// this string.
constexpr const char* kJsonType = "application/json";
constexpr const char* kJarType = "application/java-archive";
constexpr const char* kStandInMainClass = "net.tamselmc.standin.StandInLauncher";

std::string read_file(const fs::path& path) {
    // Binary mode keeps the bytes unchanged on every platform; class files go through here as well
    // as text.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    // For an empty file this inserts nothing and sets failbit on out, but str() still returns an
    // empty string, so empty files are accepted.
    out << in.rdbuf();
    return out.str();
}

// Rethrows JSON errors as std::runtime_error with the path in front, since the library's own
// message does not say which file was bad. An error from read_file already names the path and
// passes through untouched.
Json parse_file(const fs::path& path) {
    try {
        return Json::parse(read_file(path));
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(path.string() + ": " + e.what());
    }
}

bool starts_with(const std::string& text, const std::string& prefix) {
    // With a start position of 0, rfind can match only at the very beginning, so it does not
    // search the rest of the text.
    return text.rfind(prefix, 0) == 0;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool has_scheme(const std::string& reference) {
    auto colon = reference.find(':');
    if (colon == std::string::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(reference[0])))
        return false;
    return std::all_of(reference.begin(), reference.begin() + static_cast<long>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

// Resolves "." and ".." in a path that must start with "/". "/a/b/../c" gives "/a/c", and a ".."
// with nothing left to remove is dropped, so "/../a" gives "/a".
std::string remove_dot_segments(const std::string& path) {
    std::vector<std::string> kept;
    std::vector<std::string> segments;
    std::string segment;
    std::istringstream in(path.substr(1));
    while (std::getline(in, segment, '/'))
        segments.push_back(segment);
    // getline yields no final empty segment after a closing "/", so it is added by hand; without
    // it "/a/" would come back as "/a".
    if (ends_with(path, "/"))
        segments.emplace_back();
    for (size_t i = 0; i < segments.size(); ++i) {
        bool last = i + 1 == segments.size();
        if (segments[i] == "." || segments[i] == "..") {
            if (segments[i] == ".." && !kept.empty())
                kept.pop_back();
            // A dot segment at the end names a directory, so an empty segment stands in to keep
            // the closing slash: "/a/b/.." becomes "/a/", not "/a".
            if (last)
                kept.emplace_back();
            continue;
        }
        kept.push_back(segments[i]);
    }
    std::string out;
    for (const auto& part : kept)
        out += "/" + part;
    return out.empty() ? "/" : out;
}

// ---- Game version manifest -------------------------------------------------------------------

// Every member named "url", and every "details" text ending in .json, made absolute.
void make_urls_absolute(Json& value, const std::string& document_url) {
    // Walks the whole tree and changes it in place. Scalars that are not links match neither
    // branch below and end the recursion.
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string& key = it.key();
            Json& member = it.value();
            // The type test comes first because get<std::string>() throws on other types. A "url"
            // member that holds an object or array is therefore searched for nested links instead.
            bool is_link = member.is_string() &&
                           (key == "url" ||
                            (key == "details" && ends_with(member.get<std::string>(), ".json")));
            if (is_link) {
                member = resolve_url(document_url, member.get<std::string>());
            } else {
                make_urls_absolute(member, document_url);
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value)
            make_urls_absolute(element, document_url);
    }
}

// Incompressible bytes derived from the seed, so that a stand-in spans many network packets.
std::string filler_bytes(const std::string& seed, size_t size) {
    // Chains SHA-1: the first block is the digest of the seed and each later block the digest of
    // the one before. The same seed and size thus give the same bytes in every run. For 49152
    // bytes it appends 2458 blocks of 20 bytes, 49160 in all, and cuts off the last 8.
    std::string out;
    unsigned char block[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(seed.data(), seed.size(), block, &length, EVP_sha1(), nullptr);
    while (out.size() < size) {
        out.append(reinterpret_cast<const char*>(block), length);
        EVP_Digest(block, length, block, &length, EVP_sha1(), nullptr);
    }
    out.resize(size);
    return out;
}

std::string standin_game_jar(const std::string& side, const std::string& original_sha1,
                             const std::string& original_url) {
    // Side, digest and URL all go into the contents, so different downloads get different bytes
    // and hence different digests, while the same download listed in two documents gives an
    // identical jar.
    return write_zip({
        {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\nCreated-By: tamsel-mirror\r\n\r\n"},
        {"tamsel-standin.txt", "Stand-in for the game's " + side + " jar\nsha1: " + original_sha1 +
                                   "\nurl: " + original_url + "\n"},
        {"filler.bin", filler_bytes(side + original_sha1, 48 * 1024)},
    });
}

// Path of the stand-in for a download: /downloads/<host>/<path of the original URL>.
std::string standin_download_path(const std::string& original_url, const std::string& original_sha1,
                                  const std::string& side) {
    auto scheme_end = original_url.find("://");
    if (scheme_end == std::string::npos)
        return "/downloads/by-sha1/" + original_sha1 + "/" + side + ".jar";
    auto rest = original_url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.find('/') == std::string::npos)
        rest += "/" + side + ".jar";
    return "/downloads/" + rest;
}

// Points downloads.client and downloads.server at stand-in jars served by the mirror.
void replace_game_downloads(Json& document, const SiteInputs& inputs, Site& site) {
    const std::string& base_url = inputs.base_url;
    if (!document.is_object())
        return;
    auto downloads = document.find("downloads");
    if (downloads == document.end() || !downloads->is_object())
        return;
    // Declared as std::string so that the comparison with "server" below compares text and not
    // pointers.
    for (const std::string side : {"client", "server"}) {
        auto download = downloads->find(side);
        if (download == downloads->end() || !download->is_object())
            continue;
        auto url = download->find("url");
        if (url == download->end() || !url->is_string())
            continue;
        std::string original_url = url->get<std::string>();
        std::string original_sha1 = download->value("sha1", std::string());

        std::string path = standin_download_path(original_url, original_sha1, side);
        // The jar is built at the first server download and reused afterwards; an empty
        // large_server_jar means it has not been built yet. Each server entry then carries the
        // same digest and size but keeps a path of its own.
        if (side == "server" && inputs.server_jar_size > 0) {
            // One large jar for every server download, kept once (for measurements).
            if (site.large_server_jar.empty())
                site.large_server_jar = write_zip({
                    {"META-INF/MANIFEST.MF",
                     "Manifest-Version: 1.0\r\nCreated-By: tamsel-mirror\r\n\r\n"},
                    {"filler.bin", filler_bytes("large server", inputs.server_jar_size)},
                });
            (*download)["sha1"] = sha1_hex(site.large_server_jar);
            (*download)["size"] = site.large_server_jar.size();
            *url = base_url + path;
            // This branch adds nothing to documents: the body is held once in large_server_jar,
            // and this set tells which request paths it answers.
            site.large_server_jar_paths.insert(path);
            continue;
        }
        std::string jar = standin_game_jar(side, original_sha1, original_url);
        // Several documents may name the same download. Equal bodies can share one path, but if
        // the path already holds other bytes, overwriting them would break the digest in the
        // document written earlier. The later jar then moves to a path built from its original
        // digest.
        if (auto existing = site.documents.find(path);
            existing != site.documents.end() && existing->second.body != jar)
            path = "/downloads/by-sha1/" + original_sha1 + "/" + side + ".jar";
        (*download)["sha1"] = sha1_hex(jar);
        (*download)["size"] = jar.size();
        *url = base_url + path;
        // Must stay after the digest and size are taken, because the jar's bytes are moved into
        // the Site here.
        site.documents[path] = Document{kJarType, std::move(jar)};
    }
}

// Stores every regular file below mc-versions under its own relative path. JSON is parsed and
// written out again with two-space indentation, so its bytes may differ from the file's; other
// files are stored byte for byte.
void add_game_manifest(const SiteInputs& inputs, Site& site) {
    fs::path root = inputs.data_dir / "mc-versions";
    if (!fs::is_directory(root))
        throw std::runtime_error("no mc-versions directory in " + inputs.data_dir.string());
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            files.push_back(entry.path());
    }
    // Directory iteration order is unspecified, and when two downloads claim one path the first
    // file processed keeps it. Sorting makes that choice the same in every run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::string relative = fs::relative(file, root).generic_string();
        std::string path = "/mc-versions/" + relative;
        if (file.extension() != ".json") {
            site.documents[path] = Document{"text/plain; charset=utf-8", read_file(file)};
            continue;
        }
        Json document = parse_file(file);
        // Runs before the downloads are replaced, so that standin_download_path sees a full URL
        // with a host. The base includes the document's own path: in version_manifest.json,
        // "version/1.2.5.json" resolves to <base_url>/mc-versions/version/1.2.5.json. The manifest
        // is named separately because "version_" does not match the prefix "version/".
        if (relative == "version_manifest.json" || starts_with(relative, "version/"))
            make_urls_absolute(document, inputs.base_url + path);
        if (starts_with(relative, "version/") || starts_with(relative, "manifest/"))
            replace_game_downloads(document, inputs, site);
        site.documents[path] = Document{kJsonType, document.dump(2) + "\n"};
    }
}

// ---- Loader metadata and Maven repositories -------------------------------------------------

struct GameVersionId {
    std::string id;               // as the metadata service knows it, e.g. 1.2.5-client
    std::string version_no_side;  // e.g. 1.2.5
    bool stable = false;
};

// Ids of the versions whose details are present, in manifest order.
std::vector<GameVersionId> game_version_ids(const SiteInputs& inputs) {
    fs::path root = inputs.data_dir / "mc-versions";
    // Read from disk and not from the Site, where add_game_manifest has already made the details
    // links absolute. The has_scheme test below would then skip every version.
    Json manifest = parse_file(root / "version_manifest.json");
    std::vector<GameVersionId> ids;
    for (const auto& version : manifest.at("versions")) {
        std::string details = version.value("details", std::string());
        // Only details given as a relative path to an existing file can be opened here, so a
        // version whose details are absent, absolute or not on disk is left out of the loader
        // metadata.
        if (details.empty() || has_scheme(details) || !fs::is_regular_file(root / details))
            continue;
        Json document = parse_file(root / details);
        auto shared = document.find("sharedMappings");
        if (shared == document.end() || !shared->is_boolean())
            continue;
        std::string id = version.at("id").get<std::string>();
        bool stable = version.value("type", std::string()) == "release";
        // One set of mappings for both sides gives one id, such as 1.2.5. Separate mappings give
        // two, 1.2.5-client and 1.2.5-server, which share version_no_side 1.2.5.
        if (shared->get<bool>()) {
            ids.push_back({id, id, stable});
        } else {
            ids.push_back({id + "-client", id, stable});
            ids.push_back({id + "-server", id, stable});
        }
    }
    return ids;
}

// Maven coordinate with its two written forms. For net.fabricmc, fabric-loader and 0.16.10, text()
// gives "net.fabricmc:fabric-loader:0.16.10" and artifact_path() gives
// "net/fabricmc/fabric-loader/0.16.10/fabric-loader-0.16.10.jar". Only dots in the group become
// slashes; those in the version stay.
struct Coordinate {
    std::string group, artifact, version;
    std::string text() const { return group + ":" + artifact + ":" + version; }
    std::string artifact_path() const {
        std::string group_path = group;
        std::replace(group_path.begin(), group_path.end(), '.', '/');
        return group_path + "/" + artifact + "/" + version + "/" + artifact + "-" + version +
               ".jar";
    }
};

// Lines end in CRLF and the last is followed by an empty line, which closes the main section of a
// jar manifest. Main-Class is left out when empty, as for plain libraries.
std::string manifest_text(const Coordinate& coordinate, const std::string& main_class = "") {
    std::string text = "Manifest-Version: 1.0\r\n";
    if (!main_class.empty())
        text += "Main-Class: " + main_class + "\r\n";
    text += "Implementation-Title: " + coordinate.group + ":" + coordinate.artifact + "\r\n";
    text += "Implementation-Version: " + coordinate.version + "\r\n\r\n";
    return text;
}

std::string plain_library_jar(const Coordinate& coordinate) {
    return write_zip({{"META-INF/MANIFEST.MF", manifest_text(coordinate)},
                      {"META-INF/tamsel-standin.txt", coordinate.text() + "\n"}});
}

// Holds a Tiny v2 file that maps a single class. Its number is the length of the version text, so
// 1.2.5 yields class_5 and 1.2.5-client yields class_12; versions of equal length share a number
// but still differ in their manifests.
std::string mappings_jar(const Coordinate& coordinate) {
    return write_zip({{"META-INF/MANIFEST.MF", manifest_text(coordinate)},
                      {"mappings/mappings.tiny",
                       "tiny\t2\t0\tofficial\tintermediary\nc\ta\tnet/minecraft/class_" +
                           std::to_string(coordinate.version.size()) + "\n"}});
}

std::string loader_jar(const Coordinate& coordinate, const fs::path& standin_classes) {
    std::vector<ZipEntry> entries{
        {"META-INF/MANIFEST.MF", manifest_text(coordinate, kStandInMainClass)}};
    // Tested before iterating so that a missing directory gives the same clear message as one
    // without class files, which is rejected further down because the jar would have nothing to
    // run.
    if (!fs::is_directory(standin_classes))
        throw std::runtime_error("no stand-in loader classes in " + standin_classes.string());
    std::vector<fs::path> classes;
    for (const auto& entry : fs::recursive_directory_iterator(standin_classes)) {
        if (entry.is_regular_file() && entry.path().extension() == ".class")
            classes.push_back(entry.path());
    }
    // Fixes the order of the zip entries, and with it the digest that server profiles publish,
    // whatever order the directory returns.
    std::sort(classes.begin(), classes.end());
    if (classes.empty())
        throw std::runtime_error("no stand-in loader classes in " + standin_classes.string());
    // Entry names are relative to the class directory and use "/" on every platform, so the
    // directory layout must match the Java packages.
    for (const auto& file : classes)
        entries.push_back({fs::relative(file, standin_classes).generic_string(), read_file(file)});
    entries.push_back({"net/tamselmc/standin/loader.txt", coordinate.text() + "\n"});
    return write_zip(entries);
}

struct Library {
    Coordinate coordinate;
    std::string repository;   // "fabric-maven" or "quilt-maven"
    bool with_digest = true;  // whether server profiles give its sha1 and size
};

struct LoaderKind {
    std::string word;  // fabric, quilt
    // Not owned. It points at the static list inside fabric_loader_releases or
    // quilt_loader_releases, which outlives any LoaderKind, so copies of this struct can share it.
    const std::vector<LoaderRelease>* releases;
    Coordinate loader;            // version filled in per release
    Coordinate mappings;          // upstream intermediary, version = game version id
    std::string repository;       // of loader and mappings
    std::vector<Library> extras;  // further libraries the loader needs
    std::string client_main_class;
    std::string server_main_class;
    std::string server_launcher_main_class;
    std::vector<std::string> client_jvm_arguments;
};

// The order matters to loader_kinds, which takes the last fabric entry to be asm-util.
std::vector<Library> asm_libraries(const std::string& version, const std::string& repository) {
    std::vector<Library> libraries;
    for (const char* artifact : {"asm", "asm-analysis", "asm-commons", "asm-tree", "asm-util"})
        libraries.push_back({{"org.ow2.asm", artifact, version}, repository});
    return libraries;
}

std::vector<LoaderKind> loader_kinds(int extra_libraries) {
    LoaderKind fabric{
        "fabric",
        &fabric_loader_releases(),
        {"net.fabricmc", "fabric-loader", ""},
        {"net.fabricmc", "intermediary", ""},
        "fabric-maven",
        {
            {{"net.fabricmc", "sponge-mixin", "0.15.4+mixin.0.8.7"}, "fabric-maven"},
            {{"net.fabricmc", "tiny-mappings-parser", "0.3.0+build.17"}, "fabric-maven"},
            {{"net.fabricmc", "tiny-remapper", "0.10.4"}, "fabric-maven"},
            {{"net.fabricmc", "access-widener", "2.1.0"}, "fabric-maven"},
        },
        "net.fabricmc.loader.impl.launch.knot.KnotClient",
        "net.fabricmc.loader.impl.launch.knot.KnotServer",
        "net.fabricmc.loader.impl.launch.server.FabricServerLauncher",
        {"-DFabricMcEmu= net.minecraft.client.main.Main "},
    };
    for (auto& library : asm_libraries("9.7.1", "fabric-maven"))
        fabric.extras.push_back(library);
    // Must come right after the ASM libraries are appended and before the padding below, because
    // back() means whichever library is last at this moment.
    fabric.extras.back().with_digest =
        false;  // asm-util: one entry without digest, as the service sometimes sends

    LoaderKind quilt{
        "quilt",
        &quilt_loader_releases(),
        {"org.quiltmc", "quilt-loader", ""},
        {"org.quiltmc", "hashed", ""},
        "quilt-maven",
        {
            {{"net.fabricmc", "sponge-mixin", "0.15.2+mixin.0.8.7"}, "fabric-maven"},
            {{"org.quiltmc", "quilt-json5", "1.0.4+final"}, "quilt-maven"},
            {{"org.quiltmc", "quilt-config", "1.3.2"}, "quilt-maven"},
            {{"net.fabricmc", "tiny-mappings-parser", "0.3.0+build.17"}, "fabric-maven"},
            {{"net.fabricmc", "access-widener", "2.1.0"}, "fabric-maven"},
        },
        "org.quiltmc.loader.impl.launch.knot.KnotClient",
        "org.quiltmc.loader.impl.launch.knot.KnotServer",
        kStandInMainClass,  // so that java -jar quilt-server-launch.jar starts the stand-in
        {},
    };
    for (auto& library : asm_libraries("9.6", "quilt-maven"))
        quilt.extras.push_back(library);
    // Chosen by position: placing another library before quilt-json5 in the list above would move
    // the missing digest to a different entry.
    quilt.extras[1].with_digest = false;  // quilt-json5
    // Padding for benchmarks that need a longer library list.
    for (int i = 1; i <= extra_libraries; ++i) {
        // Numbering keeps the coordinates distinct: a count of 2 adds extra-1 and extra-2, and
        // zero or less adds none. Both loaders list the same coordinates in the same repository,
        // so they refer to the same jars.
        Library extra{{"net.tamselmc.bench", "extra-" + std::to_string(i), "1.0"}, "fabric-maven"};
        fabric.extras.push_back(extra);
        quilt.extras.push_back(extra);
    }
    return {fabric, quilt};
}

// Maven repository URLs as profiles write them: the fabric one with a final "/", the quilt one
// without.
std::string repository_url(const std::string& base_url, const std::string& repository) {
    return base_url + "/" + repository + (repository == "fabric-maven" ? "/" : "");
}

// Keeps the jar already stored at a path and drops the new one. This matters for libraries both
// loaders use, such as access-widener 2.1.0 in fabric-maven: the second loader adds the same
// coordinate again and the first jar stays. The returned reference remains valid as more documents
// are added, since std::map does not move its elements.
const Document& add_jar(Site& site, const std::string& path, std::string jar) {
    auto [it, inserted] = site.documents.try_emplace(path, Document{kJarType, std::move(jar)});
    return it->second;
}

Json library_entry(const Library& library, const std::string& base_url, const Site& site,
                   bool digest) {
    Json entry = Json::object();
    entry["name"] = library.coordinate.text();
    entry["url"] = repository_url(base_url, library.repository);
    // A digest needs both the caller's request, made for server profiles, and the library's own
    // consent. The jar must already be in the Site under this path, since at() throws
    // std::out_of_range otherwise; entries without a digest skip the lookup.
    if (digest && library.with_digest) {
        const auto& jar =
            site.documents.at("/" + library.repository + "/" + library.coordinate.artifact_path());
        entry["sha1"] = sha1_hex(jar.body);
        entry["size"] = jar.body.size();
    }
    return entry;
}

Json loader_profile(const LoaderKind& kind, const LoaderRelease& release, const GameVersionId& game,
                    const std::string& base_url, const Site& site, bool server) {
    Coordinate loader = kind.loader;
    loader.version = release.version;
    Coordinate mappings = kind.mappings;
    mappings.version = game.id;

    Json profile = Json::object();
    profile["id"] = kind.word + "-loader-" + release.version + "-" + game.id;
    profile["inheritsFrom"] = game.version_no_side + "-vanilla";
    profile["releaseTime"] = release.date;
    profile["time"] = release.date;
    profile["type"] = "release";
    profile["mainClass"] = server ? kind.server_main_class : kind.client_main_class;
    // Created explicitly as an array so that a server profile, or a loader without JVM arguments,
    // writes [] and not null.
    Json jvm = Json::array();
    if (!server)
        for (const auto& argument : kind.client_jvm_arguments)
            jvm.push_back(argument);
    profile["arguments"] = Json{{"game", Json::array()}, {"jvm", jvm}};

    Json libraries = Json::array();
    // The upstream intermediary never carries a digest: the installer points it elsewhere.
    libraries.push_back(library_entry({mappings, kind.repository, false}, base_url, site, server));
    libraries.push_back(library_entry({loader, kind.repository, true}, base_url, site, server));
    for (const auto& library : kind.extras)
        libraries.push_back(library_entry(library, base_url, site, server));
    profile["libraries"] = libraries;
    if (server)
        profile["launcherMainClass"] = kind.server_launcher_main_class;
    return profile;
}

Json loader_version_list(const LoaderKind& kind) {
    Json list = Json::array();
    for (const auto& release : *kind.releases) {
        Coordinate loader = kind.loader;
        loader.version = release.version;
        // A release counts as stable when its version has no hyphen: 0.16.10 is stable,
        // 0.17.0-beta.1 is not.
        list.push_back(Json{{"separator", "."},
                            {"build", release.build},
                            {"maven", loader.text()},
                            {"version", release.version},
                            {"stable", release.version.find('-') == std::string::npos},
                            {"versionNoSide", release.version}});
    }
    return list;
}

// Publishes the loader side in dependency order: the game version ids, the mirror's own
// intermediary list with its jars, then for each loader its jars, version list and profiles.
void add_loader_metadata(const SiteInputs& inputs, Site& site) {
    auto games = game_version_ids(inputs);
    const std::string& base = inputs.base_url;

    Json intermediary = Json::array();
    for (const auto& game : games) {
        // Filled in the same loop as the intermediary list, which is what keeps the two in the
        // same order.
        site.game_version_ids.push_back(game.id);
        Coordinate own{"net.tamselmc", "varnel-intermediary", game.id};
        intermediary.push_back(Json{{"version", game.id},
                                    {"stable", game.stable},
                                    {"maven", own.text()},
                                    {"versionNoSide", game.version_no_side}});
        add_jar(site, "/maven/releases/" + own.artifact_path(), mappings_jar(own));
    }
    site.documents["/meta/v3/versions/intermediary"] = Document{kJsonType, intermediary.dump(2)};

    for (const auto& kind : loader_kinds(inputs.extra_libraries)) {
        // Jars first: server profiles carry their digests.
        for (const auto& release : *kind.releases) {
            Coordinate loader = kind.loader;
            loader.version = release.version;
            add_jar(site, "/" + kind.repository + "/" + loader.artifact_path(),
                    loader_jar(loader, inputs.standin_classes));
        }
        // These are the upstream mappings that the profiles name, one jar per game version id in
        // the loader's repository. They are separate from the varnel-intermediary jars under
        // /maven/releases.
        for (const auto& game : games) {
            Coordinate mappings = kind.mappings;
            mappings.version = game.id;
            add_jar(site, "/" + kind.repository + "/" + mappings.artifact_path(),
                    mappings_jar(mappings));
        }
        for (const auto& library : kind.extras)
            add_jar(site, "/" + library.repository + "/" + library.coordinate.artifact_path(),
                    plain_library_jar(library.coordinate));

        std::string list_path = "/meta/v3/versions/" + kind.word + "-loader";
        site.documents[list_path] = Document{kJsonType, loader_version_list(kind).dump(2)};
        for (const auto& release : *kind.releases) {
            // Every release is paired with every game version id, and each pair gets a client and
            // a server profile. The six fabric releases with three ids make 36 documents, so this
            // part grows with the product of both lists.
            for (const auto& game : games) {
                std::string prefix = list_path + "/" + game.id + "/" + release.version;
                site.documents[prefix + "/profile/json"] = Document{
                    kJsonType, loader_profile(kind, release, game, base, site, false).dump(2)};
                site.documents[prefix + "/server/json"] = Document{
                    kJsonType, loader_profile(kind, release, game, base, site, true).dump(2)};
            }
        }
    }
}

}  // namespace

const std::vector<LoaderRelease>& fabric_loader_releases() {
    // Created on the first call and kept until the program ends, so the returned reference, and
    // the pointer LoaderKind takes from it, stay valid.
    static const std::vector<LoaderRelease> releases{
        {"0.17.0-beta.1", 1, "2025-02-03T10:12:40+0000"},
        {"0.16.10", 10, "2025-01-06T16:41:12+0000"},
        {"0.16.9", 9, "2024-11-12T19:06:55+0000"},
        {"0.16.8", 8, "2024-10-30T12:25:03+0000"},
        {"0.15.11", 11, "2024-05-12T14:02:37+0000"},
        {"0.14.25", 25, "2023-12-02T18:44:21+0000"},
    };
    return releases;
}

const std::vector<LoaderRelease>& quilt_loader_releases() {
    static const std::vector<LoaderRelease> releases{
        {"0.28.0", 0, "2025-01-20T09:30:00+0000"},
        {"0.28.0-beta.5", 5, "2024-12-28T17:04:51+0000"},
        {"0.27.1", 1, "2024-10-05T11:18:26+0000"},
        {"0.26.4", 4, "2024-08-14T08:52:13+0000"},
    };
    return releases;
}

std::string sha1_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half of the byte first, then the low half, so 0x0f gives "0f" and leading zeros
        // survive. The 20 bytes of a SHA-1 digest make 40 characters.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Tries the forms of a reference from most to least complete: a full URL, one without a scheme,
// one starting at the root, and one relative to the base's directory. If the base has no "://",
// there is nothing to resolve against and the reference comes back unchanged.
std::string resolve_url(const std::string& base, const std::string& reference) {
    if (has_scheme(reference))
        return reference;
    auto scheme_end = base.find("://");
    if (scheme_end == std::string::npos)
        return reference;
    // The search starts after "://", whose own slashes would otherwise be taken for the start of
    // the path. A base that is a bare host gets the path "/".
    auto path_start = base.find('/', scheme_end + 3);
    std::string origin = path_start == std::string::npos ? base : base.substr(0, path_start);
    std::string base_path = path_start == std::string::npos ? "/" : base.substr(path_start);
    base_path = base_path.substr(0, base_path.find_first_of("?#"));
    if (starts_with(reference, "//"))
        return base.substr(0, scheme_end + 1) + reference;
    if (starts_with(reference, "/"))
        return origin + remove_dot_segments(reference);
    // Everything after the base path's last "/" is replaced. With base path
    // "/mc-versions/version/a.json", the reference "../manifest/b.json" merges to
    // "/mc-versions/version/../manifest/b.json" and resolves to "/mc-versions/manifest/b.json".
    std::string merged = base_path.substr(0, base_path.rfind('/') + 1) + reference;
    return origin + remove_dot_segments(merged);
}

Site build_site(const SiteInputs& inputs) {
    Site site;
    add_game_manifest(inputs, site);
    add_loader_metadata(inputs, site);
    const std::string& base = inputs.base_url;
    site.documents["/"] = Document{
        "text/plain; charset=utf-8",
        "tamsel-mirror\n" + base + "/mc-versions/version_manifest.json\n" + base +
            "/meta/v3/versions/fabric-loader\n" + base + "/meta/v3/versions/quilt-loader\n" + base +
            "/meta/v3/versions/intermediary\n" + base + "/maven/releases/\n" + base +
            "/fabric-maven/\n" + base + "/quilt-maven\n"};
    // Compressed here rather than per request, so that gzip adds no time to an answer.
    for (auto& [path, document] : site.documents) {
        // Runs after all documents are stored, because a body added or changed later would have no
        // matching compressed copy. Jars and plain text get no entry in gzip_bodies, so a lookup
        // there can miss for a path that exists.
        if (document.content_type == kJsonType)
            site.gzip_bodies[path] = gzip_compress(document.body);
    }
    return site;
}

}  // namespace tamsel::mirror
