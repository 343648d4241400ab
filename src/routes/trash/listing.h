// The user trash as the interface sees it: the listing with sizes on disk,
// the final deletion of one file, and emptying.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace routes::trash {

// GET /api/trash: {"files", "count", "total_size"}; writes nothing.
nlohmann::ordered_json api_list_trash();
// DELETE /api/trash/{uid}: {"deleted": true}; 404 "Trash entry not found".
nlohmann::ordered_json api_delete_trash_permanent(const std::string& uid);
// DELETE /api/trash: {"deleted": n}.
nlohmann::ordered_json api_empty_trash();

}  // namespace routes::trash
