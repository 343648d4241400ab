// The seen marks of indexed files: one file marked seen with the time it was
// viewed, or every visible unseen file at once.
#pragma once

#include <cstdint>

namespace routes::files {

// Sets seen and last_viewed_at of the row (hidden ones too); no row is no error.
void api_mark_seen(std::int64_t file_id);

// Marks every unseen visible row seen; returns how many changed.
std::int64_t api_mark_all_seen();

}  // namespace routes::files
