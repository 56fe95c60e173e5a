#pragma once
// The Java runtimes of this machine: where they are looked for, what each says of itself, and
// which one runs a server for a game version.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "actions/server/java_locations.h"
#include "errors.h"
#include "platform/json.h"

namespace tamsel::actions::server {

// What a runtime says of itself, from `java -XshowSettings:properties -version`.
struct JavaRuntime {
    std::string version;                // java.version: "17.0.10", "1.8.0_392"
    std::string specification_version;  // java.specification.version: "17", "1.8"
    std::string arch;                   // os.arch
    int major = 0;                      // 17; 8 for "1.8"

    friend bool operator==(const JavaRuntime&, const JavaRuntime&) = default;
};

// The runtime the property listing describes; none without a java.specification.version
// that names a major version.
std::optional<JavaRuntime> parse_java_properties(std::string_view listing);
// "17" and "17.0.1" give 17, "1.8" gives 8; none for anything else.
std::optional<int> java_major_of(std::string_view specification_version);

// The Java a game's launch description asks for: javaVersion.majorVersion, 8 without one
// (the versions from before the member all run on Java 8).
inline constexpr int kDefaultJavaMajorVersion = 8;
int required_java_major(const json::Value& launch_description);

// A game that needs 8 or less runs on exactly that major version (older games break on newer
// Java); a newer one on that version or any later one.
bool java_compatible(int required_major, int major);

// Where a candidate was found, in the order of the search.
enum class JavaSource { Named, JavaHome, Path, Installed };

struct JavaCandidate {
    std::filesystem::path path;  // as found, not resolved
    JavaSource source = JavaSource::Installed;
};

// Every candidate that exists, in search order: JAVA_HOME's, PATH's, then the runtime homes
// and the runtime directories' entries (in name order). A file reached twice, through a link
// say, counts once, where it was first found.
std::vector<JavaCandidate> java_candidates(const JavaLocations& locations);

// Asking the runtimes, with what was learnt before. The cache file, when there is one, keeps
// each answer by the program's resolved path, size and modification time, so that a restart
// starts no JVM to ask again.
inline constexpr std::chrono::milliseconds kJavaProbeTimeLimit{5000};

struct CachedRuntime {
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds of the file clock
    JavaRuntime runtime;
};

struct JavaProbes {
    std::chrono::milliseconds time_limit = kJavaProbeTimeLimit;
    std::optional<std::filesystem::path> cache_file;
    std::map<std::string, CachedRuntime, std::less<>> cached;  // by resolved path
    bool changed = false;
    // Those that did not answer in this run, by resolved path: not asked again in it.
    std::set<std::string, std::less<>> unanswered;
};

// The probes with the cache of `cache_directory` (its java-runtimes.json) read in; a cache
// that cannot be read counts as empty.
JavaProbes open_java_probes(const std::optional<std::filesystem::path>& cache_directory,
                            std::chrono::milliseconds time_limit = kJavaProbeTimeLimit);
// What `java` says of itself; none when it cannot be started, does not answer like a JVM or
// takes longer than the limit (killed; the reason in the debug log).
std::optional<JavaRuntime> probe_java(JavaProbes& probes, const std::filesystem::path& java);
// Writes the cache back when a probe added to it (beside and renamed); a failure only costs
// the next run its probes, and goes to the debug log.
void save_java_probes(const JavaProbes& probes);

// What the command line and TAMSEL_JAVA_CHECK ask of the choice.
enum class JavaCheck {
    Error,  // no compatible runtime: nothing is started
    Warn,   // no compatible runtime: the first that told its version is started after a warning
    Off,    // no probe: --java, or java from PATH
};
std::optional<JavaCheck> java_check_of(std::string_view word);  // "error", "warn", "off"
// TAMSEL_JAVA_CHECK; unset or empty gives Error, another value too, with a warning.
JavaCheck java_check_from_environment();

struct JavaRequest {
    std::string game_version;  // for the messages
    int required_major = kDefaultJavaMajorVersion;
    std::optional<std::filesystem::path> named;  // --java: then the only candidate
    JavaCheck check = JavaCheck::Error;
};

struct JavaChoice {
    std::filesystem::path program;
    std::string note;     // an info line on why it is not the first candidate
    std::string warning;  // a warning line on starting it anyway
};

// The named runtime when given; else the first compatible one of JAVA_HOME and PATH; else the
// compatible runtime of the usual places whose major version is nearest the required one.
// Without one: "Minecraft <v> needs Java <n>[ or newer]; found: <path> <version>, ... Install
// Java <n> or name one with --java", or with JavaCheck::Warn that text as the warning.
Result<JavaChoice> choose_java(const JavaRequest& request, const JavaLocations& locations,
                               JavaProbes& probes);

// One runtime as the listing shows it.
struct ListedRuntime {
    JavaCandidate candidate;
    std::optional<JavaRuntime> runtime;
};
std::vector<ListedRuntime> list_java_runtimes(const JavaLocations& locations, JavaProbes& probes);

}  // namespace tamsel::actions::server
