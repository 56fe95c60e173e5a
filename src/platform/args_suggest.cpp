/*
 * Finds known names that resemble a mistyped one and words them as tips for usage errors.
 * Candidates are collected from the Command, similar_names scores them with jaro_similarity, and
 * tip or best_tip turns the survivors into text, or into an empty string that can be appended
 * without a check. Hidden aliases are left out of the candidates, so a tip does not reveal them.
 */
#include "platform/args_suggest.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/args_help.h"

namespace tamsel::args {

namespace detail {

namespace {

// The tip line under an unknown word or option that resembles known ones, or nothing.
std::string tip(std::string_view word, const std::vector<std::string>& candidates,
                std::string_view what, std::string_view what_plural) {
    auto similar = similar_names(word, candidates);
    if (similar.empty())
        return "";
    std::vector<std::string> quoted;
    for (const auto& name : similar)
        quoted.push_back("'" + name + "'");
    if (similar.size() == 1)
        return "\n\n  tip: a similar " + std::string(what) + " exists: " + quoted.front();
    return "\n\n  tip: some similar " + std::string(what_plural) + " exist: " + join(quoted, ", ");
}

// Names are compared without their dashes, which every candidate shares; of the similar
// options only the most similar is named.
std::string best_tip(std::string_view name, const std::vector<std::string>& candidates) {
    auto similar = similar_names(name, candidates);
    if (similar.empty())
        return "";
    return "\n\n  tip: a similar argument exists: '--" + similar.front() + "'";
}

// The command words a user may type at this level: names, visible aliases and "help".
std::vector<std::string> subcommand_words(const Command& command) {
    std::vector<std::string> words;
    for (const auto& sub : command.subcommands) {
        words.push_back(sub.name);
        for (const auto& alias : sub.aliases) {
            if (alias.visible && !alias.flag)
                words.push_back(alias.name);
        }
    }
    if (!command.subcommands.empty())
        words.push_back("help");
    return words;
}

// The long options of this level, flag forms of its commands included, without dashes.
std::vector<std::string> long_names(const Command& command) {
    std::vector<std::string> names;
    for (const auto& option : command.options)
        names.push_back(option.long_name);
    // "help" is a candidate for every command, "version" only for one that has a version.
    names.push_back("help");
    if (!command.version.empty())
        names.push_back("version");
    for (const auto& sub : command.subcommands) {
        if (!sub.long_flag.empty())
            names.push_back(sub.long_flag);
        for (const auto& alias : sub.aliases) {
            if (alias.visible && alias.flag)
                names.push_back(alias.name);
        }
    }
    return names;
}

}  // namespace

std::string long_option_tip(const Command& command, std::string_view name) {
    return best_tip(name, long_names(command));
}

Exit unrecognized_subcommand(const Level& level, const std::string& word) {
    return usage_error("unrecognized subcommand '" + word + "'" +
                           tip(word, subcommand_words(*level.command), "subcommand", "subcommands"),
                       help_usage(level));
}

}  // namespace detail

// Jaro similarity: characters match within half the longer length less one; half the
// matched characters out of order count as transpositions.
double jaro_similarity(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty())
        return 1.0;
    if (a.empty() || b.empty())
        return 0.0;
    std::size_t range = std::max(a.size(), b.size()) / 2;
    // A longer length of 1 halves to 0, and taking 1 away from that would wrap the unsigned value.
    // Lengths 2 and 3 end up at 0 as well, so there only characters at equal positions match.
    range = range == 0 ? 0 : range - 1;
    std::vector<bool> a_matched(a.size()), b_matched(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::size_t low = i > range ? i - range : 0;
        std::size_t high = std::min(b.size(), i + range + 1);
        for (std::size_t j = low; j < high; ++j) {
            // Each character of b is used at most once, and a[i] takes the first free one in its
            // window, so both strings end up with the same number of matched characters.
            if (!b_matched[j] && a[i] == b[j]) {
                a_matched[i] = b_matched[j] = true;
                ++matches;
                break;
            }
        }
    }
    // Also keeps the division by m below from dividing by zero.
    if (matches == 0)
        return 0.0;
    std::size_t out_of_order = 0;
    std::size_t j = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a_matched[i])
            continue;
        // Walks the matched characters of both strings side by side. Both have equally many, so j
        // finds one before the end of b.
        while (!b_matched[j])
            ++j;
        if (a[i] != b[j])
            ++out_of_order;
        ++j;
    }
    double m = static_cast<double>(matches);
    // For martha and marhta all six characters match and two are out of order, which makes one
    // transposition: (6/6 + 6/6 + 5/6) / 3 = 0.944.
    double transpositions = static_cast<double>(out_of_order / 2);
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
            (m - transpositions) / m) /
           3.0;
}

std::vector<std::string> similar_names(std::string_view word,
                                       const std::vector<std::string>& candidates) {
    std::vector<std::pair<double, std::string>> scored;
    for (const auto& candidate : candidates) {
        double similarity = jaro_similarity(word, candidate);
        if (similarity > 0.7)
            scored.emplace_back(similarity, candidate);
    }
    // The stable sort keeps candidates of equal score in the order given. For "serv", serve scores
    // (4/4 + 4/5 + 1) / 3 = 0.933 and comes before server with 0.889.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& x, const auto& y) { return x.first > y.first; });
    std::vector<std::string> names;
    // Equal names have equal scores and the first one is kept. Names moved out of scored are not
    // read again.
    for (auto& [similarity, name] : scored) {
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    }
    return names;
}

}  // namespace tamsel::args
