/*
 * Builds a map from keyword to category name out of the categories table and shares it as an
 * immutable snapshot. Loading fills a private map and publish swaps the shared pointer, so a
 * reader keeps using the map it got while a newer one replaces it. The loaded flag decides whether
 * get_keyword_map loads first; reload_keywords merely clears it.
 */
#include "scanner/auto_tagger/keyword_map.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "core/database.h"
#include "core/tee.h"
#include "util/unicode_case.h"
#include "util/unicode_class.h"

namespace scanner::auto_tagger {

namespace {

struct CategoryKeywords {
    std::string name;
    std::string keywords;
};

struct PublishedMap {
    std::mutex lock;  // guards map; held only to read or swap the pointer
    std::shared_ptr<const KeywordMap> map = std::make_shared<const KeywordMap>();
    std::atomic<bool> loaded{false};
};

PublishedMap& published() {
    static PublishedMap instance;
    return instance;
}

void publish(std::shared_ptr<const KeywordMap> map) {
    PublishedMap& state = published();
    {
        std::lock_guard guard(state.lock);
        state.map = std::move(map);
    }
    // Set after the swap, so a thread that sees the flag also finds the new map behind the lock.
    state.loaded = true;
}

// Nothing when the table or its keywords column is missing. The connection
// is closed before any row is processed.
std::optional<std::vector<CategoryKeywords>> read_categories() {
    return core::database::db_session([](core::database::Connection& conn)
                                          -> std::optional<std::vector<CategoryKeywords>> {
        const std::vector<std::string> columns = core::database::column_names(conn, "categories");
        // Checked before the SELECT, which would fail on a missing column and be reported as a
        // load error.
        if (std::find(columns.begin(), columns.end(), "keywords") == columns.end()) {
            return std::nullopt;
        }
        std::vector<CategoryKeywords> rows;
        for (const auto& row :
             conn.execute("SELECT name, COALESCE(keywords, '') as keywords FROM categories")) {
            const auto& keywords = row["keywords"];
            rows.push_back({row["name"].as_text(),
                            keywords.type() == core::sqlite::Value::Type::Text ? keywords.as_text()
                                                                               : std::string()});
        }
        return rows;
    });
}

// Splits at commas, so " Vase, ,Topf" gives "vase" and "topf"; the blank piece is dropped, as is
// the one after a trailing comma. Without a comma left, substr takes the whole rest and the loop
// ends.
void add_keywords(KeywordMap& map, const CategoryKeywords& category) {
    std::string_view rest = category.keywords;
    for (;;) {
        const std::size_t comma = rest.find(',');
        const std::string key =
            util::to_lower_utf8(util::strip_unicode_space(rest.substr(0, comma)));
        if (!key.empty()) map[key] = category.name;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace

std::shared_ptr<const KeywordMap> get_keyword_map() {
    PublishedMap& state = published();
    // Loading must come before the guard below, because publish locks the same non-recursive
    // mutex. Two threads may both load here; each publishes a complete map.
    if (!state.loaded) _load_keywords_from_db();
    std::lock_guard guard(state.lock);
    return state.map;
}

void reload_keywords() { published().loaded = false; }

void _load_keywords_from_db() {
    auto map = std::make_shared<KeywordMap>();
    try {
        if (auto categories = read_categories()) {
            for (const CategoryKeywords& category : *categories) add_keywords(*map, category);
        }
    } catch (const std::exception& error) {
        core::tee::print_line(std::string("  \u26a0 auto_tagger: Keywords laden fehlgeschlagen: ") +
                              error.what());
        // Drops whatever was added before the failure. The empty map is still published as loaded,
        // so later calls do not repeat the failing query.
        map->clear();
    }
    publish(std::move(map));
}

// Compares exactly, so the word must already be lower-case, as the map's keys are.
bool is_weak_keyword(std::string_view word) {
    static constexpr std::array<std::string_view, 11> kWeakKeywords = {
        "bin", "cap", "clip", "feet", "foot", "mini", "model", "plug", "shell", "sign", "spring"};
    return std::find(kWeakKeywords.begin(), kWeakKeywords.end(), word) != kWeakKeywords.end();
}

void reset_keyword_map_for_testing() {
    publish(std::make_shared<const KeywordMap>());
    published().loaded = false;
}

}  // namespace scanner::auto_tagger
