#include "actions/server/server.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "actions/server/downloading.h"
#include "actions/server/record.h"
#include "net/session.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/time.h"

namespace tamsel::actions::server {
namespace {

namespace stdfs = std::filesystem;
using net::meta::LoaderType;

constexpr std::string_view kTarget = "tamsel_installer::actions::server";

// ".fabric" and ".quilt" are working directories of the loaders; a stale one from another
// loader version confuses the next start. A symbolic link is removed, never its target.
// Nothing to remove where the status cannot be read, or a link leads nowhere.
Status remove_loader_work_directory(const stdfs::path& path) {
    auto target = fs::status(path);
    if (!target || target->type == fs::FileType::None)
        return {};
    if (auto link = fs::is_symlink(path); link && *link)
        return fs::remove_file(path);
    if (target->type != fs::FileType::Directory)
        return std::unexpected(io_error_from_errno(ENOTDIR, fs::path_for_error(path)));
    return fs::remove_tree(path);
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
    Result<net::StoredFile> finish() {
        DownloadStatus status("Downloading server jar", 1);
        net::StoredFile stored;
        Status outcome = downloads_->wait(
            [&](std::size_t, const net::StoredFile& file) {
                stored = file;
                return check_downloaded(target_, file, "the version details", record_.size,
                                        record_.sha1);
            },
            [&](std::uint64_t received, std::uint64_t announced) {
                status.bytes(received, announced);
            });
        if (!outcome)
            return fail(outcome);
        status.file_done();
        return stored;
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
    auto found = fs::status(file);
    if (!found || found->type != fs::FileType::Regular || found->size != record.size)
        return false;
    auto sha1 = crypto::sha1_file_hex(file);
    return sha1 && *sha1 == text::ascii_lower(record.sha1);
}

bool installation_current(net::Session& session, const stdfs::path& directory,
                          const stdfs::path& launch_jar,
                          const net::manifest::MinecraftVersion& game_version) {
    if (auto found = fs::status(launch_jar); !found || found->type == fs::FileType::None)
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

// A file of the installation as its record keeps it.
RecordedFile recorded_file(const stdfs::path& directory, const stdfs::path& file,
                           const net::StoredFile& stored) {
    // "/" between the components on every platform, as the class path writes them.
    std::u8string relative = file.lexically_relative(directory).generic_u8string();
    return {std::string(relative.begin(), relative.end()), stored.size, stored.sha1};
}

// The launch jar as written, for the record.
Result<RecordedFile> recorded_launch_jar(const stdfs::path& directory, LoaderType loader_type) {
    std::string name(net::meta::traits(loader_type).launch_jar);
    auto found = fs::status(directory / name);
    if (!found)
        return fail(found);
    auto sha1 = crypto::sha1_file_hex(directory / name);
    if (!sha1)
        return fail(sha1);
    return RecordedFile{name, found->size, std::move(*sha1)};
}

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
    // Both go into lines of the launch jar: refused here, before anything is downloaded.
    if (Status s = require_java_class_name(main_class->get_ref<const std::string&>(),
                                           "The server profile's main class");
        !s) {
        return fail(s);
    }
    if (Status s = require_manifest_value(game_version_id, "Game version id"); !s)
        return fail(s);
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
// `recorded` gets the libraries' sizes and digests, in class path order.
Status install_libraries(net::Session& session, const stdfs::path& directory,
                         const json::Value& libraries, LaunchJar jar,
                         std::vector<RecordedFile>& recorded) {
    auto downloaded = download_libraries(session, jar.loader_type, directory, libraries);
    if (!downloaded)
        return fail(downloaded);
    if (downloaded->loader_coordinate) {
        const stdfs::path loader_jar =
            directory / "libraries" / split_artifact(*downloaded->loader_coordinate);
        auto loader_main_class = read_jar_manifest_attribute(loader_jar, "Main-Class");
        if (!loader_main_class)
            return fail(loader_main_class);
        if (Status s =
                require_java_class_name(*loader_main_class, "The main class",
                                        " in the manifest of " + fs::path_for_error(loader_jar));
            !s) {
            return s;
        }
        jar.main_class = *loader_main_class;
    }
    for (std::size_t i = 0; i < downloaded->stored.size(); ++i)
        recorded.push_back(recorded_file(directory, downloaded->stored[i], downloaded->files[i]));
    jar.libraries = std::move(downloaded->stored);
    return write_launch_jar(directory, jar);
}

// Installs and records the installation.
Result<Installation> install_into(net::Session& session,
                                  const net::manifest::MinecraftVersion& game_version,
                                  LoaderType loader_type,
                                  const net::meta::LoaderVersion& loader_version,
                                  const stdfs::path& directory, bool download_minecraft) {
    auto canonical = fs::ensure_directory_canonical(directory);
    if (!canonical)
        return fail(canonical);
    log::info(kTarget, "Installing server for {} using {} Loader {} to {}", game_version.id,
              net::meta::traits(loader_type).display_name, loader_version.version,
              fs::display(*canonical, "<not representable>"));
    if (Status s = remove_loader_work_directories(*canonical); !s)
        return fail(s);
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
    // The game's launch description tells which Java it needs; its documents go out beside
    // the server profile.
    net::manifest::prefetch_launch_json(session, game_version, *details);

    auto description = net::meta::fetch_launch_json(
        session, loader_type, net::manifest::game_version_id(game_version, *details, side),
        loader_version, side);
    if (!description)
        return fail(description);
    log::info(kTarget, "Installing libraries");
    auto profile = read_server_profile(*description, loader_type, game_version.id);
    if (!profile)
        return fail(profile);
    InstallRecord record;
    record.game_version = game_version.id;
    record.loader_type = loader_type;
    record.loader_version = loader_version.version;
    record.intermediary_version = net::meta::project_intermediary_version(*profile->libraries);
    std::vector<RecordedFile> libraries;
    if (Status s = install_libraries(session, *canonical, *profile->libraries,
                                     std::move(profile->jar), libraries);
        !s)
        return fail(s);
    auto launch_jar = recorded_launch_jar(*canonical, loader_type);
    if (!launch_jar)
        return fail(launch_jar);
    record.files.push_back(std::move(*launch_jar));

    if (server_jar) {
        log::info(kTarget, "Downloading server jar");
        auto stored = server_jar->finish();
        if (!stored)
            return fail(stored);
        record.files.push_back({"server.jar", stored->size, stored->sha1});
    }
    auto launch = net::manifest::fetch_launch_json(session, game_version);
    if (!launch)
        return fail(launch);
    record.java_major_version = required_java_major(*launch);
    record.files.insert(record.files.end(), libraries.begin(), libraries.end());
    if (Status s = write_install_record(*canonical, record); !s)
        return fail(s);

    Installation installation{.directory = *canonical,
                              .intermediary_version = record.intermediary_version.value_or(""),
                              .launch_jar = *canonical / record.files.front().path,
                              .server_jar = std::nullopt,
                              .libraries = libraries.size()};
    if (server_jar)
        installation.server_jar = *canonical / "server.jar";
    return installation;
}

}  // namespace

Status install_path(net::Session& session, const net::manifest::MinecraftVersion& game_version,
                    LoaderType loader_type, const net::meta::LoaderVersion& loader_version,
                    const stdfs::path& directory, bool download_minecraft) {
    auto installed = install_into(session, game_version, loader_type, loader_version, directory,
                                  download_minecraft);
    if (!installed)
        return fail(installed);
    return {};
}

Result<Installation> install(net::Session& session, net::manifest::MinecraftVersion game_version,
                             LoaderType loader_type, net::meta::LoaderVersion loader_version,
                             stdfs::path directory, bool download_minecraft) {
    auto installed = install_into(session, game_version, loader_type, loader_version, directory,
                                  download_minecraft);
    if (!installed)
        return fail(installed);
    log::info(kTarget, "Installed Tamsel Server for Minecraft {} using {} Loader {} to {}",
              game_version.id, net::meta::traits(loader_type).display_name, loader_version.version,
              fs::display(installed->directory, "<not representable>"));
    return installed;
}

namespace {

std::string_view signal_name(int signal) {
    // The numbers POSIX fixes; only these two are passed on.
    return signal == 15 ? "SIGTERM" : signal == 1 ? "SIGHUP" : "a signal";
}

// A server that failed fails the run with its exit status, or 128 + the signal that ended it,
// as a shell reports a command. One that ends after we passed it a stop was stopped, not
// failed: the log says so, and the status is still its own for a supervisor to see.
Status server_outcome(const process::Exit& exit) {
    int status = exit.exited ? exit.exit_code : 128 + exit.signal;
    if (exit.forwarded_signal != 0) {
        log::info(kTarget, "Server stopped after {} ({} {})", signal_name(exit.forwarded_signal),
                  exit.exited ? "status" : "signal", exit.exited ? exit.exit_code : exit.signal);
        return std::unexpected(
            InstallerError{.message = "Server stopped", .exit_status = status, .logged = true});
    }
    if (exit.exited && exit.exit_code == 0)
        return {};
    if (exit.exited) {
        return std::unexpected(InstallerError{
            fmt::format("Server exited with status {}", exit.exit_code), exit.exit_code});
    }
    return std::unexpected(InstallerError{
        fmt::format("Server was stopped by signal {}", exit.signal), 128 + exit.signal});
}

// The Java to start: probed unless the check is off, with the note or warning it comes with.
Result<std::filesystem::path> java_for(const JavaLaunch& launch, const std::string& game_version,
                                       int required_major) {
    JavaProbes probes = open_java_probes(launch.cache_directory);
    auto choice = choose_java({game_version, required_major, launch.java, launch.check},
                              launch.locations, probes);
    save_java_probes(probes);
    if (!choice)
        return fail(choice);
    if (!choice->note.empty())
        log::info(kTarget, "{}", choice->note);
    if (!choice->warning.empty())
        log::warn(kTarget, "{}", choice->warning);
    return std::move(choice->program);
}

constexpr std::string_view kEulaComment = "# eula=true written by tamsel-installer --accept-eula";

}  // namespace

Status accept_eula(const stdfs::path& directory) {
    stdfs::path file = directory / "eula.txt";
    std::string before;
    if (auto found = fs::status(file); found && found->type != fs::FileType::None) {
        auto text = fs::read_regular_file(file);
        if (!text)
            return fail(text);
        before = std::move(*text);
    }
    std::string after = fmt::format(
        "{} at {}\n", kEulaComment,
        time::format_rfc3339_seconds(
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())));
    bool written = false;
    std::string_view rest = before;
    while (!rest.empty()) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        if (line.starts_with(kEulaComment))
            continue;
        if (line.starts_with("eula=")) {
            if (written)
                continue;
            line = "eula=true";
            written = true;
        }
        (after += line) += '\n';
    }
    if (!written)
        after += "eula=true\n";
    return fs::replace_file_atomically(file, after);
}

namespace {

// Starts the installation's launch jar and waits for the server.
Status start_server(const stdfs::path& directory, LoaderType loader_type, const JavaLaunch& launch,
                    const std::string& game_version, int required_major) {
    auto canonical_jar = fs::canonical(directory / net::meta::traits(loader_type).launch_jar);
    if (!canonical_jar)
        return fail(canonical_jar);
    auto java = java_for(launch, game_version, required_major);
    if (!java)
        return fail(java);
    if (launch.accept_eula) {
        if (Status s = accept_eula(directory); !s)
            return s;
    }
    // The path's own bytes: a name that is not UTF-8 still names that program, never another.
    std::string program = fs::path_for_error(*java);
    std::vector<std::string> arguments = launch.arguments;
    arguments.push_back("-jar");
    arguments.push_back(canonical_jar->string());
    arguments.push_back("nogui");
    log::info(kTarget, "Starting: {}", shown_command_line(program, arguments));
    // The server stands in for us: a service manager's stop reaches it through us, and we
    // end after it, with its outcome.
    auto ran =
        process::run(program, arguments, {.working_directory = directory, .forward_signals = true});
    if (!ran)
        return std::unexpected(std::move(ran.error().error));
    return server_outcome(*ran);
}

// What Java the installed game needs: from its record, or for an installation from before
// records, from its launch description.
Result<int> required_java(net::Session& session, const stdfs::path& directory,
                          const net::manifest::MinecraftVersion& game_version) {
    if (auto record = read_install_record(directory);
        record && record->game_version == game_version.id)
        return record->java_major_version;
    auto launch = net::manifest::fetch_launch_json(session, game_version);
    if (!launch)
        return fail(launch);
    return required_java_major(*launch);
}

bool record_holds(const stdfs::path& directory, const InstallRecord& record, bool verify) {
    return check_recorded_files(directory, record, verify).empty();
}

}  // namespace

Status install_and_run(net::Session& session, net::manifest::MinecraftVersion game_version,
                       LoaderType loader_type, net::meta::LoaderVersion loader_version,
                       stdfs::path directory, const JavaLaunch& launch, bool verify) {
    bool current = false;
    if (auto record = read_install_record(directory)) {
        current = record->game_version == game_version.id && record->loader_type == loader_type &&
                  record->loader_version == loader_version.version &&
                  record_holds(directory, *record, verify);
    } else {
        current = installation_current(session, directory,
                                       directory / net::meta::traits(loader_type).launch_jar,
                                       game_version);
    }
    if (!current) {
        if (Status s =
                install_path(session, game_version, loader_type, loader_version, directory, true);
            !s) {
            return s;
        }
    }
    // Unchecked, the Java the game needs plays no part.
    int required = kDefaultJavaMajorVersion;
    if (launch.check != JavaCheck::Off) {
        auto needed = required_java(session, directory, game_version);
        if (!needed)
            return fail(needed);
        required = *needed;
    }
    return start_server(directory, loader_type, launch, game_version.id, required);
}

Result<bool> run_installed(const stdfs::path& directory, const InstalledServerRequest& request,
                           const JavaLaunch& launch) {
    auto record = read_install_record(directory);
    if (!record || record->game_version != request.game_version ||
        (request.loader_type && *request.loader_type != record->loader_type) ||
        (request.loader_version && *request.loader_version != record->loader_version) ||
        !record_holds(directory, *record, request.verify))
        return false;
    log::info(kTarget,
              "Using installed server for Minecraft {} with {} Loader {} (metadata not contacted)",
              text::escape_control(record->game_version),
              net::meta::traits(record->loader_type).display_name,
              text::escape_control(record->loader_version));
    if (Status s = start_server(directory, record->loader_type, launch, record->game_version,
                                record->java_major_version);
        !s)
        return fail(s);
    return true;
}

std::string shown_command_line(const std::string& program,
                               const std::vector<std::string>& arguments) {
    auto quoted = [](const std::string& argument) {
        if (!argument.empty() && argument.find(' ') == std::string::npos)
            return text::escape_control(argument);
        std::string out = "\"";
        for (char c : argument) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
        return text::escape_control(out);
    };
    std::string line = quoted(program);
    for (const std::string& argument : arguments) {
        line += ' ';
        line += quoted(argument);
    }
    return line;
}

}  // namespace tamsel::actions::server
