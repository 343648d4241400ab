/*
 * Suggests categories and tags for a file row by matching words from its name, folders, title,
 * description and object names against the keyword map, and by judging its dimensions and triangle
 * count. The matches are grouped by category and ranked by number of hits, and a category needs a
 * score of at least 1.0 to be suggested. matching_categories returns the categories that pass,
 * while suggest_for_file adds geometry tags, reasons and a confidence.
 */
#include "scanner/auto_tagger/suggestions.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "core/config.h"
#include "scanner/auto_tagger/keyword_map.h"
#include "scanner/auto_tagger/words.h"
#include "util/json_text.h"
#include "util/number_format.h"

namespace scanner::auto_tagger {

namespace {

using Json = nlohmann::ordered_json;

// A stored object list larger than this is not read for words.
constexpr std::size_t kMaxObjectListBytes = 16 * 1024 * 1024;

void append_words(std::vector<std::string>& all_words, std::string_view text) {
    std::vector<std::string> words = _extract_words(text);
    all_words.insert(all_words.end(), std::make_move_iterator(words.begin()),
                     std::make_move_iterator(words.end()));
}

// The column's text; absent, empty, null, and values that are not text give "".
std::string text_column(const Json& row, const char* column) {
    auto found = row.find(column);
    if (found == row.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

double number_column(const Json& row, const char* column) {
    auto found = row.find(column);
    // A missing or non-numeric value counts as 0, which _classify_geometry takes as an unknown
    // dimension when all three are 0.
    if (found == row.end() || !found->is_number()) return 0.0;
    return found->get<double>();
}

void append_folder_words(std::vector<std::string>& all_words, std::string_view directory) {
    for (const std::string& name : last_two_folder_names(directory)) append_words(all_words, name);
}

Json object_list(const Json& row) {
    auto found = row.find("tmf_objects");
    // The list may be JSON text or an already parsed value. Absent, empty, oversized or unparsable
    // input gives null, from which append_object_words reads nothing.
    if (found == row.end() || !core::config::is_truthy(*found)) return nullptr;
    if (!found->is_string()) return *found;
    const std::string& text = found->get_ref<const std::string&>();
    if (text.size() > kMaxObjectListBytes) return nullptr;
    Json parsed = util::json_loads(text);
    return parsed.is_discarded() ? Json(nullptr) : parsed;
}

// The object names in list order. An entry that is not an object, or whose
// name is set but not a text, ends the reading there.
void append_object_words(std::vector<std::string>& all_words, const Json& objects) {
    if (!objects.is_array()) return;
    for (const Json& object : objects) {
        if (!object.is_object()) return;
        auto name = object.find("name");
        if (name == object.end() || !core::config::is_truthy(*name)) continue;
        if (!name->is_string()) return;
        append_words(all_words, name->get_ref<const std::string&>());
    }
}

// Words are appended without removing repeats, so one found in both the file name and the title
// counts twice in the ranking and the score.
std::vector<std::string> collect_words(const Json& row) {
    std::vector<std::string> all_words;
    append_words(all_words, text_column(row, "filename"));
    if (std::string directory = text_column(row, "directory"); !directory.empty()) {
        append_folder_words(all_words, directory);
    }
    append_words(all_words, text_column(row, "tmf_title"));
    append_words(all_words, text_column(row, "tmf_description"));
    append_object_words(all_words, object_list(row));
    return all_words;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

std::string category_reason(const std::string& category, const std::vector<std::string>& words) {
    // The set removes repeats and sorts, so hits "vase", "topf", "vase" are shown as "topf, vase"
    // although all three were scored.
    const std::set<std::string> distinct(words.begin(), words.end());  // byte order = code points
    return category + ": Keywords [" + join({distinct.begin(), distinct.end()}, ", ") + "]";
}

// A strong hit counts 1 and a weak one 0.5. A single "clip" scores 0.5 and is not enough for a
// suggestion; "clip" twice reaches 1.0, and "clip" with one strong keyword 1.5.
double score_of(const std::vector<std::string>& words) {
    const auto weak = std::count_if(words.begin(), words.end(), is_weak_keyword);
    return static_cast<double>(words.size() - weak) + 0.5 * static_cast<double>(weak);
}

// Looks at every match, including categories that score too low to be suggested. Without matches
// it is true, so a lone geometry tag counts as a strong signal.
bool no_weak_hit(const CategoryMatches& matches) {
    return std::none_of(matches.begin(), matches.end(), [](const auto& match) {
        return std::any_of(match.second.begin(), match.second.end(), is_weak_keyword);
    });
}

// A signal is a suggested category or a geometry tag. Two signals give 0.4 + 0.30 = 0.7, three
// give 0.85, and four would give 1.0 but are capped at 0.9. Weak words matter only when there is
// exactly one signal.
double confidence_of(std::size_t signals, bool all_strong) {
    if (signals == 0) return 0.0;
    if (signals == 1) return all_strong ? 0.6 : 0.3;
    return util::python_round(std::min(0.9, 0.4 + 0.15 * static_cast<double>(signals)), 2);
}

}  // namespace

Json to_json(const FileSuggestion& suggestion) {
    return Json{{"categories", suggestion.categories},
                {"tags", suggestion.tags},
                {"reasons", suggestion.reasons},
                {"confidence", suggestion.confidence}};
}

CategoryMatches _match_keywords(const std::vector<std::string>& words) {
    // Holding the pointer keeps this map alive, and the iterators into it valid, even if another
    // thread publishes a new one during the loop.
    const std::shared_ptr<const KeywordMap> keywords = get_keyword_map();
    CategoryMatches matches;
    for (const std::string& word : words) {
        auto hit = keywords->find(word);
        if (hit == keywords->end()) continue;
        // The result is a vector searched linearly, not a map, so categories stay in the order of
        // their first hit; the stable sort in ranked_matches relies on that for ties.
        auto entry = std::find_if(matches.begin(), matches.end(),
                                  [&](const auto& match) { return match.first == hit->second; });
        if (entry == matches.end()) entry = matches.insert(matches.end(), {hit->second, {}});
        entry->second.push_back(word);
    }
    return matches;
}

std::vector<std::string> _classify_geometry(double bbox_x, double bbox_y, double bbox_z,
                                            double triangle_count) {
    std::vector<std::string> tags;
    // Without dimensions no tag is given at all, not even "Komplex" for a high triangle count.
    if (bbox_x == 0 && bbox_y == 0 && bbox_z == 0) return tags;
    const double max_dim = std::max({bbox_x, bbox_y, bbox_z});
    // The bounds are exclusive: a largest dimension of exactly 30 or 200 gets neither size tag.
    if (max_dim > 0 && max_dim < 30) {
        tags.emplace_back("Miniatur");
    } else if (max_dim > 200) {
        tags.emplace_back("Gross");
    }
    // Independent of the size tags: 60 x 60 x 5 is only "Flach", 250 x 100 x 3 is "Gross" and
    // "Flach", and 25 x 20 x 5 stays "Miniatur" because no side exceeds 50.
    if (bbox_z < 10 && std::max(bbox_x, bbox_y) > 50) tags.emplace_back("Flach");
    if (triangle_count > 100000) tags.emplace_back("Komplex");
    return tags;
}

namespace {

// The matches of the row's words, most matched words first (stable).
CategoryMatches ranked_matches(const Json& row) {
    CategoryMatches matches = _match_keywords(collect_words(row));
    std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) {
        return a.second.size() > b.second.size();
    });
    return matches;
}

}  // namespace

std::vector<std::string> matching_categories(const Json& row) {
    std::vector<std::string> categories;
    for (const auto& [category, words] : ranked_matches(row)) {
        // The same threshold as in suggest_for_file, but without its limit of three categories.
        if (score_of(words) >= 1.0) categories.push_back(category);
    }
    return categories;
}

// find on a value that is not an object finds nothing, so any value will do.
FileSuggestion suggest_for_file(const Json& row) {
    const CategoryMatches matches = ranked_matches(row);
    const bool all_strong = no_weak_hit(matches);

    FileSuggestion suggestion;
    std::size_t suggested = 0;
    for (const auto& [category, words] : matches) {
        if (score_of(words) < 1.0) continue;
        ++suggested;
        // Only the three best-ranked categories are listed, but those beyond them still add a
        // reason and raise the signal count.
        if (suggestion.categories.size() < 3) suggestion.categories.push_back(category);
        suggestion.reasons.push_back(category_reason(category, words));
    }
    suggestion.tags =
        _classify_geometry(number_column(row, "bbox_x"), number_column(row, "bbox_y"),
                           number_column(row, "bbox_z"), number_column(row, "triangle_count"));
    if (!suggestion.tags.empty()) {
        suggestion.reasons.push_back("Geometrie: " + join(suggestion.tags, ", "));
    }
    suggestion.confidence = confidence_of(suggested + suggestion.tags.size(), all_strong);
    return suggestion;
}

}  // namespace scanner::auto_tagger
