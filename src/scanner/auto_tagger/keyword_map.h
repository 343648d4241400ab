// The auto-tagger's keyword map: each keyword the user lists on a category
// (the comma list in categories.keywords), trimmed and lower-cased, mapped to
// the category's name. Loaded from the database on first use and again after
// reload_keywords; a published map never changes, a load replaces it whole.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace scanner::auto_tagger {

using KeywordMap = std::unordered_map<std::string, std::string>;

// The published map, loading it first when it is not loaded. Never fails:
// after a failed load (reported once on the console) it is empty until the
// next reload_keywords.
std::shared_ptr<const KeywordMap> get_keyword_map();

// Marks the map unloaded: the current one stays with those who hold it and
// is replaced at the next get_keyword_map.
void reload_keywords();

// Reads the table and publishes the new map; a keyword listed by several
// categories belongs to the one read last (the highest id). A database
// without the keywords column gives an empty map without a message.
void _load_keywords_from_db();

// The eleven generic keywords ("bin", "cap", "clip", "feet", "foot", "mini",
// "model", "plug", "shell", "sign", "spring") that count half.
bool is_weak_keyword(std::string_view word);

// Tests: back to the state at start (empty, unloaded).
void reset_keyword_map_for_testing();

}  // namespace scanner::auto_tagger
