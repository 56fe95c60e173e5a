#include "actions/server/server.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "net/session.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/zip.h"

namespace tamsel::actions::server {
namespace {

namespace stdfs = std::filesystem;
using net::meta::LoaderType;

constexpr std::string_view kTarget = "tamsel_installer::actions::server";
constexpr std::string_view kManifestEntry = "META-INF/MANIFEST.MF";
constexpr std::string_view kLibraryFailurePrefix = "Failed to download libraries: ";
// Manifests of real jars are a few KiB; a larger one counts as unreadable.
constexpr std::uint64_t kMaxManifestSize = 1024 * 1024;

std::string format_bytes(double bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
        bytes /= 1024;
        ++unit;
    }
    return unit == 0 ? fmt::format("{:.0f} {}", bytes, kUnits[unit])
                     : fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

// The live progress line of a batch of downloads, drawn only when standard error is a
// terminal and at most ten times a second; removed again when the batch ends either way.
class DownloadStatus {
  public:
    DownloadStatus(std::string_view what, std::size_t files)
        : enabled_(files > 0 && log::status_supported()), what_(what), files_(files) {
        draw(true);
    }
    ~DownloadStatus() {
        if (enabled_)
            log::set_status("");
    }
    DownloadStatus(const DownloadStatus&) = delete;
    DownloadStatus& operator=(const DownloadStatus&) = delete;

    void file_done() {
        ++done_;
        draw(true);
    }
    void bytes(std::uint64_t received, std::uint64_t announced) {
        received_ = received;
        announced_ = announced;
        draw(false);
    }

  private:
    using Clock = std::chrono::steady_clock;

    void draw(bool always) {
        if (!enabled_)
            return;
        Clock::time_point now = Clock::now();
        if (!always && now - last_draw_ < std::chrono::milliseconds(100))
            return;
        last_draw_ = now;
        double seconds = std::chrono::duration<double>(now - start_).count();
        std::string amount = announced_ > received_
                                 ? format_bytes(static_cast<double>(received_)) + " of " +
                                       format_bytes(static_cast<double>(announced_))
                                 : format_bytes(static_cast<double>(received_));
        std::string rate =
            seconds > 0.2 ? ", " + format_bytes(static_cast<double>(received_) / seconds) + "/s"
                          : "";
        log::set_status(fmt::format("{}: {}/{} files, {}{}", what_, done_, files_, amount, rate));
    }

    bool enabled_;
    std::string what_;
    std::size_t files_;
    std::size_t done_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t announced_ = 0;
    Clock::time_point start_ = Clock::now();
    Clock::time_point last_draw_{};
};

// What differs between a downloaded file and the size and SHA-1 it should have; empty when
// nothing does.
std::string describe_mismatch(const net::StoredFile& file, std::optional<std::uint64_t> size,
                              const std::optional<std::string>& sha1) {
    std::vector<std::string> differences;
    if (size && file.size != *size) {
        differences.push_back(fmt::format("size {} bytes, expected {}", file.size, *size));
    }
    if (sha1) {
        if (file.sha1 != text::ascii_lower(*sha1))
            differences.push_back(fmt::format("SHA-1 {}, expected {}", file.sha1, *sha1));
    }
    return fmt::format("{}", fmt::join(differences, "; "));
}

// Checks a downloaded file before it replaces the target; one that does not match is removed
// (the target stays as it was).
Status check_downloaded(const stdfs::path& target, const net::StoredFile& file,
                        std::string_view what, std::optional<std::uint64_t> size,
                        const std::optional<std::string>& sha1) {
    std::string mismatch = describe_mismatch(file, size, sha1);
    if (mismatch.empty())
        return {};
    return fail(fmt::format("Downloaded {} does not match {} ({}); the file was removed",
                            fs::display(target, "<not representable>"), what, mismatch));
}

// ".fabric" and ".quilt" are working directories of the loaders; a stale one from another
// loader version confuses the next start. A symbolic link is removed, never its target.
Status remove_loader_work_directory(const stdfs::path& path) {
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0)
        return {};
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (::unlink(path.c_str()) != 0)
            return std::unexpected(io_error_from_errno(errno, path.string()));
        return {};
    }
    if (!S_ISDIR(target.st_mode))
        return std::unexpected(io_error_from_errno(ENOTDIR, path.string()));
    std::error_code ec;
    stdfs::remove_all(path, ec);
    if (ec)
        return std::unexpected(io_error(ec, path.string()));
    return {};
}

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

// `path` relative to `base` when every component of `base` starts it.
std::optional<stdfs::path> strip_prefix(const stdfs::path& path, const stdfs::path& base) {
    auto components = [](const stdfs::path& p) {
        std::vector<stdfs::path> out;
        for (const stdfs::path& c : p) {
            if (!c.empty() && c != ".")
                out.push_back(c);
        }
        return out;
    };
    std::vector<stdfs::path> full = components(path);
    std::vector<stdfs::path> prefix = components(base);
    if (prefix.size() > full.size() || !std::equal(prefix.begin(), prefix.end(), full.begin())) {
        return std::nullopt;
    }
    stdfs::path rest;
    for (std::size_t i = prefix.size(); i < full.size(); ++i)
        rest /= full[i];
    return rest;
}

// The next line of `text` without its terminator (CR LF, a lone LF or a lone CR), taken off
// the front of `text`; none when `text` is empty.
std::optional<std::string_view> take_line(std::string_view& text) {
    if (text.empty())
        return std::nullopt;
    std::size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
        text = {};
        return line;
    }
    std::size_t next = end + 1;
    if (text[end] == '\r' && next < text.size() && text[next] == '\n')
        ++next;
    text.remove_prefix(next);
    return line;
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

// The game's server jar, downloading beside the rest of the installation once the details give
// its URL. It replaces server.jar only when the installation reaches that step (finish) and
// the file matches its record; an installation that ends before then cancels it, and
// server.jar stays as it was.
class ServerJarDownload {
  public:
    ServerJarDownload(net::Session& session, const stdfs::path& directory,
                      net::manifest::VersionDownload record)
        : target_(directory / "server.jar"),
          record_(std::move(record)),
          files_{{record_.url, target_, record_.size, record_.sha1}},
          downloads_(session.start_downloads(files_)) {}

    // Waits for the download with a progress line, and lets it replace server.jar.
    Status finish() {
        DownloadStatus status("Downloading server jar", 1);
        Status outcome = downloads_->wait(
            [&](std::size_t, const net::StoredFile& file) {
                return check_downloaded(target_, file, "the version details", record_.size,
                                        record_.sha1);
            },
            [&](std::uint64_t received, std::uint64_t announced) {
                status.bytes(received, announced);
            });
        if (outcome)
            status.file_done();
        return outcome;
    }

  private:
    const stdfs::path target_;
    const net::manifest::VersionDownload record_;
    const std::vector<net::FileRequest> files_;
    std::unique_ptr<net::Downloads> downloads_;  // last: started once everything it uses exists
};

std::string no_server_message(const net::manifest::MinecraftVersion& game_version) {
    return fmt::format("Minecraft version {} has no dedicated server download", game_version.id);
}

// True when `file` is a regular file of exactly the size and SHA-1 the record gives; the
// size is compared first, as it costs nothing.
bool matches_download(const stdfs::path& file, const net::manifest::VersionDownload& record) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != record.size) {
        return false;
    }
    auto sha1 = crypto::sha1_file_hex(file);
    return sha1 && *sha1 == text::ascii_lower(record.sha1);
}

bool installation_current(net::Session& session, const stdfs::path& directory,
                          const stdfs::path& launch_jar,
                          const net::manifest::MinecraftVersion& game_version) {
    struct stat st {};
    if (::stat(launch_jar.c_str(), &st) != 0)
        return false;
    auto recorded = read_jar_manifest_attribute(launch_jar, "Minecraft-Version");
    if (!recorded || *recorded != game_version.id)
        return false;
    // The launch jar is written before server.jar: a failed check removes server.jar, an
    // interrupted download leaves part of it, and a server.jar put there by hand may be of
    // another version. Only the one the version's details name counts.
    auto details = net::manifest::fetch_version_details(session, game_version);
    if (!details || !details->downloads.server)
        return false;
    return matches_download(directory / "server.jar", *details->downloads.server);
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
Status fetch_libraries(net::Session& session, const std::vector<LibraryDownload>& downloads) {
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
    if (Status s = fetch_libraries(session, planned->downloads); !s)
        return fail(s);
    DownloadedLibraries result;
    result.loader_coordinate = std::move(planned->loader_coordinate);
    // The profile's order, not the order the downloads finished in: of two jars holding the
    // same class the first on the class path wins, and that must not depend on the network.
    for (const LibraryDownload& download : planned->downloads)
        result.stored.push_back(download.target);
    log::info(kTarget, "Downloaded {} libraries!", result.stored.size());
    return result;
}

std::string wrap_manifest_line(std::string_view line) {
    std::string result;
    result.reserve(line.size() + line.size() / 35 + 3);
    int counter = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        // One character: a lead byte and the continuation bytes after it.
        std::size_t end = i + 1;
        while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80)
            ++end;
        result.append(line.substr(i, end - i));
        i = end;
        if (++counter == 72) {
            result += "\r\n ";
            counter = 1;
        }
    }
    return result;
}

Result<std::string> launch_manifest(const stdfs::path& installation_directory,
                                    std::string_view main_class,
                                    const std::vector<stdfs::path>& libraries,
                                    std::string_view game_version_id) {
    std::string class_path = "Class-Path: ";
    for (const stdfs::path& library : libraries) {
        std::optional<stdfs::path> relative = strip_prefix(library, installation_directory);
        if (!relative)
            return std::unexpected(path_prefix_error());
        std::string text = relative->string();
        if (!text::is_valid_utf8(text))
            continue;
        std::replace(text.begin(), text.end(), '\\', '/');
        class_path += text + " ";
    }
    while (!class_path.empty() && std::isspace(static_cast<unsigned char>(class_path.back()))) {
        class_path.pop_back();
    }
    // Java refuses a class path attribute without the blank after the colon.
    if (class_path == "Class-Path:")
        class_path += ' ';

    std::string manifest = "Manifest-Version: 1.0\r\n";
    manifest += wrap_manifest_line(fmt::format("Main-Class: {}", main_class)) + "\r\n";
    manifest += wrap_manifest_line(class_path) + "\r\n";
    // This line ends in a carriage return of its own. Folded right after it, the manifest would
    // hold an empty line and then a lone continuation, which Java rejects; the line ends there
    // anyway, so that fold is left out.
    std::string version_line =
        wrap_manifest_line(fmt::format("Minecraft-Version: {}\r", game_version_id));
    if (version_line.ends_with("\r\r\n "))
        version_line.resize(version_line.size() - 3);
    manifest += version_line + "\r\n";
    return manifest;
}

Status write_launch_jar(const stdfs::path& installation_directory, const LaunchJar& jar) {
    const net::meta::LoaderTraits& loader = net::meta::traits(jar.loader_type);
    stdfs::path path = installation_directory / loader.launch_jar;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) {
        return std::unexpected(io_error_from_errno(errno, path.string()));
    }
    auto writer = zip::Writer::create(path, true);
    if (!writer)
        return fail(writer);
    auto manifest =
        launch_manifest(installation_directory, jar.main_class, jar.libraries, jar.game_version_id);
    if (!manifest)
        return fail(manifest);
    if (Status s = writer->add_file(kManifestEntry, *manifest); !s)
        return s;
    if (Status s = writer->add_directory("META-INF/"); !s)
        return s;
    if (!loader.launch_properties.empty()) {
        if (Status s = writer->add_file(loader.launch_properties,
                                        "launch.mainClass=" + jar.launch_main_class + "\n");
            !s) {
            return s;
        }
    }
    return writer->finish();
}

Result<std::string> read_jar_manifest_attribute(const stdfs::path& jar, std::string_view name) {
    auto manifest = zip::read_entry(jar, kManifestEntry, kMaxManifestSize);
    if (!manifest)
        return fail(manifest);
    if (!text::is_valid_utf8(*manifest)) {
        return std::unexpected(io_error_from_errno(
            EILSEQ, fmt::format("{} ({} is not valid UTF-8)", jar.string(), kManifestEntry)));
    }
    const std::string key = std::string(name) + ": ";
    std::string_view rest = *manifest;
    while (std::optional<std::string_view> line = take_line(rest)) {
        if (!line->starts_with(key))
            continue;
        // A long value goes on in the lines that begin with a blank.
        std::string value(line->substr(key.size()));
        for (std::string_view after = rest;;) {
            std::optional<std::string_view> next = take_line(after);
            if (!next || !next->starts_with(' '))
                break;
            value += next->substr(1);
            rest = after;
        }
        return value;
    }
    return fail(fmt::format("Couldn't find '{}' attribute in jar manifest!", name));
}

namespace {

Status remove_loader_work_directories(const stdfs::path& directory) {
    for (LoaderType type : net::meta::kLoaderTypes) {
        if (Status s =
                remove_loader_work_directory(directory / net::meta::traits(type).work_directory);
            !s) {
            return s;
        }
    }
    return {};
}

// What the server profile gives the installation: the launch jar's main classes and the
// libraries array.
struct ServerProfile {
    LaunchJar jar;
    const json::Value* libraries = nullptr;
};

Result<ServerProfile> read_server_profile(const json::Value& description, LoaderType loader_type,
                                          const std::string& game_version_id) {
    if (!description.is_object()) {
        return fail(
            "Cannot create server installation due to server endpoint returning wrong type.");
    }
    ServerProfile profile;
    LaunchJar& jar = profile.jar;
    jar.loader_type = loader_type;
    jar.game_version_id = game_version_id;
    const net::meta::LoaderTraits& loader = net::meta::traits(loader_type);
    auto main_class = description.find(loader.main_class_member);
    if (main_class == description.end() || !main_class->is_string()) {
        return fail("Could not find main class entry");
    }
    if (loader.server_launcher.empty()) {
        jar.main_class = main_class->get<std::string>();
    } else {
        jar.launch_main_class = main_class->get<std::string>();
        jar.main_class = loader.server_launcher;
    }
    auto libraries = description.find("libraries");
    if (libraries == description.end() || !libraries->is_array()) {
        return fail("No libraries were specified");
    }
    profile.libraries = &*libraries;
    return profile;
}

// Downloads the libraries, takes the jar main class from the loader's library when there is
// one, and writes the launch jar.
Status install_libraries(net::Session& session, const stdfs::path& directory,
                         const json::Value& libraries, LaunchJar jar) {
    auto downloaded = download_libraries(session, jar.loader_type, directory, libraries);
    if (!downloaded)
        return fail(downloaded);
    if (downloaded->loader_coordinate) {
        auto loader_main_class = read_jar_manifest_attribute(
            directory / "libraries" / split_artifact(*downloaded->loader_coordinate), "Main-Class");
        if (!loader_main_class)
            return fail(loader_main_class);
        jar.main_class = *loader_main_class;
    }
    jar.libraries = std::move(downloaded->stored);
    return write_launch_jar(directory, jar);
}

}  // namespace

Status install_path(net::Session& session, const net::manifest::MinecraftVersion& game_version,
                    LoaderType loader_type, const net::meta::LoaderVersion& loader_version,
                    const stdfs::path& directory, bool download_minecraft) {
    auto canonical = fs::ensure_directory_canonical(directory);
    if (!canonical)
        return fail(canonical);
    log::info(kTarget, "Installing server for {} using {} Loader {} to {}", game_version.id,
              net::meta::traits(loader_type).display_name, loader_version.version,
              fs::display(*canonical, "<not representable>"));
    if (Status s = remove_loader_work_directories(*canonical); !s)
        return s;
    // The server profile waits for the details (for the game version id); the server jar's
    // URL is in them too, so the jar goes out beside the profile. A version without a
    // dedicated server fails before anything is downloaded for it.
    constexpr auto side = net::manifest::GameSide::Server;
    auto details = net::manifest::fetch_version_details(session, game_version);
    if (!details)
        return fail(details);
    if (download_minecraft && !details->downloads.server)
        return fail(no_server_message(game_version));
    std::optional<ServerJarDownload> server_jar;
    if (download_minecraft)
        server_jar.emplace(session, *canonical, *details->downloads.server);

    auto description = net::meta::fetch_launch_json(
        session, loader_type, net::manifest::game_version_id(game_version, *details, side),
        loader_version, side);
    if (!description)
        return fail(description);
    log::info(kTarget, "Installing libraries");
    auto profile = read_server_profile(*description, loader_type, game_version.id);
    if (!profile)
        return fail(profile);
    if (Status s =
            install_libraries(session, *canonical, *profile->libraries, std::move(profile->jar));
        !s)
        return s;

    if (server_jar) {
        log::info(kTarget, "Downloading server jar");
        if (Status s = server_jar->finish(); !s)
            return s;
    }
    return {};
}

Status install(net::Session& session, net::manifest::MinecraftVersion game_version,
               LoaderType loader_type, net::meta::LoaderVersion loader_version,
               stdfs::path directory, bool download_minecraft) {
    if (Status s = install_path(session, game_version, loader_type, loader_version, directory,
                                download_minecraft);
        !s) {
        return s;
    }
    log::info(kTarget, "Installed Tamsel Server for Minecraft {} using {} Loader {} to {}",
              game_version.id, net::meta::traits(loader_type).display_name, loader_version.version,
              fs::display(directory, ""));
    return {};
}

namespace {

// A server that failed fails the run with its exit status, or 128 + the signal that ended it,
// as a shell reports a command.
Status server_outcome(const process::Exit& exit) {
    if (exit.exited && exit.exit_code == 0)
        return {};
    if (exit.exited) {
        return std::unexpected(InstallerError{
            fmt::format("Server exited with status {}", exit.exit_code), exit.exit_code});
    }
    return std::unexpected(InstallerError{
        fmt::format("Server was stopped by signal {}", exit.signal), 128 + exit.signal});
}

}  // namespace

Status install_and_run(net::Session& session, net::manifest::MinecraftVersion game_version,
                       LoaderType loader_type, net::meta::LoaderVersion loader_version,
                       stdfs::path directory, std::optional<stdfs::path> java,
                       std::optional<std::vector<std::string>> extra_arguments) {
    stdfs::path launch_jar = directory / net::meta::traits(loader_type).launch_jar;
    if (!installation_current(session, directory, launch_jar, game_version)) {
        if (Status s =
                install_path(session, game_version, loader_type, loader_version, directory, true);
            !s) {
            return s;
        }
    }
    std::string program = java ? fs::display(*java, "java") : "java";
    auto canonical_jar = fs::canonical(launch_jar);
    if (!canonical_jar)
        return fail(canonical_jar);

    std::vector<std::string> arguments = extra_arguments.value_or(std::vector<std::string>{});
    arguments.push_back("-jar");
    arguments.push_back(canonical_jar->string());
    arguments.push_back("nogui");
    // The server stands in for us: a service manager's stop reaches it through us, and we
    // end after it, with its outcome.
    auto ran =
        process::run(program, arguments, {.working_directory = directory, .forward_signals = true});
    if (!ran)
        return std::unexpected(std::move(ran.error().error));
    return server_outcome(*ran);
}

}  // namespace tamsel::actions::server
