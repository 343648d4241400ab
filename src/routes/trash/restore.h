// Bringing a trashed file back: to its former path or a free name beside it,
// indexed again at once and given back the user metadata saved with it.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace routes::trash {

// POST /api/trash/{uid}/restore: {"restored": true, "path": ...,
// "metadata_restored": {"tags": n, "categories": n}}.
// The journal holds the restore from before the move until the record has
// left the manifest, which happens only after the row is written.
nlohmann::ordered_json api_restore_trash(const std::string& uid);

// Indexes the restored file at destination again (when the record names a
// library folder) and gives the row the user data saved with the record;
// returns {"tags": n, "categories": n}, the links made. Database errors throw.
nlohmann::ordered_json write_restored_row(const nlohmann::ordered_json& record,
                                          const std::filesystem::path& destination);

}  // namespace routes::trash
