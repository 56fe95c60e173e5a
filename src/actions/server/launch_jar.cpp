// The launch jar: its manifest, writing it, and reading a jar's manifest back.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <vector>

#include "actions/server/server.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/zip.h"

namespace tamsel::actions::server {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kManifestEntry = "META-INF/MANIFEST.MF";
// Manifests of real jars are a few KiB; a larger one counts as unreadable.
constexpr std::uint64_t kMaxManifestSize = 1024 * 1024;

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

// A manifest or properties line ends at a carriage return or a line feed, and Java's manifest
// reader refuses NUL: a value with one of them cannot be written as one value.
bool breaks_line(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool is_identifier_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

bool is_identifier_part(char c) {
    return is_identifier_start(c) || (c >= '0' && c <= '9');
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

}  // namespace

Status require_manifest_value(std::string_view value, std::string_view what) {
    if (!breaks_line(value))
        return {};
    return fail(fmt::format("{} \"{}\" holds a line break or NUL, which a manifest cannot hold",
                            what, text::escape_control(value)));
}

bool is_java_class_name(std::string_view name) {
    bool at_start = true;  // of an identifier
    for (char c : name) {
        if (c == '.') {
            if (at_start)
                return false;
            at_start = true;
        } else if (at_start ? is_identifier_start(c) : is_identifier_part(c)) {
            at_start = false;
        } else {
            return false;
        }
    }
    return !at_start;
}

Status require_java_class_name(std::string_view name, std::string_view what,
                               std::string_view where) {
    if (is_java_class_name(name))
        return {};
    return fail(fmt::format("{} \"{}\"{} is not a Java class name", what,
                            text::escape_control(name), where));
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
    // Each value stays on its own line: a line break in one would add attributes of its own.
    if (Status s = require_java_class_name(main_class, "The launch jar's main class"); !s)
        return fail(s);
    if (Status s = require_manifest_value(game_version_id, "Game version id"); !s)
        return fail(s);
    std::string class_path = "Class-Path: ";
    for (const stdfs::path& library : libraries) {
        std::optional<stdfs::path> relative = strip_prefix(library, installation_directory);
        if (!relative)
            return std::unexpected(path_prefix_error(fs::path_for_error(library),
                                                     fs::path_for_error(installation_directory)));
        std::string text = relative->string();
        if (!text::is_valid_utf8(text))
            continue;
        if (Status s = require_manifest_value(text, "Class path entry"); !s)
            return fail(s);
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
    auto manifest =
        launch_manifest(installation_directory, jar.main_class, jar.libraries, jar.game_version_id);
    if (!manifest)
        return fail(manifest);
    // A class name needs no escape in a properties file, and cannot end its line.
    if (!loader.launch_properties.empty()) {
        if (Status s =
                require_java_class_name(jar.launch_main_class, "The launch properties' main class");
            !s) {
            return s;
        }
    }
    // The new jar is written beside the old one, which it replaces only once complete: a run
    // that ends part way (killed, or out of disk space) leaves the old jar working, and a
    // failure removes the new file, with nothing but the failure to report.
    static std::atomic<std::uint64_t> serial{0};
    fs::remove_leftovers_of(installation_directory / loader.launch_jar);
    auto writer = zip::Writer::create_replacing(installation_directory / loader.launch_jar,
                                                serial.fetch_add(1));
    if (!writer)
        return fail(writer);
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
    return writer->commit();
}

Result<std::string> read_jar_manifest_attribute(const stdfs::path& jar, std::string_view name) {
    auto manifest = zip::read_entry(jar, kManifestEntry, kMaxManifestSize);
    if (!manifest)
        return fail(manifest);
    // Java takes the last entry whose name is the manifest's in any letter case; with more
    // than one, which Java reads is not the one read here.
    auto names = zip::entry_names(jar);
    if (!names)
        return fail(names);
    if (std::count_if(names->begin(), names->end(), [](const std::string& entry) {
            return text::equals_ignoring_ascii_case(entry, kManifestEntry);
        }) > 1) {
        return std::unexpected(zip_error(
            "InvalidArchive", fmt::format("{}: more than one {} entry (in any letter case)",
                                          fs::path_for_error(jar), kManifestEntry)));
    }
    if (!text::is_valid_utf8(*manifest)) {
        return std::unexpected(io_error_from_errno(
            EILSEQ,
            fmt::format("{} ({} is not valid UTF-8)", fs::path_for_error(jar), kManifestEntry)));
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

}  // namespace tamsel::actions::server
