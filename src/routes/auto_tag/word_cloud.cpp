/*
 * Counts, over all stored files, the words that are not keywords yet. Each file is reduced to its
 * distinct words, so a count is a number of files rather than of occurrences. The counts are then
 * filtered, sorted and cut, in that order, so the limit applies to the most frequent words.
 */
#include "routes/auto_tag/word_cloud.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/database.h"
#include "scanner/auto_tagger/keyword_map.h"
#include "scanner/auto_tagger/words.h"
#include "util/utf8.h"

namespace routes::auto_tag {

namespace {

using core::database::Connection;
using Json = nlohmann::ordered_json;
namespace auto_tagger = scanner::auto_tagger;

// The linear search keeps the words in the order met, which later decides ties in the cloud.
void add_words(std::vector<std::string>& words, std::string_view text) {
    for (std::string& word : auto_tagger::_extract_words(text)) {
        if (std::find(words.begin(), words.end(), word) == words.end()) {
            words.push_back(std::move(word));
        }
    }
}

// The distinct words of the name and of the last two folder names, in the
// order met.
std::vector<std::string> file_words(const std::string& filename, const std::string& directory) {
    std::vector<std::string> words;
    add_words(words, filename);
    if (directory.empty()) return words;
    for (const std::string& name : auto_tagger::last_two_folder_names(directory)) {
        add_words(words, name);
    }
    return words;
}

// Python's list[:limit].
std::size_t slice_end(std::size_t size, std::int64_t limit) {
    const auto n = static_cast<std::int64_t>(size);
    // A negative limit drops entries from the end: for 5 entries, 80 gives 5, -2 gives 3 and -9
    // gives 0.
    const std::int64_t end = limit >= 0 ? std::min(limit, n) : std::max<std::int64_t>(0, n + limit);
    return static_cast<std::size_t>(end);
}

}  // namespace

Json api_auto_tag_word_cloud(std::int64_t min_count, std::int64_t limit) {
    auto_tagger::reload_keywords();
    // Holding the shared pointer keeps this map alive and the same for the whole count.
    const std::shared_ptr<const auto_tagger::KeywordMap> used = auto_tagger::get_keyword_map();
    const auto rows = core::database::db_session(
        [](Connection& conn) { return conn.execute("SELECT filename, directory FROM stl_files"); });

    std::vector<std::pair<std::string, std::int64_t>> counts;
    // Maps a word to its index in counts. An index survives the growth of the vector, where a
    // pointer would not; the erasing and sorting below make the indices stale, so the map must not
    // be used after that.
    std::unordered_map<std::string, std::size_t> position;
    for (const auto& row : rows) {
        for (std::string& word : file_words(row[0].lenient_text(), row[1].lenient_text())) {
            if (used->contains(word) || util::utf8_length(word) < 3) continue;
            // Copies the word as the key, which is why moving it into counts afterwards is fine.
            const auto [at, added] = position.try_emplace(word, counts.size());
            if (added) {
                counts.emplace_back(std::move(word), 0);
            }
            ++counts[at->second].second;
        }
    }
    std::erase_if(counts, [&](const auto& entry) { return entry.second < min_count; });
    // The sort must be stable, or words with equal counts would lose the order in which they were
    // first counted.
    std::stable_sort(counts.begin(), counts.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    Json cloud = Json::array();
    for (std::size_t i = 0; i < slice_end(counts.size(), limit); ++i) {
        cloud.push_back(Json{{"word", counts[i].first}, {"count", counts[i].second}});
    }
    return cloud;
}

}  // namespace routes::auto_tag
