// The plate pictures stored with embedded G-code versions, served as PNG:
// by the print they belong to, or by position in a model's archive.
#pragma once

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::prints {

// GET /api/prints/{print_id}/plate-preview
http::Response api_plate_preview(http::Request& req);
// GET /api/files/{file_id}/plate-preview/{index} (0 is the newest)
http::Response api_file_plate_preview(http::Request& req);

}  // namespace routes::prints
