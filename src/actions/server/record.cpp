/*
 * Saves an installation as a JSON document, reads it back, and compares the files it lists with
 * those on disk. Writing and reading share one path and the same member names, so a change to a
 * member has to be made on both sides. Reading turns untrusted text into a record only when every
 * required member has the right form; otherwise the caller gets no record at all, never a partial
 * one. The file check then works from such a record and the server directory alone.
 */
#include "actions/server/record.h"

#include <fmt/format.h>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/utf8_path.h"

namespace tamsel::actions::server {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kTarget = "tamsel_installer::actions::server";

// The inverse of the word that write_install_record stores for the loader. The match is exact, so
// another spelling or an unknown loader gives none, and the record is refused.
std::optional<net::meta::LoaderType> loader_type_of(std::string_view word) {
    for (net::meta::LoaderType type : net::meta::kLoaderTypes) {
        if (net::meta::traits(type).word == word)
            return type;
    }
    return std::nullopt;
}

// A recorded path stays inside the server directory: relative, without "..".
bool is_inside(std::string_view path) {
    stdfs::path relative = fs::path_from_utf8(path);
    // A path such as "C:mods" on Windows has a root name without being absolute, and joining it to
    // the server directory could leave that directory, hence the separate test.
    if (path.empty() || relative.is_absolute() || relative.has_root_name())
        return false;
    for (const stdfs::path& part : relative) {
        if (part == "..")
            return false;
    }
    return true;
}

std::optional<InstallRecord> from_json(const json::Value& document, std::string& why) {
    // A member that is absent and one that is not a string look the same to the callers. For the
    // optional intermediary version, a wrong type therefore reads as no version.
    auto text = [&](const json::Value& object, const char* name) -> std::optional<std::string> {
        auto found = object.find(name);
        if (found == object.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    };
    auto schema = document.is_object() ? document.find("schema") : document.end();
    // Anything but an object ends here, which the later find calls on the document rely on. The
    // number must be equal: a higher schema is refused like a lower one.
    if (schema == document.end() || !schema->is_number_integer() ||
        schema->get<std::int64_t>() != kInstallRecordSchema) {
        why = "not a record of this schema";
        return std::nullopt;
    }
    InstallRecord record;
    auto game = text(document, "gameVersion");
    auto loader = document.find("loader");
    if (!game || loader == document.end() || !loader->is_object()) {
        why = "no game version or loader";
        return std::nullopt;
    }
    auto type = text(*loader, "type");
    auto version = text(*loader, "version");
    std::optional<net::meta::LoaderType> loader_type = type ? loader_type_of(*type) : std::nullopt;
    if (!loader_type || !version) {
        why = "no loader type or version";
        return std::nullopt;
    }
    record.game_version = *game;
    record.loader_type = *loader_type;
    record.loader_version = *version;
    record.intermediary_version = text(document, "intermediaryVersion");
    // A value outside 1 to 1000, or one that is not an integer, leaves the default in place
    // instead of refusing the record: 17 is taken, 0 and 5000 both give 8. The upper bound also
    // keeps the cast to int from losing anything.
    if (auto java = document.find("javaMajorVersion");
        java != document.end() && java->is_number_integer() && java->get<std::int64_t>() >= 1 &&
        java->get<std::int64_t>() <= 1000)
        record.java_major_version = static_cast<int>(java->get<std::int64_t>());
    auto files = document.find("files");
    if (files == document.end() || !files->is_array()) {
        why = "no file list";
        return std::nullopt;
    }
    for (const json::Value& entry : *files) {
        if (!entry.is_object()) {
            why = "a file entry that is not an object";
            return std::nullopt;
        }
        auto path = text(entry, "path");
        auto sha1 = text(entry, "sha1");
        auto size = entry.find("size");
        // One bad entry refuses the whole record, since dropping it would let the file check pass
        // without looking at that file.
        if (!path || !is_inside(*path) || !sha1 || size == entry.end() ||
            !size->is_number_unsigned()) {
            why = "a file entry without a path inside the directory, a size or a SHA-1";
            return std::nullopt;
        }
        // Lower case because check_recorded_files compares digests as plain text: "AB12" is kept
        // as "ab12".
        record.files.push_back({*path, size->get<std::uint64_t>(), text::ascii_lower(*sha1)});
    }
    return record;
}

}  // namespace

stdfs::path install_record_path(const stdfs::path& directory) {
    return directory / ".tamsel-installer" / "install.json";
}

Status write_install_record(const stdfs::path& directory, const InstallRecord& record) {
    json::Value document = json::Value::object();
    document["schema"] = kInstallRecordSchema;
    document["gameVersion"] = record.game_version;
    document["loader"] = {{"type", std::string(net::meta::traits(record.loader_type).word)},
                          {"version", record.loader_version}};
    // Left out when there is none, rather than written as null.
    if (record.intermediary_version)
        document["intermediaryVersion"] = *record.intermediary_version;
    document["javaMajorVersion"] = record.java_major_version;
    json::Value files = json::Value::array();
    for (const RecordedFile& file : record.files)
        files.push_back({{"path", file.path}, {"size", file.size}, {"sha1", file.sha1}});
    document["files"] = std::move(files);
    // The text is made before the disk is touched, so a record that cannot be serialized leaves an
    // earlier one as it was.
    auto text = json::installer_result(json::pretty(document));
    if (!text)
        return fail(text);
    stdfs::path path = install_record_path(directory);
    if (Status created = fs::create_directories(path.parent_path()); !created)
        return created;
    return fs::replace_file_atomically(path, *text + "\n");
}

std::optional<InstallRecord> read_install_record(const stdfs::path& directory) {
    stdfs::path path = install_record_path(directory);
    auto found = fs::status(path);
    // No record is the ordinary case and returns without a log line; the failures below are logged
    // with their reason.
    if (!found || found->type == fs::FileType::None)
        return std::nullopt;
    std::string why;
    // Each branch runs only when the step before it succeeded, and whichever step fails has filled
    // in the reason by the time the log line is reached.
    if (auto text = fs::read_regular_file(path); !text) {
        why = text.error().message;
    } else if (auto document = json::parse(*text); !document) {
        why = document.error().message;
    } else if (auto record = from_json(*document, why)) {
        return record;
    }
    log::debug(kTarget, "Ignoring the install record {}: {}", fs::path_for_error(path), why);
    return std::nullopt;
}

std::vector<FileCheck> check_recorded_files(const stdfs::path& directory,
                                            const InstallRecord& record, bool digests) {
    std::vector<FileCheck> problems;
    for (const RecordedFile& file : record.files) {
        stdfs::path path = directory / fs::path_from_utf8(file.path);
        auto found = fs::status(path);
        // A directory in the file's place, or a status that cannot be read, counts as missing too.
        if (!found || found->type != fs::FileType::Regular) {
            problems.push_back({file.path, FileProblem::Missing});
        } else if (found->size != file.size) {
            // Each file is reported once, for the first test it fails: with 100 bytes recorded and
            // 90 found, the digest is not computed.
            problems.push_back({file.path, FileProblem::Size});
        } else if (digests) {
            // A file that cannot be read for its digest is reported as a mismatch. Without
            // digests, a changed file of unchanged size goes unnoticed.
            auto sha1 = crypto::sha1_file_hex(path);
            if (!sha1 || *sha1 != file.sha1)
                problems.push_back({file.path, FileProblem::Sha1});
        }
    }
    return problems;
}

}  // namespace tamsel::actions::server
