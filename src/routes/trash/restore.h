// Bringing a trashed file back: to its former path or a free name beside it,
// indexed again at once and given back the user metadata saved with it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace routes::trash {

// POST /api/trash/{uid}/restore: {"restored": true, "path": ...,
// "metadata_restored": {"tags": n, "categories": n}}.
nlohmann::ordered_json api_restore_trash(const std::string& uid);

}  // namespace routes::trash
