// The user's categories: listed with the number of visible member files,
// created, changed (name, icon, keywords) and deleted with their cached icon
// file. Every write marks the auto-tagger's keyword map stale, so that no
// suggestion names a category that is gone or renamed.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace routes::tags {

// [{"id", "name", "icon", "keywords", "count"}] in binary name order.
nlohmann::ordered_json api_categories();

// {"id", "name", "icon", "keywords", "count": 0}, each text trimmed.
// 400 for a blank name, 409 for a taken one.
nlohmann::ordered_json api_create_category(const std::string& name, const std::string& icon,
                                           const std::string& keywords);

struct CategoryChange {
    std::optional<std::string> name, icon, keywords;
};

// Sets what is given (trimmed) and answers {"id", "name", "icon",
// "keywords"} as stored, or only {"id"} when there is no such category.
nlohmann::ordered_json api_update_category(std::int64_t cat_id, const CategoryChange& change);

// Deletes the category, its links and its cached icon file. A file that
// cannot be removed is reported on standard error; the deletion stands.
void api_delete_category(std::int64_t cat_id);

}  // namespace routes::tags
