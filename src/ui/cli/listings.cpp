// The resolvers of the common options and the version listings.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/text.h"
#include "ui/cli/cli.h"
#include "ui/cli/names.h"

namespace tamsel::ui::cli {

using net::manifest::MinecraftVersion;
using net::meta::LoaderType;
using net::meta::LoaderVersion;

// Takes the list by value so the match can be moved out without copying the caller's strings; a
// caller that still needs its list passes a copy. Ids are compared exactly, case included, and a
// failure carries a hint as well as a message.
Result<MinecraftVersion> resolve_minecraft_version(const args::Matches& matches,
                                                   std::vector<MinecraftVersion> versions) {
    // An option that was not given becomes an empty string. It normally matches no id, so it ends
    // in the same error as an unknown version.
    std::string wanted = matches.value(names::minecraft_version).value_or("");
    for (auto& version : versions) {
        // `version` is a reference into the local vector, so a plain return would copy it; the
        // explicit move is what avoids that.
        if (version.id == wanted)
            return std::move(version);
    }
    return fail_with_hint(
        "Could not find Minecraft version " + wanted + " among supported versions!",
        "run 'tamsel-installer game-versions' to see them");
}

std::expected<MinecraftVersion, std::string> get_minecraft_version(
    const args::Matches& matches, std::vector<MinecraftVersion> versions) {
    // Same lookup with a plain string as error: only the message is passed on, and the hint of the
    // resolver is dropped here.
    auto version = resolve_minecraft_version(matches, std::move(versions));
    if (!version)
        return std::unexpected(std::move(version.error().message));
    return std::move(*version);
}

std::expected<LoaderType, std::string> get_loader_type(const args::Matches& matches) {
    // Only the typed text is lower-cased, so "QUILT" finds the word "quilt". The words in the
    // traits table must themselves be lower case, or they could not match. An absent option
    // becomes "" and falls through to the error.
    std::string text = text::ascii_lower(matches.value(names::loader_type).value_or(""));
    for (LoaderType type : net::meta::kLoaderTypes) {
        if (text == net::meta::traits(type).word)
            return type;
    }
    return std::unexpected(std::string("Unsupported loader type!"));
}

namespace {

// The first listed version without a pre-release suffix, or null.
const LoaderVersion* latest_stable(const std::vector<LoaderVersion>& versions) {
    // The result points into `versions`, so it is valid only while that vector lives and is not
    // changed. "First" means newest only if the list is ordered newest first; nothing is sorted
    // here.
    auto stable = std::find_if(versions.begin(), versions.end(),
                               [](const LoaderVersion& version) { return version.is_stable(); });
    return stable == versions.end() ? nullptr : &*stable;
}

}  // namespace

Result<LoaderVersion> resolve_loader_version(const args::Matches& matches,
                                             const std::vector<LoaderVersion>& versions) {
    // Three forms are accepted: "latest" (also the default), "stable" and an exact version. The
    // two words are tested before the list, so they never reach the comparison of versions.
    std::string wanted = matches.value(names::loader_version).value_or("latest");
    if (wanted == "latest") {
        // front() on an empty vector is undefined behaviour, so this check must stay ahead of it.
        if (versions.empty())
            return fail("Failed to find loader version in list");
        return versions.front();
    }
    if (wanted == "stable") {
        // Copies the entry out through the pointer, so the result does not depend on the caller's
        // vector.
        if (const LoaderVersion* stable = latest_stable(versions))
            return *stable;
        return fail("Failed to find a stable loader version in list");
    }
    // No stability filter applies here: a beta named in full is accepted even though "stable"
    // would pass over it.
    for (const auto& version : versions) {
        if (version.version == wanted)
            return version;
    }
    std::string listing = "tamsel-installer loader-versions";
    // The hint repeats the loader type only when it differs from Fabric, so for Quilt it reads
    // "loader-versions --loader-type quilt". A type that cannot be parsed counts as Fabric here,
    // because this text is already part of reporting another error.
    if (LoaderType type = get_loader_type(matches).value_or(LoaderType::Fabric);
        type != LoaderType::Fabric)
        listing += " --loader-type " + std::string(net::meta::traits(type).word);
    return fail_with_hint("Could not find loader version: " + wanted,
                          "run '" + listing + "' to see them");
}

std::expected<LoaderVersion, std::string> get_loader_version(
    const args::Matches& matches, const std::vector<LoaderVersion>& versions) {
    // As with the Minecraft version, the hint is dropped and only the message is kept.
    auto version = resolve_loader_version(matches, versions);
    if (!version)
        return std::unexpected(std::move(version.error().message));
    return std::move(*version);
}

std::vector<MinecraftVersion> supported_versions(std::vector<MinecraftVersion> versions,
                                                 const net::meta::IntermediaryMap& intermediaries) {
    // The ids with mappings, each also without a "-client" or "-server" ending: one lookup per
    // version of a long manifest instead of three, and no id built for it.
    std::unordered_set<std::string_view> mapped;
    // Each entry adds at most two keys, so this size avoids rehashing during the loop. The set
    // holds views of the map's own keys, so the map must stay unchanged while the set is in use.
    mapped.reserve(2 * intermediaries.size());
    for (const auto& [id, intermediary] : intermediaries) {
        std::string_view key = id;
        mapped.insert(key);
        // Both endings are 7 characters long, which is the 7 cut off below: "1.2.5-client" also
        // enters "1.2.5". If the "-server" id is mapped too, its shortened key is a duplicate and
        // the set ignores it.
        if (key.ends_with("-client") || key.ends_with("-server"))
            mapped.insert(key.substr(0, key.size() - 7));
    }
    std::vector<MinecraftVersion> supported;
    // The manifest's order is kept. Matches are moved out of the by-value parameter, so `versions`
    // holds moved-from entries afterwards and must not be read again.
    for (auto& version : versions) {
        if (mapped.contains(version.id))
            supported.push_back(std::move(version));
    }
    return supported;
}

namespace {

// With both flags set every version passes, even one whose type is none of those named below. With
// one flag, releases and that one group pass; with none, only releases do.
bool listed(const MinecraftVersion& version, bool show_snapshots, bool show_historical) {
    return (show_snapshots && show_historical) || version.type == "release" ||
           (show_snapshots && version.type == "snapshot") ||
           (show_historical && version.is_historical());
}

}  // namespace

std::string json_line(const json::Value& value) {
    // An indent of -1 keeps the document on one line, and `false` leaves non-ASCII text as UTF-8.
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw.
    return value.dump(-1, ' ', false, json::Value::error_handler_t::replace) + "\n";
}

std::vector<std::string> game_versions_listing(const std::vector<MinecraftVersion>& supported,
                                               bool show_snapshots, bool show_historical) {
    // Each id is followed by a space, the last one included. When nothing passes the filter, the
    // second piece is just a newline and the heading is still returned.
    std::string text;
    for (const auto& version : supported) {
        if (listed(version, show_snapshots, show_historical))
            text += text::escape_control(version.id) + " ";
    }
    return {"Available Minecraft versions:\n\n", text + "\n"};
}

std::string game_versions_json(const std::vector<MinecraftVersion>& supported, bool show_snapshots,
                               bool show_historical) {
    // Created as an array explicitly, so that an empty selection prints as [] and not as null.
    json::Value list = json::Value::array();
    for (const auto& version : supported) {
        if (listed(version, show_snapshots, show_historical)) {
            // The braces of key and value pairs become one JSON object. The id goes in unescaped
            // because dump() does the escaping; escape_control on top would change the value a
            // reader gets back.
            list.push_back({{"id", version.id},
                            {"type", version.type},
                            {"releaseTime", version.release_time_text}});
        }
    }
    return json_line(list);
}

std::string loader_versions_json(const std::vector<LoaderVersion>& versions, bool show_betas) {
    json::Value list = json::Value::array();
    for (const auto& version : versions) {
        if (show_betas || version.is_stable())
            list.push_back({{"version", version.version}, {"stable", version.is_stable()}});
    }
    // Both "latest" fields look at the whole list, whatever `show_betas` says. For 0.17.0-beta.1
    // followed by 0.16.9 without betas, "latest" is 0.17.0-beta.1, "latest_stable" is 0.16.9 and
    // "versions" holds only 0.16.9.
    const LoaderVersion* stable = latest_stable(versions);
    json::Value document = json::Value::object();
    document["latest"] =
        versions.empty() ? json::Value(nullptr) : json::Value(versions.front().version);
    document["latest_stable"] =
        stable == nullptr ? json::Value(nullptr) : json::Value(stable->version);
    document["versions"] = std::move(list);
    return json_line(document);
}

std::string installation_json(std::string_view command, const MinecraftVersion& game_version,
                              LoaderType loader_type, const LoaderVersion& loader_version,
                              std::string_view intermediary_version, const json::Value& written) {
    json::Value document = json::Value::object();
    document["schema"] = 1;
    document["command"] = command;
    document["game_version"] = game_version.id;
    document["loader_type"] = net::meta::traits(loader_type).word;
    document["loader_version"] = loader_version.version;
    // An empty intermediary version is written as null, so the key is present in either case.
    document["intermediary_version"] =
        intermediary_version.empty() ? json::Value(nullptr) : json::Value(intermediary_version);
    // Merged last, so a key in `written` that equals one set above replaces its value.
    for (const auto& [key, value] : written.items())
        document[key] = value;
    return json_line(document);
}

std::vector<std::string> loader_versions_listing(LoaderType type,
                                                 const std::vector<LoaderVersion>& versions,
                                                 bool show_betas) {
    std::string text;
    for (const auto& version : versions) {
        if (show_betas || version.is_stable())
            text += text::escape_control(version.version) + " ";
    }
    // Taken from the unfiltered list, as in the JSON form, so the latest version can be a beta
    // that the line of available versions leaves out.
    std::string latest =
        versions.empty() ? "<not available>" : text::escape_control(versions.front().version);
    std::string name(net::meta::traits(type).display_name);
    return {"Latest " + name + " Loader version: " + latest + "\n",
            "Available " + name + " Loader versions:\n", text + "\n"};
}

namespace {

// These words appear in both the text and the JSON output. The switch has no default, so a
// compiler can warn when a new enumerator is not handled; the final return covers a value outside
// the enumerators.
std::string_view problem_word(actions::server::FileProblem problem) {
    switch (problem) {
        case actions::server::FileProblem::Missing:
            return "missing";
        case actions::server::FileProblem::Size:
            return "size";
        case actions::server::FileProblem::Sha1:
            return "sha1";
    }
    return "missing";
}

}  // namespace

std::vector<std::string> verification_listing(
    std::size_t checked, const std::vector<actions::server::FileCheck>& problems) {
    // One line per problem: a Sha1 problem with libs/a.jar gives "CORRUPT libs/a.jar (sha1
    // differs)". With no problems the first piece is empty and only the summary shows text.
    std::string lines;
    for (const auto& check : problems) {
        std::string path = text::escape_control(check.path);
        lines += check.problem == actions::server::FileProblem::Missing
                     ? "MISSING " + path + "\n"
                     : "CORRUPT " + path + " (" + std::string(problem_word(check.problem)) +
                           " differs)\n";
    }
    return {lines, std::to_string(checked) + " files checked, " + std::to_string(problems.size()) +
                       " problems\n"};
}

std::string verification_json(std::size_t checked,
                              const std::vector<actions::server::FileCheck>& problems) {
    // Paths go in as they are, since JSON does its own escaping. The list is an array from the
    // start, so a run without problems prints [].
    json::Value list = json::Value::array();
    for (const auto& check : problems)
        list.push_back({{"path", check.path}, {"problem", problem_word(check.problem)}});
    json::Value document = json::Value::object();
    document["checked"] = checked;
    document["problems"] = std::move(list);
    return json_line(document);
}

// Splits at each single space and keeps empty pieces: "-a  -b" gives "-a", "" and "-b", and an
// empty text gives one empty piece. Quotes and tabs have no special meaning.
std::vector<std::string> split_java_arguments(std::string_view text) {
    std::vector<std::string> pieces;
    while (true) {
        auto blank = text.find(' ');
        // When no space is left, `blank` is npos and substr takes the whole rest, so the last
        // piece is stored before the loop ends.
        pieces.emplace_back(text.substr(0, blank));
        if (blank == std::string_view::npos)
            break;
        text.remove_prefix(blank + 1);
    }
    return pieces;
}

namespace {

std::string_view source_word(actions::server::JavaSource source) {
    switch (source) {
        case actions::server::JavaSource::Named:
            return "named";
        case actions::server::JavaSource::JavaHome:
            return "JAVA_HOME";
        case actions::server::JavaSource::Path:
            return "PATH";
        case actions::server::JavaSource::Installed:
            break;
    }
    return "installed";
}

// True only if a use was given, it names a program, and that program equals this candidate's path.
// The paths are compared as they stand, without resolving links.
bool used(const actions::server::ListedRuntime& runtime, const std::optional<JavaUse>& use) {
    return use && use->program && *use->program == runtime.candidate.path;
}

}  // namespace

std::vector<std::string> java_runtimes_listing(
    const std::vector<actions::server::ListedRuntime>& listed, const std::optional<JavaUse>& use) {
    std::string lines;
    for (const auto& runtime : listed) {
        lines += text::escape_control(fs::path_for_error(runtime.candidate.path));
        // A candidate without runtime details is still listed, as "unknown". A full line looks
        // like "/opt/jdk/bin/java  17.0.9  amd64  (used for Minecraft 1.20.1, needs 17)".
        lines += runtime.runtime
                     ? fmt::format("  {}  {}", text::escape_control(runtime.runtime->version),
                                   text::escape_control(runtime.runtime->arch))
                     : std::string("  unknown");
        // used() is true only when `use` holds a value, which is what makes the dereferences below
        // valid.
        if (used(runtime, use))
            lines += fmt::format("  (used for Minecraft {}, needs {})",
                                 text::escape_control(use->game_version), use->required_major);
        lines += "\n";
    }
    return {lines};
}

std::string java_runtimes_json(const std::vector<actions::server::ListedRuntime>& listed,
                               const std::optional<JavaUse>& use) {
    json::Value runtimes = json::Value::array();
    for (const auto& runtime : listed) {
        json::Value entry = json::Value::object();
        entry["path"] = fs::path_for_error(runtime.candidate.path);
        entry["source"] = std::string(source_word(runtime.candidate.source));
        const auto& found = runtime.runtime;
        // The four runtime fields are written as null when the details are absent, so each entry
        // has the same keys for them.
        entry["version"] = found ? json::Value(found->version) : json::Value(nullptr);
        entry["specificationVersion"] =
            found ? json::Value(found->specification_version) : json::Value(nullptr);
        entry["majorVersion"] = found ? json::Value(found->major) : json::Value(nullptr);
        entry["arch"] = found ? json::Value(found->arch) : json::Value(nullptr);
        // "used" is left out altogether when no use was given, so a reader can tell "not asked"
        // from "not used". The two document fields below follow the same condition.
        if (use)
            entry["used"] = used(runtime, use);
        runtimes.push_back(std::move(entry));
    }
    json::Value document = json::Value::object();
    document["runtimes"] = std::move(runtimes);
    if (use) {
        document["minecraftVersion"] = use->game_version;
        document["requiredMajorVersion"] = use->required_major;
    }
    return json_line(document);
}

}  // namespace tamsel::ui::cli
