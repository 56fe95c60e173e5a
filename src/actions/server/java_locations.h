#pragma once
// Where this system keeps its Java runtimes.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamsel::actions::server {

// A directory whose entries are runtime homes, those whose names start with `prefix`
// ("/opt" with "jdk" for /opt/jdk*).
struct RuntimeDirectory {
    std::filesystem::path parent;
    std::string prefix;
};

// Where the candidates are looked for: rooted anywhere, so that tests can use stand-ins.
struct JavaLocations {
    std::optional<std::filesystem::path> java_home;       // $JAVA_HOME
    std::vector<std::filesystem::path> path_directories;  // $PATH, in order
    std::vector<RuntimeDirectory> runtime_directories;    // the usual installation places
    // Homes named by the system: the installers' registry keys, the launcher's bundled runtimes.
    std::vector<std::filesystem::path> runtime_homes;
};

// The locations of this system, from $JAVA_HOME, $PATH and $HOME (on Windows also the
// installers' registry keys and the official launcher's bundled runtimes).
JavaLocations java_locations_from_environment();

// The java program below a runtime home ("bin/java", "bin\java.exe" on Windows).
std::filesystem::path java_in_home(const std::filesystem::path& home);

// The official launcher's bundled runtimes below its "runtime" directory:
// <component>/<platform>/<component> (Windows: windows-x64, windows-x86, windows-arm64).
std::vector<std::filesystem::path> launcher_runtime_homes(const std::filesystem::path& runtime);

}  // namespace tamsel::actions::server
