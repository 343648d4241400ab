// The 30 built-in category suggestions (German name, emoji icon, keywords),
// how many of them the user does not have yet, and their import.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace routes::tags {

struct SuggestedCategory {
    std::string_view name;
    std::string_view icon;
    std::string_view keywords;
};

extern const std::array<SuggestedCategory, 30> SUGGESTED_CATEGORIES;

// The number of suggestions whose exact name no category bears.
std::int64_t count_missing_suggestions();

// Inserts the missing suggestions in list order, in one transaction, and
// returns how many; the keyword map is marked stale when any was added.
std::int64_t import_suggested_categories();

}  // namespace routes::tags
