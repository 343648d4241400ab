// Starting scans and following them: a rescan request is handed to the
// scanner process through the supervisor, and the progress is the copy of
// the scanner's state that the supervisor relays to this process.
#pragma once

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::scanner_routes {

// POST /api/library/rescan (body RescanBody): one folder inside the library,
// or every configured library folder when "path" is empty.
http::Response api_rescan(http::Request& req);
// GET /api/scan/progress: the relayed scan state, unchanged.
http::Response api_scan_progress(http::Request& req);

}  // namespace routes::scanner_routes
