// Models that resemble one indexed file: the same occupied cells of the
// voxel mask, like proportions and size, a like name, like triangle count
// and file size, each visible row scored in memory.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace routes::files {

// The entries {"id", "filename", "file_type", "triangle_count", "thumbnail",
// "similarity_score"} of the qualifying rows, best first, cut as a Python
// slice [:limit]. HTTP 404 "Datei nicht gefunden" without a row.
nlohmann::ordered_json api_files_similar(std::int64_t file_id, std::int64_t limit);

// Python difflib.SequenceMatcher(None, a, b).ratio() over the code points of
// two UTF-8 texts, with its rule on popular characters of b.
double sequence_matcher_ratio(std::string_view a, std::string_view b);

// The lower-cased stem of a file name: without the part from its last dot,
// when that dot is neither its first nor its last character.
std::string name_key(std::string_view filename);

}  // namespace routes::files
