// Favourite flag and category links of many files in one request: ids are
// taken once each, bound 50 to a statement, and the whole change is one
// transaction through db_write_retry, so it lands completely or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace routes::metadata {

inline constexpr std::size_t CHUNK = 50;

// The ids with repetitions removed, in the order of their first appearance.
std::vector<std::int64_t> distinct_ids(const std::vector<std::int64_t>& ids);

// Sets the flag of the listed files; returns the number of rows matched.
std::int64_t api_bulk_favorite(const std::vector<std::int64_t>& file_ids, bool favorite);

// 400 "mode muss einer von {...} sein" unless mode is "add", "remove",
// "replace" or "clear" (exactly).
void check_bulk_mode(const std::string& mode);

// Changes the category links of the listed files that exist, in the given
// mode; returns how many listed files exist. file_ids and cat_ids hold no
// repetitions and file_ids is not empty. 400 "category_ids darf bei diesem
// Modus nicht leer sein" when cat_ids is empty outside "clear", and
// "Ungueltige Kategorie-IDs: [..]" when one names no category: then nothing
// is written.
std::int64_t api_bulk_categories(const std::vector<std::int64_t>& file_ids,
                                 const std::vector<std::int64_t>& cat_ids, const std::string& mode);

}  // namespace routes::metadata
