#pragma once
// MultiMC/Prism instance generation, as a directory or a zip archive.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.h"
#include "net/manifest/manifest.h"
#include "net/meta/meta.h"
#include "platform/json.h"
#include "platform/zip.h"

namespace tamsel::actions::mmc_pack {

// What an installation wrote.
struct Installation {
    std::filesystem::path instance;  // the zip or the directory, canonical
    std::string intermediary_version;
};

// Writes the instance "Tamsel-<id>" (a directory or a zip) into the output directory. The
// instance is built beside its final name and renamed there once complete, so that a run that
// ends part way leaves the earlier zip (or no instance); what a killed run left beside it is
// removed by the next run (staging.h).
Result<Installation> install(net::Session& session, net::manifest::MinecraftVersion game_version,
                             net::meta::LoaderType loader_type,
                             net::meta::LoaderVersion loader_version,
                             std::filesystem::path output_directory, bool copy_profile_path,
                             bool generate_zip);

// The game component file "patches/net.minecraft.json".
Result<std::string> get_mmc_launch_json(net::Session& session,
                                        const net::manifest::MinecraftVersion& game_version,
                                        const std::string& lwjgl_version);

// The game component built from an already fetched vanilla launch description, as pretty
// JSON text.
Result<std::string> build_mmc_launch_json(const json::Value& launch, std::string_view id,
                                          std::string_view lwjgl_version);

// ---- Output writers -------------------------------------------------------------------

// Where the instance files go. Paths are relative to the instance root with "/" between
// components. One writer serves one run; destroying it completes the output.
class Writer {
  public:
    virtual ~Writer() = default;
    // Writes the file `path` with all of `data`; its directory must have been created.
    virtual Status write_file(std::string_view path, std::string_view data) = 0;
    // Creates the directory `path` (with its parents); an existing one is fine.
    virtual Status create_dir(std::string_view path) = 0;
};

// Writes below an existing root directory. write_file does not create parent directories; it
// replaces a file whole, never leaving part of one.
class DirectoryWriter final : public Writer {
  public:
    explicit DirectoryWriter(std::filesystem::path root) : root_(std::move(root)) {}
    // Writes root/path beside and renames it into place.
    Status write_file(std::string_view path, std::string_view data) override;
    // Creates root/path with its parents.
    Status create_dir(std::string_view path) override;

  private:
    std::filesystem::path root_;
};

// Appends entries to a zip archive; the archive is completed when the writer is destroyed.
class ZipWriter final : public Writer {
  public:
    explicit ZipWriter(zip::Writer archive) : archive_(std::move(archive)) {}
    // Appends a deflated file entry named `path`.
    Status write_file(std::string_view path, std::string_view data) override;
    // Appends a stored directory entry named `path` with a final "/".
    Status create_dir(std::string_view path) override;
    // Completes the archive and closes its file; nothing can be appended after.
    Status finish();

  private:
    zip::Writer archive_;
};

// ---- Instance content -----------------------------------------------------------------

// The values that fill the templates.
struct TemplateValues {
    std::string mc_version;
    std::string intermediary_version;
    std::string intermediary_maven;  // group:artifact of the intermediary coordinate
    std::string loader_version;
    std::string loader_name;  // "Fabric Loader" / "Quilt Loader"
    std::string loader_uid;
    std::string lwjgl_version;
};

// Fills a JSON text template: replaces every occurrence of each placeholder with the value
// written as the inner text of a JSON string, so that remote text can never end the string it
// stands in. All placeholders are replaced in one pass over the template: a value is inserted
// as it is, never searched for placeholders itself. Where two placeholders start at the same
// place, the first listed wins. Every JSON template is filled through here.
std::string fill_json_template(
    std::string text, const std::vector<std::pair<std::string_view, std::string_view>>& values);

// The inner text of `value` written as a JSON string (without the surrounding quotes).
std::string json_string_content(std::string_view value);

// The file "instance.cfg" naming the instance after the game version.
std::string instance_cfg(std::string_view mc_version);
// "patches/net.fabricmc.intermediary.json"; `maven_repository` is fixed into the text.
std::string intermediary_patch(const TemplateValues& values, std::string_view maven_repository);
// The component list before the loader libraries are appended.
Result<json::Value> component_list(const TemplateValues& values);

// group:artifact of an intermediary coordinate that must end with ":" + version.
Result<std::string> intermediary_maven_coordinate(const net::meta::IntermediaryVersion& entry);

// One extra loader library as a component: the file "patches/<uid>.json" and the entry
// appended to the component list.
struct LibraryPatch {
    std::string uid;
    std::string artifact;
    std::string version;
    std::string text;  // the file content, one line
};
// Fails for a coordinate with fewer than two ":" and for a uid that is not one safe file
// name component.
Result<LibraryPatch> library_patch(const net::meta::ProfileJsonLibrary& library);
json::Value library_component(const LibraryPatch& patch);

}  // namespace tamsel::actions::mmc_pack
