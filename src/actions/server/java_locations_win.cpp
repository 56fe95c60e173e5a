/*
 * Gathers the Windows places to search for Java. Homes that are known exactly, from the registry
 * and the launcher's bundled runtimes, go to runtime_homes; directories that merely contain homes
 * go to runtime_directories with a name prefix. Sources that are unset or empty are skipped, so
 * the result may hold any part of these. Apart from what launcher_runtime_homes returns, paths are
 * added without a check that they exist.
 */
#include "actions/server/java_locations.h"

#include "platform/dirs.h"
#include "platform/registry.h"
#include "platform/utf8_path.h"

namespace tamsel::actions::server {
namespace {

namespace stdfs = std::filesystem;

// The homes the installers record: <key>\<version>[\<below>] with the value `name`.
void add_registered_homes(std::vector<stdfs::path>& homes, const std::string& key,
                          const std::string& below, const char* name) {
    // With `below` set to "hotspot\MSI", a version subkey "X" of `key` is read at
    // <key>\X\hotspot\MSI; with `below` empty the value is read from <key>\X itself.
    for (const std::string& version : registry::subkeys(key)) {
        std::string version_key = key + "\\" + version;
        if (!below.empty())
            version_key += "\\" + below;
        // A version without the value, or with an empty one, adds nothing: an empty home would
        // turn into the relative path bin\java.exe.
        if (auto home = registry::text_value(version_key, name); home && !home->empty())
            homes.push_back(fs::path_from_utf8(*home));
    }
}

}  // namespace

stdfs::path java_in_home(const stdfs::path& home) {
    return home / "bin" / "java.exe";
}

JavaLocations java_locations_from_environment() {
    JavaLocations locations;
    if (auto home = dirs::path_variable("JAVA_HOME"); home && !home->empty())
        locations.java_home = *home;
    if (auto path = dirs::path_variable("PATH")) {
        std::wstring_view rest = path->native();
        while (!rest.empty()) {
            std::wstring_view entry = rest.substr(0, rest.find(L';'));
            // Steps over the entry and its semicolon; min() keeps the last entry, which has none,
            // from going past the end. This must use the entry's length before the quotes are
            // taken off, or the next entry would start at the wrong place.
            rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
            // Quoted entries are allowed on Windows.
            if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"')
                entry = entry.substr(1, entry.size() - 2);
            // Tested after unquoting, so an entry of just two quotes is dropped like an empty one.
            if (!entry.empty())
                locations.path_directories.emplace_back(entry);
        }
    }
    // These keys hold the home directly in each version's subkey, while the keys of the next loop
    // hold it two levels further down and under another value name.
    for (const char* jdk_key : {"SOFTWARE\\JavaSoft\\JDK", "SOFTWARE\\JavaSoft\\JRE",
                                "SOFTWARE\\JavaSoft\\Java Development Kit",
                                "SOFTWARE\\JavaSoft\\Java Runtime Environment"})
        add_registered_homes(locations.runtime_homes, jdk_key, "", "JavaHome");
    for (const char* vendor_key : {"SOFTWARE\\Eclipse Adoptium\\JDK",
                                   "SOFTWARE\\Eclipse Adoptium\\JRE", "SOFTWARE\\Microsoft\\JDK"})
        add_registered_homes(locations.runtime_homes, vendor_key, "hotspot\\MSI", "Path");
    // An empty variable is refused because "Java" joined to it would be a path relative to the
    // working directory.
    if (auto program_files = dirs::path_variable("ProgramFiles");
        program_files && !program_files->empty()) {
        locations.runtime_directories.push_back({*program_files / "Java", ""});
        locations.runtime_directories.push_back({*program_files / "Eclipse Adoptium", ""});
        // The prefix limits the search to entries whose names start with "jdk"; the two
        // directories above take every entry.
        locations.runtime_directories.push_back({*program_files / "Microsoft", "jdk"});
    }
    // The official launcher's bundled runtimes: of the installed launcher, and of the one
    // from the Microsoft Store.
    std::vector<stdfs::path> launcher_runtimes;
    if (auto program_files = dirs::path_variable("ProgramFiles(x86)");
        program_files && !program_files->empty())
        launcher_runtimes.push_back(*program_files / "Minecraft Launcher" / "runtime");
    if (auto app_data = dirs::application_data())
        launcher_runtimes.push_back(*app_data / ".minecraft" / "runtime");
    if (auto local = dirs::path_variable("LOCALAPPDATA"); local && !local->empty())
        launcher_runtimes.push_back(*local / "Packages" / "Microsoft.4297127D64EC6_8wekyb3d8bbwe" /
                                    "LocalCache" / "Local" / "runtime");
    for (const stdfs::path& runtime : launcher_runtimes) {
        // The returned vector is a temporary that lives until the loop ends, so its paths can be
        // moved out.
        for (stdfs::path& home : launcher_runtime_homes(runtime))
            locations.runtime_homes.push_back(std::move(home));
    }
    if (auto home = dirs::home())
        locations.runtime_directories.push_back({*home / ".jdks", ""});
    return locations;
}

}  // namespace tamsel::actions::server
