/*
 * Gathers the places to search for Java from the environment and a fixed list of directories,
 * without checking that any of them exists.
 */
#include "actions/server/java_locations.h"

#include "platform/dirs.h"

namespace tamsel::actions::server {

namespace stdfs = std::filesystem;

stdfs::path java_in_home(const stdfs::path& home) {
    return home / "bin" / "java";
}

JavaLocations java_locations_from_environment() {
    JavaLocations locations;
    if (auto home = dirs::path_variable("JAVA_HOME"); home && !home->empty())
        locations.java_home = *home;
    if (auto path = dirs::path_variable("PATH")) {
        // An empty entry would be the working directory: a "java" there is no installation.
        std::string_view rest = path->native();
        // Each round takes one entry and its colon. "/a::/b" yields "/a", an empty entry that is
        // skipped, then "/b"; the min() covers the last entry, which has no colon after it.
        while (!rest.empty()) {
            std::string_view entry = rest.substr(0, rest.find(':'));
            rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
            if (!entry.empty())
                locations.path_directories.emplace_back(entry);
        }
    }
    // This assignment replaces the whole list, so the directories below the home must be added
    // after it.
    locations.runtime_directories = {
        {"/usr/lib/jvm", ""}, {"/usr/lib64/jvm", ""}, {"/opt/java", ""}, {"/opt", "jdk"}};
    if (auto home = dirs::home()) {
        locations.runtime_directories.push_back({*home / ".sdkman" / "candidates" / "java", ""});
        locations.runtime_directories.push_back({*home / ".jdks", ""});
    }
    return locations;
}

}  // namespace tamsel::actions::server
