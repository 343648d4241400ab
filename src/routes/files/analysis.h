// The analyze route: reads the file's row and hands it to the analysis of
// its type (3MF, STL/OBJ, STEP/F3D), unless it was analysed already.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace routes::files {

// {"ok": true, "already_parsed": true} for an analysed row unless force is
// exactly "1"; else the answer of the type's analysis. HTTP 404 "Datei nicht
// gefunden", 400 "Unbekannter Dateityp".
nlohmann::ordered_json api_analyze_file(std::int64_t file_id, const std::string& force);

}  // namespace routes::files
