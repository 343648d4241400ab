// The upload of a slicer's output for a logged print: the G-code settings
// and plate picture are read from it, G-code, picture and print record are
// embedded in the model's 3MF archive, and the print's row mirrors them.
#pragma once

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::prints {

// POST /api/prints/{print_id}/upload-gcode (multipart part "file")
http::Response api_upload_gcode(http::Request& req);

}  // namespace routes::prints
