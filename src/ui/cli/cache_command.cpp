// "cache info" and "cache clean": what the user's cache holds, and its removal.
#include <fmt/format.h>
#include <unistd.h>

#include "net/cache.h"
#include "net/settings.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/text.h"
#include "ui/cli/cli.h"
#include "ui/cli/commands.h"
#include "ui/cli/names.h"

namespace tamsel::ui::cli {
namespace {

// The cast is there because the formatter is handed a floating-point size, while the cache counts
// in whole bytes.
std::string bytes_text(std::uint64_t bytes) {
    return text::format_bytes(static_cast<double>(bytes));
}

// Also the answer of "cache clean" when there is no directory, so both subcommands then print the
// same sentence; info is not read in that case.
std::string cache_listing(const std::optional<std::filesystem::path>& directory,
                          const net::CacheInfo& info) {
    if (!directory)
        return "The cache is off (TAMSEL_CACHE_DIR is empty, or there is no home directory)\n";
    // The count picks the word: 1 gives "1 entry", while 0 and 2 give "0 entries" and "2 entries".
    auto entries = [](std::uint64_t count) {
        return fmt::format("{} {}", count, count == 1 ? "entry" : "entries");
    };
    return fmt::format("Cache directory: {}\nDocuments: {}, {}\nFiles: {}, {}\nTotal: {}, {}\n",
                       fs::path_for_error(*directory), entries(info.documents.entries),
                       bytes_text(info.documents.bytes), entries(info.files.entries),
                       bytes_text(info.files.bytes), entries(info.entries()),
                       bytes_text(info.bytes()));
}

std::string cache_json(const std::optional<std::filesystem::path>& directory,
                       const net::CacheInfo& info) {
    auto usage = [](const net::CacheUsage& u) {
        json::Value value = json::Value::object();
        value["entries"] = u.entries;
        value["bytes"] = u.bytes;
        return value;
    };
    json::Value document = json::Value::object();
    // With the cache off the directory is null and the counts are still written, so the object
    // keeps the same members. The explicit json::Value gives both arms of the choice one type.
    document["directory"] = directory ? json::Value(fs::path_for_error(*directory)) : nullptr;
    document["entries"] = info.entries();
    document["bytes"] = info.bytes();
    document["documents"] = usage(info.documents);
    document["files"] = usage(info.files);
    return json_line(document);
}

}  // namespace

// Looks the directory up once and counts its content before either subcommand acts: "cache clean"
// reports what was there, which could no longer be counted after the removal.
Result<bool> run_cache(const args::Matches& matches) {
    const std::optional<std::filesystem::path> directory = net::cache_directory_from_environment();
    net::CacheInfo info;
    if (directory)
        info = net::cache_info(*directory);
    Status written;
    if (const args::Matches* shown = matches.subcommand_matches(names::info)) {
        written = fs::write_all(STDOUT_FILENO, shown->is_true(names::json)
                                                   ? cache_json(directory, info)
                                                   : cache_listing(directory, info));
    } else if (matches.subcommand_matches(names::clean)) {
        if (!directory) {
            written = fs::write_all(STDOUT_FILENO, cache_listing(directory, info));
        } else {
            // A failed removal leaves here, so the "Removed" line is not printed for it.
            if (Status cleaned = net::clean_cache(*directory); !cleaned)
                return fail(cleaned);
            written =
                fs::write_all(STDOUT_FILENO, fmt::format("Removed {} entries ({}) from {}\n",
                                                         info.entries(), bytes_text(info.bytes()),
                                                         fs::path_for_error(*directory)));
        }
    }
    // Output that cannot be written fails the command, for "cache clean" even though the removal
    // is already done.
    if (!written)
        return fail(written);
    // True means that nothing was installed, which keeps run() from printing its installation
    // messages.
    return true;
}

}  // namespace tamsel::ui::cli
