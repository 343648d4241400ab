// Rule-based suggestions for one indexed model file: up to three categories
// whose keywords occur in the words of its name, its last two folder names
// and its 3MF title, description and object names; geometry tags from its
// bounding box and triangle count; a reason line per finding; a confidence.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

namespace scanner::auto_tagger {

struct FileSuggestion {
    std::vector<std::string> categories;  // at most three, best first
    std::vector<std::string> tags;        // "Miniatur"/"Gross", "Flach", "Komplex"
    std::vector<std::string> reasons;
    double confidence = 0.0;  // 0.0, 0.3, 0.6, 0.7, 0.85 or 0.9
};

// {"categories", "tags", "reasons", "confidence"} in this order.
nlohmann::ordered_json to_json(const FileSuggestion& suggestion);

// Category name -> the words that hit it, every occurrence, in the order of
// the first hit of each category.
using CategoryMatches = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Looks each word up in the keyword map (fetched once per call).
CategoryMatches _match_keywords(const std::vector<std::string>& words);

// "Miniatur" (largest extent above 0 and below 30) or "Gross" (above 200),
// "Flach" (z below 10, larger of x and y above 50), "Komplex" (more than
// 100000 triangles); nothing when all three extents are 0.
std::vector<std::string> _classify_geometry(double bbox_x, double bbox_y, double bbox_z,
                                            double triangle_count);

// Every category the row's words reach with a score of 1.0 or more, best
// first: the categories of suggest_for_file before its cut to three.
std::vector<std::string> matching_categories(const nlohmann::ordered_json& file_row);

// The suggestion for a row of stl_files given as an object of column values.
// Only filename, directory, tmf_title, tmf_description, tmf_objects (JSON
// text or an array already parsed), bbox_x/y/z and triangle_count are read;
// absent, null, empty, 0 and false values count as not given. Never fails.
FileSuggestion suggest_for_file(const nlohmann::ordered_json& file_row);

}  // namespace scanner::auto_tagger
