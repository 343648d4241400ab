// What the print log shows of a model and of all models: the print history
// of a file (embedded records paired with their rows, beside the rows that
// no record pairs with), the print versions of a file's archive, the gallery
// of archived G-code and the metadata of one print read from its archive.
#pragma once

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::prints {

// GET /api/files/{file_id}/prints
http::Response api_get_prints(http::Request& req);
// GET /api/files/{file_id}/print-data
http::Response api_file_print_data(http::Request& req);
// GET /api/prints/archived
http::Response api_prints_archived(http::Request& req);
// GET /api/prints/{print_id}/gcode-meta
http::Response api_gcode_meta(http::Request& req);

}  // namespace routes::prints
