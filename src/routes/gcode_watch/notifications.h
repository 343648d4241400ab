// The G-code notifications as the web interface takes them: the queued
// matches of detected G-code files, each with the type of its matched model
// under a name of its own, and their dismissal.
#pragma once

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::gcode_watch {

// GET /api/gcode/pending: the queue, oldest first, each record with
// "target_file_type" (its "file_type") last.
http::Response api_gcode_pending(http::Request& req);
// POST /api/gcode/dismiss (body GcodeDismissBody): {"success": true}.
http::Response api_gcode_dismiss(http::Request& req);

}  // namespace routes::gcode_watch
