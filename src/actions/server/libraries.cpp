// Maven artifacts of a server: where each library goes, and their download.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "actions/server/downloading.h"
#include "actions/server/server.h"
#include "platform/log.h"

namespace tamsel::actions::server {
namespace {

namespace stdfs = std::filesystem;
using net::meta::LoaderType;

constexpr std::string_view kTarget = "tamsel_installer::actions::server";
constexpr std::string_view kLibraryFailurePrefix = "Failed to download libraries: ";

std::vector<std::string_view> split_coordinate(std::string_view coordinate) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = coordinate.find(':', start);
        parts.push_back(coordinate.substr(start, colon - start));
        if (colon == std::string_view::npos)
            return parts;
        start = colon + 1;
    }
}

// Group, artifact and version each name directory levels of their own: an empty one leaves
// a level out, and "/" or "\" inside one would add levels the class path (which turns "\"
// into "/") resolves outside the libraries directory. Control characters have no place in a
// file name either. The dots of the group are its separators and stay allowed.
bool is_unsafe_coordinate_part(std::string_view part) {
    return part.empty() || std::any_of(part.begin(), part.end(), [](char c) {
               auto byte = static_cast<unsigned char>(c);
               return c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F;
           });
}

Result<std::optional<std::uint64_t>> size_member(const json::Value& entry, std::string_view name) {
    auto found = entry.find("size");
    if (found == entry.end())
        return std::nullopt;
    if (!found->is_number_unsigned() &&
        !(found->is_number_integer() && found->get<std::int64_t>() >= 0)) {
        return fail(fmt::format("Library {} has a \"size\" that is not a byte count", name));
    }
    return found->get<std::uint64_t>();
}

Result<std::optional<std::string>> sha1_member(const json::Value& entry, std::string_view name) {
    auto found = entry.find("sha1");
    if (found == entry.end())
        return std::nullopt;
    if (!found->is_string())
        return fail(fmt::format("Library {} has a \"sha1\" that is not a text", name));
    return found->get<std::string>();
}

}  // namespace

std::string split_artifact(std::string_view coordinate) {
    std::vector<std::string_view> parts = split_coordinate(coordinate);
    if (parts.size() < 3)
        return {};
    std::string group(parts[0]);
    std::replace(group.begin(), group.end(), '.', '/');
    return fmt::format("{}/{}/{}/{}-{}.jar", group, parts[1], parts[2], parts[1], parts[2]);
}

Result<LibraryDownload> plan_library_download(const stdfs::path& libraries_directory,
                                              std::string_view name, std::string_view url) {
    if (split_coordinate(name).size() < 3) {
        return fail(
            fmt::format("Library coordinate '{}' is not of the form group:artifact:version", name));
    }
    std::vector<std::string_view> parts = split_coordinate(name);
    std::string artifact = split_artifact(name);
    stdfs::path relative(artifact);
    bool escapes = std::any_of(parts.begin(), parts.begin() + 3, is_unsafe_coordinate_part) ||
                   relative.is_absolute() ||
                   std::any_of(relative.begin(), relative.end(),
                               [](const stdfs::path& c) { return c == ".."; });
    if (escapes) {
        return fail(fmt::format(
            "Library coordinate '{}' would be stored outside the libraries directory", name));
    }
    LibraryDownload download;
    download.coordinate = std::string(name);
    download.url = std::string(url);
    if (!download.url.ends_with('/'))
        download.url += '/';
    download.url += artifact;
    download.target = libraries_directory / relative;
    return download;
}

namespace {

// One entry of a "libraries" array with a name and a url, placed, with the size and SHA-1
// its entry gives.
Result<LibraryDownload> plan_entry(const stdfs::path& libraries_directory, const json::Value& entry,
                                   const std::string& coordinate, const std::string& url) {
    auto download = plan_library_download(libraries_directory, coordinate, url);
    if (!download)
        return download;
    auto size = size_member(entry, coordinate);
    if (!size)
        return fail(size);
    auto sha1 = sha1_member(entry, coordinate);
    if (!sha1)
        return fail(sha1);
    download->size = *size;
    download->sha1 = *sha1;
    return download;
}

struct PlannedLibraries {
    std::vector<LibraryDownload> downloads;  // in the order of the array
    std::optional<std::string> loader_coordinate;
};

// Every entry must have a name and a url, checked over the whole array first; then a library
// that cannot be placed fails like a failed download, before any transfer.
Result<PlannedLibraries> plan_libraries(LoaderType loader_type,
                                        const stdfs::path& libraries_directory,
                                        const json::Value& libraries) {
    PlannedLibraries result;
    std::vector<Result<LibraryDownload>> planned;
    if (Status counted = net::meta::check_library_count(libraries.size(), "server profile");
        !counted)
        return fail(counted);
    for (const json::Value& entry : libraries) {
        auto name = entry.is_object() ? entry.find("name") : entry.end();
        if (!entry.is_object() || name == entry.end() || !name->is_string()) {
            return fail("Library had no name!");
        }
        auto url = entry.find("url");
        if (url == entry.end() || !url->is_string())
            return fail("Library had no url!");
        const std::string& coordinate = name->get_ref<const std::string&>();
        if (net::meta::is_main_class_library(loader_type, coordinate))
            result.loader_coordinate = coordinate;
        planned.push_back(
            plan_entry(libraries_directory, entry, coordinate, url->get_ref<const std::string&>()));
    }
    for (Result<LibraryDownload>& download : planned) {
        if (!download)
            return fail(std::string(kLibraryFailurePrefix) + download.error().message);
        result.downloads.push_back(std::move(*download));
    }
    return result;
}

// All at once, each checked against its entry, with a progress line; the first failure
// cancels the rest.
Status fetch_libraries(net::Session& session, const std::vector<LibraryDownload>& downloads,
                       std::vector<net::StoredFile>& stored) {
    stored.assign(downloads.size(), {});
    std::vector<net::FileRequest> files;
    for (const LibraryDownload& download : downloads)
        files.push_back({download.url, download.target, download.size, download.sha1});
    Status downloaded;
    {  // the progress line goes before the next log line
        DownloadStatus status("Downloading libraries", files.size());
        downloaded = session.download_all(
            files,
            [&](std::size_t index, const net::StoredFile& file) -> Status {
                const LibraryDownload& download = downloads[index];
                if (Status s = check_downloaded(download.target, file, "its library entry",
                                                download.size, download.sha1);
                    !s) {
                    return s;
                }
                stored[index] = file;
                status.file_done();
                return {};
            },
            [&](std::uint64_t received, std::uint64_t announced) {
                status.bytes(received, announced);
            });
    }
    if (!downloaded)
        return fail(std::string(kLibraryFailurePrefix) + downloaded.error().message);
    return {};
}

}  // namespace

Result<DownloadedLibraries> download_libraries(net::Session& session, LoaderType loader_type,
                                               const stdfs::path& installation_directory,
                                               const json::Value& libraries) {
    auto planned = plan_libraries(loader_type, installation_directory / "libraries", libraries);
    if (!planned)
        return fail(planned);
    DownloadedLibraries result;
    if (Status s = fetch_libraries(session, planned->downloads, result.files); !s)
        return fail(s);
    result.loader_coordinate = std::move(planned->loader_coordinate);
    // The profile's order, not the order the downloads finished in: of two jars holding the
    // same class the first on the class path wins, and that must not depend on the network.
    for (const LibraryDownload& download : planned->downloads)
        result.stored.push_back(download.target);
    log::info(kTarget, "Downloaded {} libraries!", result.stored.size());
    return result;
}

}  // namespace tamsel::actions::server
