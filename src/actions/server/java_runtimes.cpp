/*
 * Turns the places where Java may be installed into one program to start for a game server.
 * Locations become an ordered candidate list without duplicates; probe_java answers for a
 * candidate from memory or by starting it and parsing its property listing; choose_java then
 * weighs the major versions. A JavaProbes object is the shared state: open_java_probes fills it
 * from the cache file, probing adds to it, and save_java_probes has to come after the last probe
 * to keep what was learnt. A probe that fails yields an empty optional and a debug line, and the
 * search goes on.
 */
#include "actions/server/java_runtimes.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>
#include <system_error>

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/utf8_path.h"

namespace tamsel::actions::server {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kTarget = "tamsel_installer::actions::server";
// Written into the cache and compared when it is read: a file with another number is ignored as a
// whole. Raise it when the entries change shape or meaning.
constexpr int kProbeCacheSchema = 1;

// The path as process::run takes a program and the cache keeps it: its own bytes on POSIX,
// UTF-8 on Windows.
std::string path_text(const stdfs::path& path) {
    return fs::path_for_error(path);
}

// For messages only. Escaping can change the text, so the result is no key for the probe maps and
// no path to open; path_text serves for those.
std::string shown(const stdfs::path& path) {
    return text::escape_control(fs::path_for_error(path));
}

// The result points into the argument and lives no longer than it. A carriage return is dropped at
// the end only, where a Windows line split at '\n' leaves one.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

// ---- What a runtime says ----

std::optional<int> java_major_of(std::string_view specification_version) {
    // The old numbering: "1.8" goes on as "8", and "1." as an empty text, which is refused below.
    if (specification_version.starts_with("1."))
        specification_version.remove_prefix(2);
    // Without a dot, find gives npos and substr takes the whole text, so "17" and "17.0.1" both
    // leave "17".
    std::string_view digits = specification_version.substr(0, specification_version.find('.'));
    int major = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), major);
    // from_chars stops at the first character that is no digit and still reports success, so the
    // end is compared too: "17x" is refused there. "-1" parses to its end and falls to the lower
    // bound, and a number too large for int sets the error.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || major < 1)
        return std::nullopt;
    return major;
}

std::optional<JavaRuntime> parse_java_properties(std::string_view listing) {
    // "    name = value" lines; a value of several lines goes on with deeper indented lines
    // without " = ", which are passed over.
    JavaRuntime runtime;
    bool has_specification = false;
    while (!listing.empty()) {
        std::string_view line = listing.substr(0, listing.find('\n'));
        // The last line may have no line end. Removing its length plus one would then go past the
        // end of the view, so the count is capped at what is left.
        listing.remove_prefix(std::min(listing.size(), line.size() + 1));
        auto equals = line.find(" = ");
        if (equals == std::string_view::npos)
            continue;
        std::string_view name = trimmed(line.substr(0, equals));
        // The three characters of " = " were found in this line, so equals + 3 is at most its
        // length and substr cannot throw; a property without a value gives an empty string.
        std::string value(trimmed(line.substr(equals + 3)));
        if (name == "java.specification.version") {
            runtime.specification_version = std::move(value);
            has_specification = true;
        } else if (name == "java.version") {
            runtime.version = std::move(value);
        } else if (name == "os.arch") {
            runtime.arch = std::move(value);
        }
    }
    if (!has_specification)
        return std::nullopt;
    // A listing can have the property and still be refused: "seventeen" or an empty value names no
    // major version.
    auto major = java_major_of(runtime.specification_version);
    if (!major)
        return std::nullopt;
    runtime.major = *major;
    // The messages print the version, so a listing without java.version borrows the
    // specification's: "17" stands in.
    if (runtime.version.empty())
        runtime.version = runtime.specification_version;
    return runtime;
}

int required_java_major(const json::Value& launch_description) {
    auto java = launch_description.find("javaVersion");
    if (java == launch_description.end() || !java->is_object())
        return kDefaultJavaMajorVersion;
    auto major = java->find("majorVersion");
    if (major == java->end() || !major->is_number_integer())
        return kDefaultJavaMajorVersion;
    auto value = major->get<std::int64_t>();
    // Checked while still 64 bits wide. Cast first, 4294967304 would shrink to 8 on the usual
    // 32-bit int and pass for a real requirement.
    if (value < 1 || value > 1000)
        return kDefaultJavaMajorVersion;
    return static_cast<int>(value);
}

bool java_compatible(int required_major, int major) {
    // A need of 8 takes 8 but not 17, and a need of 7 takes 7 but not 8; a need of 16 also takes
    // 21. The wording in needs() follows the same border, so the two change together.
    if (required_major <= kDefaultJavaMajorVersion)
        return major == required_major;
    return major >= required_major;
}

// ---- Candidates ----

std::vector<stdfs::path> launcher_runtime_homes(const stdfs::path& runtime) {
    // Every level in name order, so that the list is the same on every run.
    auto entries = [](const stdfs::path& directory) {
        std::vector<stdfs::path> found;
        std::error_code ec;
        // The error code takes the place of exceptions: a directory that is missing or cannot be
        // opened gives an empty list, and a failure on the way ends the loop with what was found
        // so far.
        for (stdfs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_directory(ec))
                found.push_back(it->path());
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    std::vector<stdfs::path> homes;
    for (const stdfs::path& component : entries(runtime)) {
        for (const stdfs::path& platform : entries(component)) {
            // A home repeats its component's name two levels further down, as in
            // jre-legacy/windows-x64/jre-legacy. Other directories on the platform level are
            // passed over.
            if (stdfs::path home = platform / component.filename(); stdfs::is_directory(home))
                homes.push_back(home);
        }
    }
    return homes;
}

std::vector<JavaCandidate> java_candidates(const JavaLocations& locations) {
    std::vector<JavaCandidate> candidates;
    // Holds resolved paths, while the candidates keep theirs as found: the messages then show the
    // path the user knows, and two links to one program still count as the same.
    std::set<stdfs::path> seen;
    auto add = [&](const stdfs::path& path, JavaSource source) {
        std::error_code ec;
        // Follows links, so a link to a program passes, and a dangling link or a directory does
        // not.
        if (!stdfs::is_regular_file(path, ec))
            return;
        stdfs::path resolved = stdfs::canonical(path, ec);
        // The first way to a file wins and decides its source. A runtime in a usual place that
        // PATH also reaches is listed as Path, and so ranks with the ones the user set up.
        if (ec || !seen.insert(resolved).second)
            return;
        candidates.push_back({path, source});
    };
    // The order of the add calls is the order of the search. choose_java splits the list at the
    // first Installed entry, so JAVA_HOME and PATH have to stay ahead of the rest.
    if (locations.java_home)
        add(java_in_home(*locations.java_home), JavaSource::JavaHome);
    // The program's own name, as it stands on PATH: "java", or "java.exe".
    const stdfs::path program_name = java_in_home("").filename();
    for (const stdfs::path& directory : locations.path_directories)
        add(directory / program_name, JavaSource::Path);
    for (const stdfs::path& home : locations.runtime_homes)
        add(java_in_home(home), JavaSource::Installed);
    for (const RuntimeDirectory& directory : locations.runtime_directories) {
        std::vector<stdfs::path> homes;
        std::error_code ec;
        for (stdfs::directory_iterator it(directory.parent, ec), end; !ec && it != end;
             it.increment(ec)) {
            // The prefix is compared with the name's UTF-8 bytes, upper and lower case apart. An
            // empty prefix takes every entry, plain files too; those without a program below them
            // are dropped by add.
            std::u8string name = it->path().filename().u8string();
            if (std::string_view(reinterpret_cast<const char*>(name.data()), name.size())
                    .starts_with(directory.prefix))
                homes.push_back(it->path());
        }
        // Directory iteration has no fixed order. Sorting makes the outcome repeatable when two
        // runtimes of the same major version would do.
        std::sort(homes.begin(), homes.end());
        for (const stdfs::path& home : homes)
            add(java_in_home(home), JavaSource::Installed);
    }
    return candidates;
}

// ---- Probes ----

namespace {

// What tells whether a program is still the one that was probed. The resolved path is the key in
// the maps; size and time are compared with the stored ones.
struct FileStamp {
    std::string resolved;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
};

std::optional<FileStamp> stamp_of(const stdfs::path& java) {
    std::error_code ec;
    // Size and time are taken from the file behind the links, so a link turned to another runtime
    // leads to another key instead of the old answer.
    stdfs::path resolved = stdfs::canonical(java, ec);
    if (ec)
        return std::nullopt;
    auto size = stdfs::file_size(resolved, ec);
    if (ec)
        return std::nullopt;
    auto modified = stdfs::last_write_time(resolved, ec);
    if (ec)
        return std::nullopt;
    // The file clock may start at another moment than the system clock, even in the future, so the
    // count can be negative and serves for comparison, not for display.
    return FileStamp{
        path_text(resolved), size,
        std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count()};
}

// One missing or mistyped field drops the whole entry, which costs no more than a new probe of
// that program.
std::optional<CachedRuntime> cached_of(const json::Value& entry) {
    if (!entry.is_object())
        return std::nullopt;
    auto text = [&](const char* name) -> std::optional<std::string> {
        auto found = entry.find(name);
        if (found == entry.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    };
    auto size = entry.find("size");
    auto modified = entry.find("modified");
    auto specification = text("specificationVersion");
    auto version = text("version");
    auto arch = text("arch");
    // The end checks stand before the type checks, for an iterator at the end must not be
    // dereferenced. The size has to be unsigned; the time may be any integer, negative ones
    // included.
    if (size == entry.end() || !size->is_number_unsigned() || modified == entry.end() ||
        !modified->is_number_integer() || !specification || !version || !arch)
        return std::nullopt;
    // The major version is not stored but worked out again, so it cannot disagree with the
    // specification version beside it.
    auto major = java_major_of(*specification);
    if (!major)
        return std::nullopt;
    return CachedRuntime{size->get<std::uint64_t>(), modified->get<std::int64_t>(),
                         JavaRuntime{*version, *specification, *arch, *major}};
}

}  // namespace

JavaProbes open_java_probes(const std::optional<stdfs::path>& cache_directory,
                            std::chrono::milliseconds time_limit) {
    JavaProbes probes;
    probes.time_limit = time_limit;
    if (!cache_directory)
        return probes;
    // Set before the file is looked at, so that save_java_probes can create a missing cache or
    // replace an unreadable one. Without a cache directory it stays empty, and the answers last as
    // long as this object.
    probes.cache_file = *cache_directory / "java-runtimes.json";
    auto found = fs::status(*probes.cache_file);
    if (!found || found->type == fs::FileType::None)
        return probes;
    auto text = fs::read_regular_file(*probes.cache_file);
    std::optional<json::Value> document;
    if (text) {
        if (auto parsed = json::parse(*text))
            document = std::move(*parsed);
    }
    // A document without a schema counts as 0, which matches no written cache. The file is left as
    // it is until a new probe leads to a save.
    if (!document || !document->is_object() || document->value("schema", 0) != kProbeCacheSchema) {
        log::debug(kTarget, "Ignoring the Java probe cache {}", shown(*probes.cache_file));
        return probes;
    }
    auto runtimes = document->find("runtimes");
    if (runtimes == document->end() || !runtimes->is_object())
        return probes;
    for (const auto& [path, entry] : runtimes->items()) {
        // Loading leaves `changed` false: a run answered wholly from the cache writes nothing
        // back.
        if (auto cached = cached_of(entry))
            probes.cached.emplace(path, std::move(*cached));
    }
    return probes;
}

namespace {

// Starts `java` to ask it, within the time limit.
std::optional<JavaRuntime> ask_java(const JavaProbes& probes, const stdfs::path& java) {
    // A JVM prints this listing and its version banner on standard error, so that stream is
    // captured. With null input, a program that reads from it meets the end of the file instead of
    // waiting for the user.
    auto ran = process::run(path_text(java), {"-XshowSettings:properties", "-version"},
                            {.input = process::Input::Null,
                             .output = process::Output::Null,
                             .error = process::Output::Capture,
                             .time_limit = probes.time_limit});
    if (!ran) {
        log::debug(kTarget, "Java {} cannot be probed: {}", shown(java), ran.error().error.message);
        return std::nullopt;
    }
    // Looked at before the output is parsed, so a listing cut short by the limit is not taken for
    // an answer.
    if (ran->timed_out) {
        log::debug(kTarget, "Java {} did not answer the probe within {} ms; killed", shown(java),
                   probes.time_limit.count());
        return std::nullopt;
    }
    // The exit status plays no part: what counts is whether the listing names a version.
    auto runtime = parse_java_properties(ran->captured_error);
    if (!runtime) {
        log::debug(kTarget, "Java {} did not tell its version (java.specification.version)",
                   shown(java));
        return std::nullopt;
    }
    log::debug(kTarget, "Java {} is {} ({}, {})", shown(java), runtime->major, runtime->version,
               runtime->arch);
    return runtime;
}

}  // namespace

std::optional<JavaRuntime> probe_java(JavaProbes& probes, const stdfs::path& java) {
    // Taken before any lookup, so even a remembered answer requires that the program still exists.
    auto stamp = stamp_of(java);
    if (!stamp) {
        log::debug(kTarget, "Java {} cannot be probed: not found", shown(java));
        return std::nullopt;
    }
    // All three must agree. A runtime updated in place keeps its path but gets a new time or size,
    // so it misses here and is asked again.
    if (auto hit = probes.cached.find(stamp->resolved); hit != probes.cached.end() &&
                                                        hit->second.size == stamp->size &&
                                                        hit->second.modified == stamp->modified)
        return hit->second.runtime;
    // A program that hangs costs the time limit once, not at each call. These failures are not
    // saved, so the next run tries again.
    if (probes.unanswered.contains(stamp->resolved))
        return std::nullopt;
    // Started by the path as found, not the resolved one; just the bookkeeping uses the latter.
    auto runtime = ask_java(probes, java);
    if (!runtime) {
        probes.unanswered.insert(stamp->resolved);
        return std::nullopt;
    }
    // Assigned rather than emplaced, because a stale entry may stand under this path and has to be
    // overwritten.
    probes.cached[stamp->resolved] = {stamp->size, stamp->modified, *runtime};
    probes.changed = true;
    return runtime;
}

void save_java_probes(const JavaProbes& probes) {
    if (!probes.changed || !probes.cache_file)
        return;
    json::Value runtimes = json::Value::object();
    for (const auto& [path, cached] : probes.cached) {
        // An entry for a program that is gone would stay for ever.
        std::error_code ec;
        // The keys were made by path_text and are turned back into paths here. Entries go away
        // only at such a save, so a removed runtime can linger until some other probe changes the
        // cache.
        if (!stdfs::exists(fs::path_from_utf8(path), ec))
            continue;
        runtimes[path] = {{"size", cached.size},
                          {"modified", cached.modified},
                          {"specificationVersion", cached.runtime.specification_version},
                          {"version", cached.runtime.version},
                          {"arch", cached.runtime.arch}};
    }
    json::Value document = {{"schema", kProbeCacheSchema}, {"runtimes", std::move(runtimes)}};
    auto text = json::installer_result(json::pretty(document));
    Status saved = text ? fs::create_directories(probes.cache_file->parent_path()) : fail(text);
    // Each step runs only if the one before succeeded, and `saved` keeps the first failure for the
    // log line.
    if (saved)
        saved = fs::replace_file_atomically(*probes.cache_file, *text + "\n");
    if (!saved)
        log::debug(kTarget, "The Java probe cache was not written: {}", saved.error().message);
}

// ---- The choice ----

std::optional<JavaCheck> java_check_of(std::string_view word) {
    if (word == "error")
        return JavaCheck::Error;
    if (word == "warn")
        return JavaCheck::Warn;
    if (word == "off")
        return JavaCheck::Off;
    return std::nullopt;
}

JavaCheck java_check_from_environment() {
    const char* value = std::getenv("TAMSEL_JAVA_CHECK");
    // Set but empty counts as unset and gives no warning; a misspelt word is reported below and
    // falls back to the strictest check as well.
    if (value == nullptr || *value == '\0')
        return JavaCheck::Error;
    if (auto check = java_check_of(value))
        return *check;
    log::warn(kTarget, "Ignoring TAMSEL_JAVA_CHECK='{}': expected error, warn or off; using error",
              text::escape_control(value));
    return JavaCheck::Error;
}

namespace {

struct Probed {
    JavaCandidate candidate;
    std::optional<JavaRuntime> runtime;
};

std::string needs(const JavaRequest& request) {
    return fmt::format("Minecraft {} needs Java {}{}", text::escape_control(request.game_version),
                       request.required_major,
                       request.required_major > kDefaultJavaMajorVersion ? " or newer" : "");
}

std::string found_list(const std::vector<Probed>& probed) {
    if (probed.empty())
        return "none";
    std::vector<std::string> parts;
    for (const Probed& p : probed) {
        parts.push_back(p.runtime ? fmt::format("{} {}", shown(p.candidate.path),
                                                text::escape_control(p.runtime->version))
                                  : fmt::format("{} (version unknown)", shown(p.candidate.path)));
    }
    return fmt::format("{}", fmt::join(parts, ", "));
}

std::string none_fits(const JavaRequest& request, const std::vector<Probed>& probed) {
    return fmt::format("{}; found: {}. Install Java {} or name one with --java", needs(request),
                       found_list(probed), request.required_major);
}

// Note and warning start out empty; the callers fill in the one that applies.
JavaChoice chosen(const Probed& probed) {
    return {probed.candidate.path, {}, {}};
}

// Why the first candidate was passed over: "/usr/bin/java is 17, Minecraft 1.20.5 needs 21".
std::string passed_over(const JavaRequest& request, const Probed& used, const Probed& first) {
    // `used` must have answered its probe, as its version is read unchecked; `first` may be one
    // that stayed silent.
    std::string first_is =
        first.runtime ? fmt::format("{} is {}", shown(first.candidate.path), first.runtime->major)
                      : fmt::format("{} did not tell its version", shown(first.candidate.path));
    return fmt::format("Using {} ({}): {}, Minecraft {} needs {}", shown(used.candidate.path),
                       text::escape_control(used.runtime->version), first_is,
                       text::escape_control(request.game_version), request.required_major);
}

}  // namespace

Result<JavaChoice> choose_java(const JavaRequest& request, const JavaLocations& locations,
                               JavaProbes& probes) {
    // Nothing is probed or even looked up: a path that does not exist goes through, and the bare
    // "java" is left for the start to find.
    if (request.check == JavaCheck::Off)
        return JavaChoice{request.named.value_or("java"), {}, {}};
    if (request.named) {
        Probed named{{*request.named, JavaSource::Named}, probe_java(probes, *request.named)};
        // Silence from a named program is no failure, even under JavaCheck::Error; a wrapper
        // script that prints no listing can still be used.
        if (!named.runtime) {
            JavaChoice choice = chosen(named);
            choice.warning = fmt::format("The version of {} could not be read; starting it anyway",
                                         shown(*request.named));
            return choice;
        }
        if (java_compatible(request.required_major, named.runtime->major))
            return chosen(named);
        if (request.check == JavaCheck::Error)
            return fail(none_fits(request, {named}));
        JavaChoice choice = chosen(named);
        choice.warning = none_fits(request, {named});
        return choice;
    }

    std::vector<JavaCandidate> candidates = java_candidates(locations);
    std::vector<Probed> probed;
    auto decided = [&](const Probed& used) {
        JavaChoice choice = chosen(used);
        // Compared with the first candidate that was probed. The caller has just added one, so
        // front() exists.
        if (used.candidate.path != probed.front().candidate.path)
            choice.note = passed_over(request, used, probed.front());
        return choice;
    };
    // The ones the user set up win when they fit; the usual places are only asked then.
    auto installed = std::find_if(candidates.begin(), candidates.end(),
                                  [](const auto& c) { return c.source == JavaSource::Installed; });
    // The first fit wins here without regard to distance: for a need of 17, a 21 on PATH is taken
    // though a 17 may be installed elsewhere.
    for (auto it = candidates.begin(); it != installed; ++it) {
        probed.push_back({*it, probe_java(probes, it->path)});
        if (probed.back().runtime &&
            java_compatible(request.required_major, probed.back().runtime->major))
            return decided(probed.back());
    }
    // An index, since push_back can move the elements of `probed` and leave a pointer or reference
    // dangling.
    std::optional<std::size_t> nearest;
    for (auto it = installed; it != candidates.end(); ++it) {
        probed.push_back({*it, probe_java(probes, it->path)});
        const auto& runtime = probed.back().runtime;
        if (!runtime || !java_compatible(request.required_major, runtime->major))
            continue;
        // For a need of 17, a 25 (distance 8) gives way to a 21 (distance 4). The strict
        // comparison keeps the earlier of two equal ones.
        if (!nearest || std::abs(runtime->major - request.required_major) <
                            std::abs(probed[*nearest].runtime->major - request.required_major))
            nearest = probed.size() - 1;
        // None can be nearer: the rest need not be started.
        if (runtime->major == request.required_major)
            break;
    }
    if (nearest)
        return decided(probed[*nearest]);
    // Only the runtimes that answered are worth naming; the rest are in the debug log.
    std::vector<Probed> answered;
    std::copy_if(probed.begin(), probed.end(), std::back_inserter(answered),
                 [](const Probed& p) { return p.runtime.has_value(); });
    if (request.check == JavaCheck::Error)
        return fail(none_fits(request, answered));
    // Three cases under Warn: without candidates the bare "java", with silent ones only the first
    // of them, and otherwise the first that told its version, though it does not fit.
    JavaChoice choice = probed.empty()
                            ? JavaChoice{"java", {}, {}}
                            : chosen(answered.empty() ? probed.front() : answered.front());
    choice.warning = none_fits(request, answered);
    return choice;
}

// Unlike choose_java this asks every candidate, so each one that hangs adds a full time limit.
// Those without an answer stay in the list with an empty runtime.
std::vector<ListedRuntime> list_java_runtimes(const JavaLocations& locations, JavaProbes& probes) {
    std::vector<ListedRuntime> listed;
    for (const JavaCandidate& candidate : java_candidates(locations))
        listed.push_back({candidate, probe_java(probes, candidate.path)});
    return listed;
}

}  // namespace tamsel::actions::server
