// Reprints: archived G-code of a print, or of a position in a model's
// archive, written to a file of the user's reprint folder and handed to a
// configured slicer, started detached.
#pragma once

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::prints {

// POST /api/prints/{print_id}/reprint (body ReprintBody)
http::Response api_reprint(http::Request& req);
// POST /api/files/{file_id}/reprint (body FileReprintBody)
http::Response api_file_reprint(http::Request& req);

}  // namespace routes::prints
