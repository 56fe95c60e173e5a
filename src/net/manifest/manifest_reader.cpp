/*
 * Reads the version manifest in one pass straight into a VersionManifest, with no JSON tree in
 * between, from a whole text or from a body still arriving. json::EventReader drives
 * ManifestHandler: a key decides what the next value may be, and that value's event stores it,
 * opens a level or reads past it. A handler method returns false for anything unexpected, and the
 * caller then gets nullopt instead of a partial result. The handler's state is not reset, so each
 * read needs a new one.
 */
#include "net/manifest/manifest_reader.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/json_reader.h"

namespace tamsel::net::manifest {
namespace {

// Takes the reader's events: {"latest": {...}, "versions": [{...}, ...]} with every field a
// string. Refuses (and so hands the text to the general decoder) whatever that decoder would
// not take as it is.
class ManifestHandler {
  public:
    // Filled while events come in, so it may be partial; the functions below hand it out only once
    // `complete` is set.
    VersionManifest manifest;
    bool complete = false;

    // No field takes a scalar other than a string, so these events pass only within a skipped
    // value or as one.
    bool null() { return other_scalar(); }
    bool boolean(bool) { return other_scalar(); }
    bool number_integer(std::int64_t) { return other_scalar(); }
    bool number_unsigned(std::uint64_t) { return other_scalar(); }
    bool number_float(double, const std::string&) { return other_scalar(); }
    bool binary(json::Value::binary_t&) { return false; }

    bool string(std::string& text) {
        if (skipping_)
            return skipped_scalar();
        // No field is waiting for a string here, as in "latest": "x" or a bare string in the
        // versions list.
        if (target_ == nullptr)
            return false;
        // The address tells releaseTime from the other fields. Its text is parsed before the move
        // below empties it, and a text that does not parse refuses the whole manifest.
        if (target_ == &version_.release_time_text) {
            auto instant = time::parse_rfc3339(text);
            if (!instant)
                return false;
            version_.release_time = *instant;
        }
        *target_ = std::move(text);
        // One key admits one value; the next string needs a key of its own.
        target_ = nullptr;
        return true;
    }

    bool key(std::string& name) {
        // Names inside a skipped value mean nothing, even when they equal a field's name.
        if (skipping_)
            return true;
        switch (level_) {
            case Level::top:
                if (name == "latest")
                    return expect(latest_seen_, Level::latest_value);
                if (name == "versions")
                    return expect(versions_seen_, Level::versions_value);
                return skip();
            case Level::latest:
                return field(name, kLatestFields, latest_fields_, latest_targets());
            case Level::version:
                return field(name, kVersionFields, version_fields_, version_targets());
            default:
                return false;
        }
    }

    bool start_object(std::size_t) {
        // Counted before the skipping test, because end_object and end_array lower depth_ for
        // skipped containers too.
        if (!deeper())
            return false;
        if (skipping_)
            return ++skip_depth_, true;
        // An object fits in three places: the top, the value of "latest" and an element of
        // "versions". One given for a string field arrives at Level::version or Level::latest and
        // is refused.
        switch (level_) {
            case Level::start:
                level_ = Level::top;
                return true;
            case Level::latest_value:
                level_ = Level::latest;
                return true;
            case Level::versions:
                // The previous entry was moved from, and its seen bits would make this entry's
                // fields look like duplicates, so both start afresh.
                version_ = MinecraftVersion{};
                version_fields_ = 0;
                level_ = Level::version;
                return true;
            default:
                return false;
        }
    }

    bool start_array(std::size_t) {
        if (!deeper())
            return false;
        if (skipping_)
            return ++skip_depth_, true;
        if (level_ != Level::versions_value)
            return false;
        level_ = Level::versions;
        return true;
    }

    bool end_object() {
        --depth_;
        if (skipping_)
            return skipped_close();
        switch (level_) {
            case Level::top:
                // Members may come in either order, but a top object lacking "latest" or
                // "versions" is refused as it closes.
                complete = latest_seen_ && versions_seen_;
                level_ = Level::done;
                return complete;
            case Level::latest:
                level_ = Level::top;
                // A missing field shows as a missing bit, so an empty "latest" object is refused
                // here.
                return latest_fields_ == all(kLatestFields.size());
            case Level::version:
                if (version_fields_ != all(kVersionFields.size()))
                    return false;
                manifest.versions.push_back(std::move(version_));
                level_ = Level::versions;
                return true;
            default:
                return false;
        }
    }

    bool end_array() {
        --depth_;
        if (skipping_)
            return skipped_close();
        if (level_ != Level::versions)
            return false;
        level_ = Level::top;
        return true;
    }

  private:
    // The order is start, top, latest_value, latest, back to top, versions_value, versions, with
    // version entered and left once per element, top again and done; "versions" may also precede
    // "latest". The two _value levels last from the key until its container opens.
    enum class Level { start, top, latest_value, latest, versions_value, versions, version, done };

    // Names and targets are paired by index, so this order must match latest_targets(), as
    // kVersionFields must match version_targets().
    static constexpr std::array<std::string_view, 7> kLatestFields = {
        "old_alpha", "classic_server", "alpha_server", "old_beta",
        "snapshot",  "release",        "pending"};
    static constexpr std::array<std::string_view, 5> kVersionFields = {"id", "type", "url",
                                                                       "releaseTime", "details"};

    // The mask with the lowest `count` bits set: 7 fields give 127 and 5 give 31. A count of 32 or
    // more would shift out of range.
    static constexpr std::uint32_t all(std::size_t count) { return (1u << count) - 1; }

    // The pointers lead into this handler, so it must stay where it is while a target is pending.
    std::array<std::string*, 7> latest_targets() {
        LatestVersions& l = manifest.latest;
        return {&l.old_alpha, &l.classic_server, &l.alpha_server, &l.old_beta,
                &l.snapshot,  &l.release,        &l.pending};
    }
    std::array<std::string*, 5> version_targets() {
        MinecraftVersion& v = version_;
        return {&v.id, &v.type, &v.url, &v.release_time_text, &v.details};
    }

    // A member that is a field of the record takes the next value, which must be a string;
    // a field met twice goes to the general decoder, which names it.
    template <std::size_t N>
    bool field(const std::string& name, const std::array<std::string_view, N>& names,
               std::uint32_t& seen, const std::array<std::string*, N>& targets) {
        // Bit i of `seen` stands for names[i]: "url", at index 2 of kVersionFields, sets 4. After
        // "id" and "type" the mask is 3.
        for (std::size_t i = 0; i < N; ++i) {
            if (name == names[i]) {
                if (seen & (1u << i))
                    return false;
                seen |= 1u << i;
                target_ = targets[i];
                return true;
            }
        }
        return skip();
    }

    bool expect(bool& seen, Level next) {
        // A repeated "latest" or "versions" is refused here; otherwise a second list would be
        // appended to the first.
        if (seen)
            return false;
        seen = true;
        level_ = next;
        return true;
    }

    // The value of a member that is not a field, whatever it holds, is read past.
    bool skip() {
        // For {"a":[1]} skip_depth_ goes 1, 2, 1, 0, and the last close ends the skip. A scalar
        // met at depth 0 is itself the whole value and ends it at once.
        skipping_ = true;
        skip_depth_ = 0;
        return true;
    }
    bool skipped_scalar() {
        if (skip_depth_ == 0)
            skipping_ = false;
        return true;
    }
    bool skipped_close() {
        if (--skip_depth_ == 0)
            skipping_ = false;
        return true;
    }
    bool other_scalar() { return skipping_ && skipped_scalar(); }

    // The general reader refuses nesting as deep as its limit, skipped values included.
    bool deeper() {
        if (depth_ >= static_cast<std::size_t>(json::kMaxDepth - 1))
            return false;
        ++depth_;
        return true;
    }

    Level level_ = Level::start;
    // Counts the open containers, skipped ones included, whereas skip_depth_ counts only those
    // within the value being skipped.
    std::size_t depth_ = 0;
    bool skipping_ = false;
    std::size_t skip_depth_ = 0;
    bool latest_seen_ = false;
    bool versions_seen_ = false;
    std::uint32_t latest_fields_ = 0;
    std::uint32_t version_fields_ = 0;
    // Points into version_ or manifest.latest between a field's key and its string, and is null
    // otherwise.
    std::string* target_ = nullptr;
    // The entry being read. It joins manifest.versions only when its object closes with all fields
    // seen.
    MinecraftVersion version_;
};

// An entry takes 250 bytes of text or more: the list is seldom grown.
constexpr std::size_t kEntryBytes = 256;

// The text of an arriving body, for the reader.
struct ArrivingText {
    // Held by reference, so the body must outlive the read.
    ArrivingBody& body;
    std::size_t more(std::size_t size) { return body.wait_for(size).size(); }
};

}  // namespace

std::optional<VersionManifest> read_version_manifest(std::string_view text) {
    ManifestHandler handler;
    // Only an estimate: 1,024,000 bytes reserve 4,000 entries. A list of shorter entries still
    // grows as needed.
    handler.manifest.versions.reserve(text.size() / kEntryBytes);
    if (!json::EventReader<ManifestHandler>(text, handler).read() || !handler.complete)
        return std::nullopt;
    return std::move(handler.manifest);
}

std::optional<VersionManifest> read_version_manifest(ArrivingBody& body) {
    // Blocks for the start of the body. An empty view means there is nothing to parse, and the
    // caller learns the reason from the transfer's own outcome.
    std::string_view first = body.wait_for(1);
    if (first.empty())
        return std::nullopt;
    ManifestHandler handler;
    handler.manifest.versions.reserve(body.announced() / kEntryBytes);
    ArrivingText source{body};
    // Parsing runs alongside the transfer, with `source` asked for more text on the way. Entries
    // gathered before a refusal are dropped with the handler.
    if (!json::EventReader<ManifestHandler, ArrivingText>(source, first, handler).read() ||
        !handler.complete)
        return std::nullopt;
    return std::move(handler.manifest);
}

}  // namespace tamsel::net::manifest
