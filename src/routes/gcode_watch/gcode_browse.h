// A folder browser for sliced G-code: without a path the user's Downloads,
// Desktop and Documents folders, with one its sub-folders and G-code files
// (".gcode", ".gcode.3mf"), folders first, names without regard to case.
#pragma once

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::gcode_watch {

// GET /api/gcode/browse?path=: {"current", "parent", "items"}
http::Response api_gcode_browse(http::Request& req);

}  // namespace routes::gcode_watch
