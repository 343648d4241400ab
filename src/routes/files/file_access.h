// Handing an indexed file itself to the user: its bytes for download or the
// 3D viewer, or the desktop's default program opened on it.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

namespace http {
class Response;
}

namespace routes::files {

// The file's bytes, named after the stored file name, with ranges and the
// header "X-File-Hash". 404 "Datei nicht gefunden" without a row, 404
// "Datei nicht mehr vorhanden" when the file is gone.
http::Response api_download_file(std::int64_t file_id);

// Hands the stored path to xdg-open (platform::open_with_desktop);
// {"opened": path}. 500 "Konnte Datei nicht öffnen: <reason>" when it cannot
// be started or reports that nothing could open the file.
nlohmann::ordered_json api_open_with_default(std::int64_t file_id);

}  // namespace routes::files
