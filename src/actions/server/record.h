#pragma once
// The install record: what a server installation holds, kept beside it in
// ".tamsel-installer/install.json". With it a server can be started, and its files checked,
// without asking the metadata services anything.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "net/meta/meta.h"

namespace tamsel::actions::server {

inline constexpr int kInstallRecordSchema = 1;

struct RecordedFile {
    std::string path;  // relative to the server directory, "/" between components
    std::uint64_t size = 0;
    std::string sha1;  // lower-case hexadecimal

    friend bool operator==(const RecordedFile&, const RecordedFile&) = default;
};

struct InstallRecord {
    std::string game_version;
    net::meta::LoaderType loader_type = net::meta::LoaderType::Fabric;
    std::string loader_version;
    std::optional<std::string> intermediary_version;
    // The launch description's javaVersion.majorVersion, 8 where it gives none; a record
    // without it (older ones wrote none then) reads as 8 too.
    int java_major_version = 8;
    // The launch jar first, then the server jar when the installation has one, then every
    // library in the order of the class path.
    std::vector<RecordedFile> files;

    friend bool operator==(const InstallRecord&, const InstallRecord&) = default;
};

// Where the record of the installation in `directory` is kept.
std::filesystem::path install_record_path(const std::filesystem::path& directory);

// Written beside and renamed, like every other file of the installation.
Status write_install_record(const std::filesystem::path& directory, const InstallRecord& record);

// The record, or none when there is none. A record that cannot be read or is not of this
// schema counts as none (the installation is then treated as one without a record), with
// the reason in the debug log.
std::optional<InstallRecord> read_install_record(const std::filesystem::path& directory);

// What is wrong with one recorded file.
enum class FileProblem { Missing, Size, Sha1 };

struct FileCheck {
    std::string path;
    FileProblem problem = FileProblem::Missing;
};

// The recorded files that are not as recorded: missing or of another size, and with
// `digests` also of another SHA-1. In the record's order.
std::vector<FileCheck> check_recorded_files(const std::filesystem::path& directory,
                                            const InstallRecord& record, bool digests);

}  // namespace tamsel::actions::server
