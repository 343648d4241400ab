// Pairing sliced G-code with the 3MF models it was sliced from by name: a
// model matches when its normalised stem (at least 3 characters) lies inside
// the G-code's. The two suggestion routes, and the library folder that holds
// a path, which the import records for the trash.
#pragma once

#include <string>
#include <string_view>

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::gcode_watch {

// Lower-cased (Python's full mapping), every run of + - _ space . ( ) [ ]
// removed.
std::string _normalize(std::string_view text);

// GET /api/gcode/suggest-models/{gcode_file_id}: up to 10 visible 3MF
// models, longest stem first, then by file type.
http::Response api_gcode_suggest_models(http::Request& req);
// GET /api/gcode/suggest-for-model/{file_id}: up to 3 visible G-code files,
// newest file time first.
http::Response api_gcode_suggest_for_model(http::Request& req);

// The longest registered library folder (as stored) that is the path or
// holds it, whole components compared exactly; "" when none does.
std::string _get_library_folder_for_path(const std::string& path);

}  // namespace routes::gcode_watch
