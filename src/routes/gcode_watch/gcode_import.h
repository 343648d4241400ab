// The import of a sliced G-code file into a 3MF model's print history: its
// settings and plate picture are read, G-code, picture and print record are
// embedded in the model's archive, a print_log row mirrors them, the pending
// print it came from is closed, the source can go to the trash, and its
// notifications end. The reverse link runs the same import for a G-code file
// that is already indexed.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::gcode_watch {

struct GcodeImport {
    std::string gcode_path;
    std::int64_t file_id = 0;
    std::optional<std::int64_t> pending_id;
    bool delete_source = true;
};

// {"success", "file_id", "gcode_version", "converted_stl", "file_name"};
// throws http::HttpError with the import's statuses and texts.
nlohmann::ordered_json import_gcode(const GcodeImport& request);

// POST /api/gcode/import (body GcodeImportBody)
http::Response api_gcode_import(http::Request& req);
// POST /api/gcode/reverse-link (body GcodeReverseLinkBody)
http::Response api_gcode_reverse_link(http::Request& req);

// The id of the indexed G-code row with exactly this filepath.
std::optional<std::int64_t> _find_gcode_db_id(const std::string& gcode_path);

}  // namespace routes::gcode_watch
