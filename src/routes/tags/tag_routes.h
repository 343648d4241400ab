// The user's tags: listed with the number of visible files that carry them,
// created, renamed and recoloured, deleted, and taken from every file.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace routes::tags {

// [{"id", "name", "color", "count"}] in binary name order.
nlohmann::ordered_json api_tags();

// {"id", "name", "color"}: the name trimmed, the colour as sent.
// 400 for a blank name, 409 for a taken one.
nlohmann::ordered_json api_create_tag(const std::string& name, const std::string& color);

// Sets what is given (both trimmed) and answers the stored row, or only
// {"id"} when there is none. 400 for a blank name, 409 for a taken one.
nlohmann::ordered_json api_update_tag(std::int64_t tag_id, const std::optional<std::string>& name,
                                      const std::optional<std::string>& color);

}  // namespace routes::tags
