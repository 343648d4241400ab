// Receiving one model file from another installation: the export bundle is
// written into the import folder "Importiert" beside the data directory (or
// a subfolder of it), its thumbnail into the thumbnail folder, and its row,
// tags and categories into the library at once. Nothing that exists is
// overwritten: other content under the same name gets a numbered name, and
// a file received again keeps the receiver's notes, favourite, rating, colour
// label and thumbnail, the sender's values filling only what is empty (0 or
// no text); its tags and categories become those of both sides.
// An import cut short by a kill leaves nothing after the next start: its
// temporary ".import-XXXXXX", written in the import's own folder
// ".brimlow-import" (mode 0700), stays linked to the placed file until the
// row is written, and the start-up removes it together with a placed file
// that has no row (core::startup::remove_abandoned_temporaries).
#pragma once

#include <cstddef>
#include <filesystem>

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::transfer {

// Bodies above this size are refused with 413 unless the configuration's
// "import_max_bytes" names another limit.
inline constexpr std::size_t kDefaultImportMaxBytes = std::size_t{1} << 30;
std::size_t import_max_bytes();

// "Importiert" in the parent of BRIMLOW_DATA_DIR, else of APP_DIR.
std::filesystem::path import_dir();

// POST /api/import-file-raw
http::Response api_import_file_raw(http::Request& req);

}  // namespace routes::transfer
