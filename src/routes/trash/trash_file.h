// Sending one indexed file to the trash: the soft delete of the library.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

namespace routes::trash {

// POST /api/files/{file_id}/trash: {"trashed": true, "filename": the row's
// name}. 404 "File not found" without a row, "File not found on disk" without
// its file. A failed move, manifest save or clean-up leaves the file at its
// place with its rows (500).
nlohmann::ordered_json api_trash_file(std::int64_t file_id);

}  // namespace routes::trash
