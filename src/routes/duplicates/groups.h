// Files of identical content: the visible rows that share a content hash,
// grouped by hash, largest groups first.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace routes::duplicates {

// GET /api/duplicates: {"groups", "group_count", "total_duplicates"}. Counts
// and members come from one statement; the "corrupt" marker of
// unreadable files forms no group.
nlohmann::ordered_json api_duplicates();

}  // namespace routes::duplicates
