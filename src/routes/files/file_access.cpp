/*
 * Gives out a stored file as a download or opens it on the desktop. Both routes look up the row,
 * then check the disk, so an unknown id and a vanished file get different 404 texts.
 */
#include "routes/files/file_access.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/database.h"
#include "http/response.h"
#include "platform/desktop_open.h"
#include "routes/library_file.h"

namespace routes::files {

namespace {

namespace fs = std::filesystem;
using core::sqlite::Row;

// The null byte is ruled out before the disk is asked, since the system call would read the path
// only up to it.
void require_present(const std::string& path) {
    std::error_code ec;
    if (path.empty() || path.find('\0') != std::string::npos || !fs::exists(path, ec)) {
        throw http::HttpError(404, std::string("Datei nicht mehr vorhanden"));
    }
}

}  // namespace

http::Response api_download_file(std::int64_t file_id) {
    const Row row = library_file_or_404(file_id, "filepath, filename, file_hash");
    const std::string path = row["filepath"].lenient_text();
    // Checked before the response is built, so a missing file is reported as a 404 with its own
    // text.
    require_present(path);
    http::Response answer = http::Response::file(path, "application/octet-stream",
                                                 {.download_name = row["filename"].lenient_text()});
    answer.set_header("X-File-Hash", row["file_hash"].lenient_text());
    return answer;
}

nlohmann::ordered_json api_open_with_default(std::int64_t file_id) {
    const Row row = library_file_or_404(file_id, "filepath");
    const std::string path = row["filepath"].lenient_text();
    require_present(path);
    try {
        platform::open_with_desktop(path);
    } catch (const std::exception& e) {
        // Turns any standard exception of the start into a 500 that carries its reason.
        throw http::HttpError(500, "Konnte Datei nicht öffnen: " + std::string(e.what()));
    }
    return nlohmann::ordered_json{{"opened", path}};
}

}  // namespace routes::files
