// The auto-tagger over the whole library: the run adds the suggested
// category and tag links (never removing one), the clean-up takes one
// category from the files that its keywords no longer reach. Suggestions are
// worked out before the first write, and the run commits in batches, so the
// scanner and the watcher never wait long behind it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace routes::auto_tag {

// The run writes at most this many files, or for this long, per commit, and
// then waits as long before it writes on.
inline constexpr std::size_t kRunBatchFiles = 500;
inline constexpr std::chrono::milliseconds kRunSliceTime{100};

// Links the suggestions of every file (overwrite) or of the files without
// any link; returns how many files received at least one new link. Files
// below confidence 0.3 and names without a row are passed over.
std::int64_t api_auto_tag_run(bool overwrite);

// Removes the category from each linked file whose words no longer reach
// it (the full list of matches counts, not only the first three); returns
// how many links went. 0 for an unknown category.
std::int64_t api_auto_tag_cleanup(std::int64_t cat_id);

}  // namespace routes::auto_tag
