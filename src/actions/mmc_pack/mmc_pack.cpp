/*
 * Makes a launcher instance, as a directory or a zip archive, from a game version and a mod loader
 * version. install fetches the documents, fills the JSON templates with their values and turns the
 * loader libraries into patches, and starts on the instance's files once that has succeeded.
 * write_instance sends the same files through a Writer, so both output forms have the same
 * content. The output is staged beside its final name and committed last, so a failure on the way
 * leaves nothing half made under that name. Errors travel up as Result or Status values.
 */
#include "actions/mmc_pack/mmc_pack.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "actions/mmc_pack/staging.h"
#include "net/session.h"
#include "platform/clipboard.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/text.h"
#include "resources/icon.h"

namespace tamsel::actions::mmc_pack {
namespace {

constexpr std::string_view kTarget = "tamsel_installer::actions::mmc_pack";

namespace stdfs = std::filesystem;
using net::meta::LoaderType;

// The one placeholder is in the name line. iconKey has to match the name of the icon file that
// write_instance adds, "tamsel.png" without its extension.
constexpr std::string_view kInstanceCfg =
    "InstanceType=OneSix\n"
    "MCLaunchMethod=LauncherPart\n"
    "iconKey=tamsel\n"
    "name=TamselMC ${mc_version}\n"
    "OverrideCommands=true\n"
    "WrapperCommand=env __GL_THREADED_OPTIMIZATIONS=0";

// Placeholders stand inside JSON string quotes, so the values filled in bring escapes but no
// quotes of their own. The filled text is written out without being parsed, so the layout here is
// that of the finished file.
constexpr std::string_view kIntermediaryPatch =
    "{\n"
    "    \"formatVersion\": 1,\n"
    "    \"libraries\": [\n"
    "        {\n"
    "            \"name\": \"${intermediary_maven}:${intermediary_ver}\",\n"
    "            \"url\": \"${maven_repository}\"\n"
    "        }\n"
    "    ],\n"
    "    \"name\": \"Intermediary Mappings\",\n"
    "    \"requires\": [\n"
    "        {\n"
    "            \"equals\": \"${mc_version}\",\n"
    "            \"uid\": \"net.minecraft\"\n"
    "        }\n"
    "    ],\n"
    "    \"type\": \"release\",\n"
    "    \"uid\": \"net.fabricmc.intermediary\",\n"
    "    \"version\": \"${intermediary_ver}\"\n"
    "}\n";

// This template is parsed after filling, because write_instance appends one component for each
// loader library to the "components" array.
constexpr std::string_view kComponentList = R"({
    "components": [
        {
            "cachedName": "LWJGL ${lwjgl_major_ver}",
            "cachedVersion": "${lwjgl_version}",
            "cachedVolatile": true,
            "dependencyOnly": true,
            "uid": "${lwjgl_uid}",
            "version": "${lwjgl_version}"
        },
        {
            "cachedName": "Minecraft",
            "cachedRequires": [
                {
                    "suggests": "${lwjgl_version}",
                    "uid": "${lwjgl_uid}"
                }
            ],
            "cachedVersion": "${mc_version}",
            "important": true,
            "uid": "net.minecraft",
            "version": "${mc_version}"
        },
        {
            "cachedName": "Intermediary Mappings",
            "cachedRequires": [
                {
                    "equals": "${mc_version}",
                    "uid": "net.minecraft"
                }
            ],
            "cachedVersion": "${intermediary_ver}",
            "dependencyOnly": true,
            "uid": "net.fabricmc.intermediary",
            "version": "${mc_version}"
        },
        {
            "cachedName": "${loader_name}",
            "cachedRequires": [
                {
                    "uid": "net.fabricmc.intermediary"
                }
            ],
            "cachedVersion": "${loader_version}",
            "uid": "${loader_uid}",
            "version": "${loader_version}"
        }
    ],
    "formatVersion": 1
})";

// The first character (a whole UTF-8 sequence) of a non-empty text.
std::string_view first_character(std::string_view text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // one-byte characters. '3' (0x33) gives length 1, a lead byte 0xC3 gives 2 and 0xE2 gives 3. A
    // sequence cut off by the end of the text is returned as far as it goes.
    auto lead = static_cast<unsigned char>(text[0]);
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return text.substr(0, std::min(length, text.size()));
}

// Looks at the first character alone: "3.3.1" gives "org.lwjgl3", while "2.9.4" and an empty
// version give "org.lwjgl". The game patch and the component list both take the uid from here, so
// the requirement names the component that is listed.
std::string lwjgl_uid(std::string_view lwjgl_version) {
    return !lwjgl_version.empty() && lwjgl_version[0] == '3' ? "org.lwjgl3" : "org.lwjgl";
}

// The view points into `object`, which has to outlive it, so do not pass a temporary. A missing
// key, a value that is no string and an `object` that is no JSON object all give an empty view.
std::string_view text_or_empty(const json::Value& object, std::string_view key) {
    if (!object.is_object())
        return {};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return {};
    return it->get_ref<const std::string&>();
}

// Returns a copy. A missing key becomes null, so the game patch has the key in either case.
json::Value member_or_null(const json::Value& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? json::Value(nullptr) : *it;
}

// Unicode white space other than the ASCII ones, as UTF-8.
constexpr std::array<std::string_view, 19> kWideWhiteSpace = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// Length of the white space character that `s` starts with, or 0.
size_t white_space_prefix(std::string_view s) {
    if (s.empty())
        return 0;
    // The range from tab to carriage return covers codes 9 to 13, the ASCII white space besides
    // the blank.
    if (s[0] == ' ' || (s[0] >= '\t' && s[0] <= '\r'))
        return 1;
    // The length is in bytes, since the callers cut bytes: U+00A0 gives 2 and U+3000 gives 3.
    for (std::string_view w : kWideWhiteSpace) {
        if (s.starts_with(w))
            return w.size();
    }
    return 0;
}

// The counterpart for the end of the text. Comparing whole sequences keeps the trim from cutting
// into a character that merely ends in the same byte.
size_t white_space_suffix(std::string_view s) {
    if (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r')))
        return 1;
    for (std::string_view w : kWideWhiteSpace) {
        if (s.ends_with(w))
            return w.size();
    }
    return 0;
}

// Each loop ends when the length found is 0, which is also the answer for an empty text, so a text
// of nothing but white space comes out empty.
std::string trim_white_space(std::string_view text) {
    while (size_t n = white_space_prefix(text))
        text.remove_prefix(n);
    while (size_t n = white_space_suffix(text))
        text.remove_suffix(n);
    return std::string(text);
}

// A status that cannot be read counts as "does not exist", so false is no proof that the name is
// free.
bool path_exists(const stdfs::path& path) {
    auto found = fs::status(path);
    return found && found->type != fs::FileType::None;
}

// Windows keeps paths as wide characters, which u8string converts; the copy turns char8_t into
// char. Elsewhere a path is plain bytes that need not be UTF-8, so it goes through the lossy
// conversion.
std::string utf8_path(const stdfs::path& path) {
#ifdef _WIN32
    std::u8string utf8 = path.u8string();
    return std::string(utf8.begin(), utf8.end());
#else
    return text::utf8_lossy(path.native());
#endif
}

}  // namespace

// ---- Game patch -------------------------------------------------------------------------

Result<std::string> build_mmc_launch_json(const json::Value& launch, std::string_view id,
                                          std::string_view lwjgl_version) {
    // Refused here because the version is written into the patch's "requires" entry, where an
    // empty one would name no release.
    if (lwjgl_version.empty())
        return fail(fmt::format("Empty LWJGL version for Minecraft {}", id));
    if (!launch.is_object())
        return fail("The launch description is not a JSON object");

    auto downloads = launch.find("downloads");
    // The order of these tests matters: the iterator may be read only when it is not the end, and
    // the const operator[] needs a key that exists, so contains has to come before it.
    if (downloads == launch.end() || !downloads->is_object() || !downloads->contains("client") ||
        !(*downloads)["client"].is_object()) {
        return fail("The launch description has no client download object");
    }
    auto libraries = launch.find("libraries");
    if (libraries == launch.end() || !libraries->is_array()) {
        return fail("The launch description has no libraries array");
    }

    // The client download is described like a library: its download object is copied as the
    // artifact, under a coordinate such as "com.mojang:minecraft:1.8.9:client".
    json::Value main_jar = json::Value::object();
    main_jar["downloads"] = json::Value::object();
    main_jar["downloads"]["artifact"] = (*downloads)["client"];
    main_jar["name"] = fmt::format("com.mojang:minecraft:{}:client", id);

    json::Value kept = json::Value::array();
    for (const json::Value& library : *libraries) {
        std::string_view name = text_or_empty(library, "name");
        // LWJGL is left out because the patch asks for it through "requires", and the component
        // list has an entry for it. The match is anywhere in the name, so
        // "org.lwjgl.lwjgl:lwjgl:2.9.4" goes too. A library without a name yields an empty view
        // and is kept.
        if (name.find("org.ow2.asm") != std::string_view::npos ||
            name.find("org.lwjgl") != std::string_view::npos) {
            continue;
        }
        kept.push_back(library);
    }

    json::Value traits = json::Value::array();
    if (text_or_empty(launch, "mainClass").find("launchwrapper") != std::string_view::npos) {
        traits.push_back("texturepacks");
    }

    // Launch documents have the game arguments either as one string, taken here, or as an array
    // under "arguments.game", which replaces the string below when it has entries. With neither,
    // the patch gets an empty string.
    std::string arguments(text_or_empty(launch, "minecraftArguments"));
    if (auto it = launch.find("arguments"); it != launch.end() && it->is_object()) {
        auto game = it->find("game");
        if (game != it->end() && game->is_array() && !game->empty()) {
            std::string line;
            for (const json::Value& item : *game) {
                // Entries that are objects, such as arguments tied to a rule, are skipped. From
                // "--username", an object and "Steve" the line becomes "--username Steve ", and
                // the trim takes off the last blank.
                if (item.is_string())
                    line += item.get_ref<const std::string&>() + " ";
            }
            arguments = trim_white_space(line);
            // Added for a non-empty argument array, even when none of its entries is a string.
            traits.push_back("FirstThreadOnMacOs");
        }
    }

    // The game patch suggests the LWJGL version that fill_instance_templates also gives to
    // component_list, so the two files agree.
    json::Value requirement = json::Value::object();
    requirement["suggests"] = lwjgl_version;
    requirement["uid"] = lwjgl_uid(lwjgl_version);

    json::Value patch = json::Value::object();
    patch["assetIndex"] = member_or_null(launch, "assetIndex");
    patch["compatibleJavaMajors"] = json::Value::array({8, 17, 21});
    patch["formatVersion"] = 1;
    patch["libraries"] = std::move(kept);
    patch["mainClass"] = member_or_null(launch, "mainClass");
    patch["mainJar"] = std::move(main_jar);
    patch["minecraftArguments"] = std::move(arguments);
    patch["name"] = "Minecraft";
    patch["releaseTime"] = member_or_null(launch, "releaseTime");
    // The factory function makes this an array with one object in it, whatever the braces alone
    // would be taken for.
    patch["requires"] = json::Value::array({std::move(requirement)});
    patch["type"] = member_or_null(launch, "type");
    patch["uid"] = "net.minecraft";
    patch["version"] = id;
    // The key is left out when there are no traits, so the patch never has an empty list.
    if (!traits.empty())
        patch["+traits"] = std::move(traits);

    return json::installer_result(json::pretty(patch));
}

// The network half of the game patch. build_mmc_launch_json works on the document it is given and
// fetches nothing, so the conversion can be tried on a fixed document.
Result<std::string> get_mmc_launch_json(net::Session& session,
                                        const net::manifest::MinecraftVersion& game_version,
                                        const std::string& lwjgl_version) {
    auto launch = net::manifest::fetch_launch_json(session, game_version);
    if (!launch)
        return fail(launch);
    return build_mmc_launch_json(*launch, game_version.id, lwjgl_version);
}

// ---- Writers ----------------------------------------------------------------------------

// Written beside and renamed: the launcher may already see the instance, and a failed write
// must not leave it a cut-off file.
Status DirectoryWriter::write_file(std::string_view path, std::string_view data) {
    // `path` has to be relative: operator/ drops root_ when its right side is absolute, and the
    // file would land outside the instance.
    return fs::replace_file_atomically(root_ / stdfs::path(path), data);
}

Status DirectoryWriter::create_dir(std::string_view path) {
    return fs::create_directories(root_ / stdfs::path(path));
}

Status ZipWriter::write_file(std::string_view path, std::string_view data) {
    return archive_.add_file(path, data);
}

// Belongs after the last entry. It is not part of the common writing code, so write_zip_instance
// has to call it before the file is committed.
Status ZipWriter::finish() {
    return archive_.finish();
}

// Archives mark a directory by a slash at the end of its name, so "patches" is passed on as
// "patches/". A name that already ends in a separator is passed as it is.
Status ZipWriter::create_dir(std::string_view path) {
    if (path.ends_with('/') || path.ends_with('\\'))
        return archive_.add_directory(path);
    return archive_.add_directory(std::string(path) + "/");
}

// ---- Instance content -------------------------------------------------------------------

std::string json_string_content(std::string_view value) {
    // The library does the escaping. With the replace handler, bytes that are no valid UTF-8
    // become U+FFFD, where the default handler would throw.
    std::string quoted =
        json::Value(std::string(value)).dump(-1, ' ', false, json::Value::error_handler_t::replace);
    // Takes off the surrounding quotes, since the templates have their own: a"b is dumped as
    // "a\"b", 6 characters, of which the middle 4 are returned. The dump of a string has at least
    // its two quotes, so the length cannot go below 0.
    return quoted.substr(1, quoted.size() - 2);
}

// One pass from the start: what has been filled in lies behind the scan and is never read
// again, so a value that looks like a placeholder stays as it is.
std::string fill_json_template(
    std::string text, const std::vector<std::pair<std::string_view, std::string_view>>& values) {
    std::string filled;
    size_t copied = 0;  // text before this is in `filled`
    for (size_t at = 0; at < text.size();) {
        // The first pair that matches wins. An empty placeholder would match everywhere without
        // moving `at`, and the loop would not end, so it is passed over.
        auto match = std::find_if(values.begin(), values.end(), [&](const auto& pair) {
            return !pair.first.empty() && std::string_view(text).substr(at).starts_with(pair.first);
        });
        if (match == values.end()) {
            ++at;
            continue;
        }
        // With "${a}" standing for 1, the text "v=${a};" matches at 2: "v=" is copied, "1" is
        // added, and `at` and `copied` move to 6. The append after the loop brings the ";".
        filled.append(text, copied, at - copied);
        filled += json_string_content(match->second);
        at += match->first.size();
        copied = at;
    }
    // Also right when the text ends in a placeholder: `copied` then equals the size, which append
    // accepts as an empty rest.
    filled.append(text, copied);
    return filled;
}

// Not JSON: the line takes the id as it is.
std::string instance_cfg(std::string_view mc_version) {
    return text::replace_all(std::string(kInstanceCfg), "${mc_version}", mc_version);
}

// The template joins the maven coordinate and the version with a colon again, undoing the split
// made by intermediary_maven_coordinate. The order of the pairs does not matter, because each
// placeholder ends in "}" and so none is the start of another.
std::string intermediary_patch(const TemplateValues& values, std::string_view maven_repository) {
    return fill_json_template(std::string(kIntermediaryPatch),
                              {{"${maven_repository}", maven_repository},
                               {"${mc_version}", values.mc_version},
                               {"${intermediary_ver}", values.intermediary_version},
                               {"${intermediary_maven}", values.intermediary_maven}});
}

Result<json::Value> component_list(const TemplateValues& values) {
    // Has to come before first_character, which reads the first byte without a check.
    if (values.lwjgl_version.empty()) {
        return fail(fmt::format("Empty LWJGL version for Minecraft {}", values.mc_version));
    }
    // "3.3.1" gives "3", and the component is shown as "LWJGL 3". `major` and `uid` are named
    // variables because the list below holds views into them while the template is filled.
    std::string major(first_character(values.lwjgl_version));
    std::string uid = lwjgl_uid(values.lwjgl_version);
    std::string text = fill_json_template(std::string(kComponentList),
                                          {{"${mc_version}", values.mc_version},
                                           {"${intermediary_ver}", values.intermediary_version},
                                           {"${loader_version}", values.loader_version},
                                           {"${loader_name}", values.loader_name},
                                           {"${loader_uid}", values.loader_uid},
                                           {"${lwjgl_version}", values.lwjgl_version},
                                           {"${lwjgl_major_ver}", major},
                                           {"${lwjgl_uid}", uid}});
    return json::installer_result(json::parse(text));
}

// Splits the version off the end: "net.fabricmc:intermediary:1.8.9" with version "1.8.9" gives
// "net.fabricmc:intermediary". An entry whose coordinate does not end in its own version is
// refused, which also keeps the length in the substr from going below 0.
Result<std::string> intermediary_maven_coordinate(const net::meta::IntermediaryVersion& entry) {
    std::string suffix = ":" + entry.version;
    if (!entry.maven.ends_with(suffix))
        return fail("Failed to retrieve intermediary maven coordinates");
    return entry.maven.substr(0, entry.maven.size() - suffix.size());
}

// Cuts the coordinate at its first and last colon. "net.fabricmc:fabric-loader:0.16.10" has them
// at 12 and 26, which gives the uid "net.fabricmc.fabric-loader", the artifact "fabric-loader" and
// the version "0.16.10". A classifier in the middle stays with the artifact: "g:a:c:v" gives
// "a:c".
Result<LibraryPatch> library_patch(const net::meta::ProfileJsonLibrary& library) {
    const std::string& name = library.name;
    size_t first = name.find(':');
    size_t last = name.rfind(':');
    // No colon, or a single one that is both first and last, leaves no room for the three parts.
    if (first == std::string::npos || first == last) {
        return fail(fmt::format("Invalid loader library coordinate '{}'", name));
    }
    LibraryPatch patch;
    patch.uid = text::replace_all(name.substr(0, last), ":", ".");
    patch.artifact = name.substr(first + 1, last - first - 1);
    patch.version = name.substr(last + 1);
    // The uid is made from fetched text and becomes the file name "patches/<uid>.json", so it has
    // to be one plain path component.
    if (Status safe = fs::require_safe_component(patch.uid, "loader library uid"); !safe) {
        return fail(safe);
    }
    // Put together by hand as one line of JSON. Each value passes through json_string_content, so
    // a quote or backslash in it cannot end its string early.
    patch.text = std::string(R"({"formatVersion": 1, "libraries": [{"name": ")") +
                 json_string_content(name) + R"(","url": ")" + json_string_content(library.url) +
                 R"("}], "name": ")" + json_string_content(patch.artifact) +
                 R"(", "type": "release", "uid": ")" + json_string_content(patch.uid) +
                 R"(", "version": ")" + json_string_content(patch.version) + R"("})";
    return patch;
}

// The uid here must equal the one in the patch text and in the patch's file name, as it is what
// ties the three together.
json::Value library_component(const LibraryPatch& patch) {
    json::Value component = json::Value::object();
    component["cachedName"] = patch.artifact;
    component["cachedVersion"] = patch.version;
    component["uid"] = patch.uid;
    return component;
}

// ---- The flow ---------------------------------------------------------------------------

namespace {

// What the instance is made from once the details and the intermediary list are in.
struct InstanceSources {
    net::manifest::VersionDetails details;
    // A copy, because the fetched list it was found in ends with prefetch_instance_documents.
    net::meta::IntermediaryVersion intermediary;
};

// Starts every fetch of the instance as soon as its URL is known: the details and the base
// document at once, then every launch manifest beside the loader profile, which is fetched
// for the intermediary of the game version.
Result<InstanceSources> prefetch_instance_documents(
    net::Session& session, const net::manifest::MinecraftVersion& game_version,
    LoaderType loader_type, const net::meta::LoaderVersion& loader_version) {
    auto details = net::manifest::prefetch_launch_json(session, game_version);
    if (!details)
        return fail(details);
    auto intermediaries = net::meta::fetch_intermediary_versions(session);
    if (!intermediaries)
        return fail(intermediaries);
    constexpr auto side = net::manifest::GameSide::Client;
    // The list is searched by the id that game_version_id derives from the version and its
    // details, which is why the details have to be there first.
    auto match = intermediaries->find(net::manifest::game_version_id(game_version, *details, side));
    if (match == intermediaries->end())
        return fail("Could not find matching intermediary version");
    // The profile's address contains the intermediary version, so this fetch cannot start any
    // earlier. fetch_library_patches asks for the libraries of the same loader and versions later
    // on.
    session.prefetch(net::meta::launch_profile_document(
        session.endpoints(), loader_type, match->second.version, loader_version, side));
    return InstanceSources{std::move(*details), match->second};
}

// The instance's files before the loader libraries, from the fetched documents.
struct InstanceTemplates {
    // Kept apart from the filled texts because fetch_library_patches needs it, and install returns
    // it to its caller.
    std::string intermediary_version;
    json::Value components;  // the component list; the library components are appended
    std::string intermediary_patch;
    std::string game_patch;
};

// Gathers the values first and fills the templates after. The maven coordinate is split before the
// LWJGL lookup, so a malformed intermediary entry fails without that step.
Result<InstanceTemplates> fill_instance_templates(
    net::Session& session, const net::manifest::MinecraftVersion& game_version,
    LoaderType loader_type, const net::meta::LoaderVersion& loader_version,
    const InstanceSources& sources) {
    const net::meta::IntermediaryVersion& intermediary = sources.intermediary;
    auto intermediary_maven = intermediary_maven_coordinate(intermediary);
    if (!intermediary_maven)
        return fail(intermediary_maven);

    auto lwjgl_version = net::manifest::find_lwjgl_version(session, game_version, sources.details);
    if (!lwjgl_version)
        return fail(lwjgl_version);

    log::info(kTarget, "Transforming templates...");
    const net::meta::LoaderTraits& loader = net::meta::traits(loader_type);
    TemplateValues values{
        .mc_version = game_version.id,
        .intermediary_version = intermediary.version,
        .intermediary_maven = *intermediary_maven,
        .loader_version = loader_version.version,
        .loader_name = std::string(loader.display_name) + " Loader",
        .loader_uid = std::string(loader.instance_uid),
        .lwjgl_version = *lwjgl_version,
    };
    auto components = component_list(values);
    if (!components)
        return fail(components);
    std::string intermediary_text =
        intermediary_patch(values, session.endpoints().maven_repository());

    // Gets the same LWJGL version as the component list above. Looking it up separately could make
    // the patch suggest a release that the list does not have.
    auto game_patch = get_mmc_launch_json(session, game_version, *lwjgl_version);
    if (!game_patch)
        return fail(game_patch);
    return InstanceTemplates{intermediary.version, std::move(*components),
                             std::move(intermediary_text), std::move(*game_patch)};
}

// Every library file name is checked before the first file is written.
Result<std::vector<LibraryPatch>> fetch_library_patches(
    net::Session& session, LoaderType loader_type, const std::string& intermediary_version,
    const net::meta::LoaderVersion& loader_version) {
    log::info(kTarget, "Fetching library information...");
    auto libraries = net::meta::fetch_profile_libraries(session, loader_type, intermediary_version,
                                                        loader_version);
    if (!libraries)
        return fail(libraries);
    std::vector<LibraryPatch> library_patches;
    // The count is tested before the loop, so a list that is refused costs no work on its entries.
    if (Status counted = net::meta::check_library_count(libraries->size(), "client profile");
        !counted)
        return fail(counted);
    // One library that cannot be turned into a patch fails the whole installation; nothing is
    // skipped.
    for (const net::meta::ProfileJsonLibrary& library : *libraries) {
        auto patch = library_patch(library);
        if (!patch)
            return fail(patch);
        library_patches.push_back(std::move(*patch));
    }
    return library_patches;
}

// Writes through the interface alone, so it does not know whether a directory or an archive takes
// the files. It appends to templates.components, so a second call with the same templates would
// list the libraries twice. It stops at the first failed write and leaves clearing up to the
// caller's staging.
Status write_instance(Writer& writer, std::string_view mc_version, InstanceTemplates& templates,
                      const std::vector<LibraryPatch>& library_patches) {
    auto icon = resources::icon_png();
    // Views the icon's bytes as characters without copying them; the length is passed along, so
    // zero bytes in the image do no harm.
    std::string_view icon_bytes(reinterpret_cast<const char*>(icon.data()), icon.size());
    if (Status s = writer.write_file("instance.cfg", instance_cfg(mc_version)); !s)
        return s;
    if (Status s = writer.write_file("tamsel.png", icon_bytes); !s)
        return s;
    // Comes before the patch files, which are written into this directory.
    if (Status s = writer.create_dir("patches"); !s)
        return s;
    if (Status s = writer.write_file("patches/net.fabricmc.intermediary.json",
                                     templates.intermediary_patch);
        !s) {
        return s;
    }
    if (Status s = writer.write_file("patches/net.minecraft.json", templates.game_patch); !s)
        return s;

    for (const LibraryPatch& patch : library_patches) {
        if (Status s = writer.write_file("patches/" + patch.uid + ".json", patch.text); !s)
            return s;
        // Added in step with the files, so each listed library has its patch and the components
        // keep the order of the profile.
        templates.components["components"].push_back(library_component(patch));
    }

    // Last, because the component list is complete only after the loop above.
    auto pack_text = json::installer_result(json::pretty(templates.components));
    if (!pack_text)
        return fail(pack_text);
    return writer.write_file("mmc-pack.json", *pack_text);
}

// Builds the instance directory beside its final name and renames it there once complete.
Status write_directory_instance(const stdfs::path& output_path, std::string_view mc_version,
                                InstanceTemplates& templates,
                                const std::vector<LibraryPatch>& library_patches) {
    // Runs before this run's own staging directory is made, and so clears away only what was there
    // earlier.
    remove_abandoned_staging(output_path);
    auto staged = StagedDirectory::create(output_path);
    if (!staged)
        return fail(staged);
    log::info(kTarget, "Generating output files...");
    DirectoryWriter writer(staged->path());
    if (Status s = write_instance(writer, mc_version, templates, library_patches); !s)
        return std::unexpected(naming_target(s.error(), staged->path(), output_path));
    // Reached only when each file has been written. On the returns above, the final name has not
    // been touched.
    return staged->commit();
}

// Writes the archive beside an earlier one and renames it over it once complete.
Status write_zip_instance(const stdfs::path& output_path, std::string_view mc_version,
                          InstanceTemplates& templates,
                          const std::vector<LibraryPatch>& library_patches) {
    log::info(kTarget, "Generating instance zip...");
    remove_abandoned_staging(output_path);
    auto staged = fs::TempFile::create(output_path, 0);
    if (!staged)
        return fail(staged);
    // The archive writer opens the file again by its name.
    if (Status closed = staged->close(); !closed)
        return closed;
    {
        auto archive = zip::Writer::create(staged->path(), false);
        if (!archive)
            return std::unexpected(naming_target(archive.error(), staged->path(), output_path));
        // Takes over the archive, so the end of this block also ends the last object that holds
        // the file open, ahead of the rename.
        ZipWriter writer(std::move(*archive));
        // The archive is finished only if the entries were written; otherwise the first error is
        // kept and reported, and the commit below is not reached.
        Status written = write_instance(writer, mc_version, templates, library_patches);
        if (written)
            written = writer.finish();
        if (!written)
            return std::unexpected(naming_target(written.error(), staged->path(), output_path));
    }  // Windows renames no file that is still open.
    return staged->commit();
}

}  // namespace

// Checks come first, fetching next and writing last. The failures before the writers run can leave
// at most the output directory behind, not an instance.
Result<Installation> install(net::Session& session, net::manifest::MinecraftVersion game_version,
                             LoaderType loader_type, net::meta::LoaderVersion loader_version,
                             stdfs::path output_directory, bool copy_profile_path,
                             bool generate_zip) {
    // The game version id is remote text and names the output: refuse it before anything
    // is written.
    if (Status safe = fs::require_safe_component(game_version.id, "game version id"); !safe) {
        return fail(safe);
    }
    // Done before the first fetch, so an output directory that cannot be used fails without
    // network traffic. The canonical form is the base of the path that is copied and returned.
    auto directory = fs::ensure_directory_canonical(output_directory);
    if (!directory)
        return fail(directory);

    log::info(kTarget, "Fetching version information...");
    auto sources = prefetch_instance_documents(session, game_version, loader_type, loader_version);
    if (!sources)
        return fail(sources);
    auto templates =
        fill_instance_templates(session, game_version, loader_type, loader_version, *sources);
    if (!templates)
        return fail(templates);

    // Version "1.8.9" gives the directory "Tamsel-1.8.9" or the archive "Tamsel-1.8.9.zip", so the
    // two forms can stand side by side.
    std::string instance_name = "Tamsel-" + game_version.id;
    stdfs::path output_path = *directory / (generate_zip ? instance_name + ".zip" : instance_name);
    // An existing instance directory is refused, as it may hold the player's own files, while an
    // existing archive is replaced. The test comes before the library fetch, which would be wasted
    // on a refused run.
    if (!generate_zip && path_exists(output_path))
        return fail("Instance already exists");

    auto library_patches = fetch_library_patches(session, loader_type,
                                                 templates->intermediary_version, loader_version);
    if (!library_patches)
        return fail(library_patches);

    // Everything is gathered: only now does the instance appear, and then whole.
    Status written =
        generate_zip
            ? write_zip_instance(output_path, game_version.id, *templates, *library_patches)
            : write_directory_instance(output_path, game_version.id, *templates, *library_patches);
    if (!written)
        return fail(written);

    if (copy_profile_path) {
        // The instance is already in place here and stays there if copying fails, although the
        // caller then gets an error. The detailed reason goes to the debug log.
        if (Status copied = clipboard::set_text(utf8_path(output_path)); !copied) {
            log::debug(kTarget, "{}", copied.error().message);
            return fail("Failed to copy profile path");
        }
    }

    // Has to come before the return, which moves output_path away and leaves nothing dependable to
    // print.
    log::info(kTarget, "Done! Instance written to {}",
              fs::display(output_path, "<not representable>"));
    return Installation{std::move(output_path), std::move(templates->intermediary_version)};
}

}  // namespace tamsel::actions::mmc_pack
