// The user metadata of one model file: the favourite flag, the star rating,
// the notes and the whole set of its tags or categories. Each change is one
// short write through db_write_retry, committed before it returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace routes::metadata {

// Flips the flag in the database and returns it as stored afterwards (0 or
// 1). 404 "Datei nicht gefunden" when no file has the id.
std::int64_t api_toggle_favorite(std::int64_t file_id);

// Stores the rating limited to 0..5 and returns the stored value; 404 as above.
std::int64_t api_set_rating(std::int64_t file_id, std::int64_t rating);

// Stores the notes exactly as given; 404 as above.
void api_set_notes(std::int64_t file_id, const std::string& notes);

// Which link table a set replacement writes.
enum class LinkKind { tags, categories };

// Replaces every link of the file in one transaction. An id without a row
// fails the whole write and leaves the earlier links as they were.
void replace_file_links(std::int64_t file_id, LinkKind kind, const std::vector<std::int64_t>& ids);

}  // namespace routes::metadata
