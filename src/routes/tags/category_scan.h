// Assigns one category to every visible model whose file name or two
// innermost folder names hold one of its keywords as whole words, and takes
// it from every other file, in one transaction. Its own word splitter: the
// auto-tagger's drops numbers and versions, this one keeps them.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace routes::tags {

// The pieces of lower-cased text between runs of separators (white space
// and _ - ( ) [ ] . , ; : ! ? / \ + ~ = # @), in order, none empty.
std::vector<std::string> split_scan_text(std::string_view text);

// The match text of a file: its name without a final ".stl", ".3mf" or
// ".obj" (any case), camel case split by a blank, lower-cased; a blank; its
// last two folder names, lower-cased, joined by a blank.
std::string scan_text(std::string_view filename, std::string_view directory);

// The keyword text cut at commas, each piece trimmed and lower-cased, empty
// ones dropped.
std::vector<std::string> scan_keywords(std::string_view keyword_text);

// Whether a keyword occurs in the pieces: a one-piece keyword as a word of
// at least two characters, a keyword with separators ("wall mount") as the
// same run of consecutive pieces.
bool keyword_matches(const std::vector<std::string>& keyword_pieces,
                     const std::vector<std::string>& text_pieces);

// {"matched", "already_assigned", "newly_assigned", "removed"}; 404
// "Kategorie nicht gefunden" when there is no such category.
nlohmann::ordered_json api_auto_scan_category(std::int64_t cat_id);

}  // namespace routes::tags
