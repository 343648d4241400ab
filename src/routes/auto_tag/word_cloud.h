// Keyword candidates: the words of file names and of the two innermost
// folder names that no category lists as a keyword yet, with the number of
// files each occurs in.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

namespace routes::auto_tag {

// [{"word", "count"}]: words of at least three characters counted once per
// file, those with count >= min_count, most frequent first (ties in the
// order first counted), cut as a Python slice [:limit]. Reloads the
// keyword map first.
nlohmann::ordered_json api_auto_tag_word_cloud(std::int64_t min_count, std::int64_t limit);

}  // namespace routes::auto_tag
