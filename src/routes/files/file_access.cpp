#include "routes/files/file_access.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/database.h"
#include "http/response.h"
#include "platform/process.h"

namespace routes::files {

namespace {

namespace fs = std::filesystem;
using core::sqlite::Row;

Row file_row(std::int64_t file_id, const char* columns) {
    auto rows = core::database::db_session([&](core::database::Connection& conn) {
        return conn.execute(std::string("SELECT ") + columns + " FROM stl_files WHERE id = ?",
                            {static_cast<long long>(file_id)});
    });
    if (rows.empty()) throw http::HttpError(404, std::string("Datei nicht gefunden"));
    return std::move(rows[0]);
}

std::string text_value_or_empty(const core::sqlite::Value& v) {
    return v.type() == core::sqlite::Value::Type::Text ? v.as_text() : std::string();
}

void require_present(const std::string& path) {
    std::error_code ec;
    if (path.empty() || path.find('\0') != std::string::npos || !fs::exists(path, ec)) {
        throw http::HttpError(404, std::string("Datei nicht mehr vorhanden"));
    }
}

}  // namespace

http::Response api_download_file(std::int64_t file_id) {
    const Row row = file_row(file_id, "filepath, filename, file_hash");
    const std::string path = text_value_or_empty(row["filepath"]);
    require_present(path);
    http::Response answer = http::Response::file(
        path, "application/octet-stream", {.download_name = text_value_or_empty(row["filename"])});
    answer.set_header("X-File-Hash", text_value_or_empty(row["file_hash"]));
    return answer;
}

nlohmann::ordered_json api_open_with_default(std::int64_t file_id) {
    const Row row = file_row(file_id, "filepath");
    const std::string path = text_value_or_empty(row["filepath"]);
    require_present(path);
    try {
        platform::start_detached({"xdg-open", path});
    } catch (const std::exception& e) {
        throw http::HttpError(500, "Konnte Datei nicht öffnen: " + std::string(e.what()));
    }
    return nlohmann::ordered_json{{"opened", path}};
}

}  // namespace routes::files
