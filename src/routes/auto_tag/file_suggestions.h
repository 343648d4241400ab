// The auto-tagger for one file: its suggestion with the ids of the stored
// categories and tags it names, and the storing of the parts of suggestions
// that the user confirmed (links added, never removed).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <vector>

namespace routes::auto_tag {

// {"file_id", "categories": [{"id", "name"}], "tags": [...], "reasons",
// "confidence"}; 404 "Datei nicht gefunden". Uses the keyword map as loaded.
nlohmann::ordered_json api_auto_tag_single(std::int64_t file_id);

struct ConfirmedLinks {
    std::optional<std::int64_t> file_id;
    std::vector<std::int64_t> tag_ids;
    std::vector<std::int64_t> category_ids;
};

// Adds the links of every item with a file id, in one transaction; returns
// how many such items named at least one id. An id without a row fails the
// whole request and stores nothing.
std::int64_t api_auto_tag_apply(const std::vector<ConfirmedLinks>& items);

}  // namespace routes::auto_tag
