// The toolbox's thumbnail tools on the database: the check per file type
// (with thumbnail, never processed, processed without one, unreadable) and
// the repair that marks rows without a thumbnail for processing and asks for
// a scan of all library folders.
#pragma once

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::health {

// GET /api/toolbox/thumbnail-check
http::Response api_toolbox_thumbnail_check(http::Request& req);
// POST /api/toolbox/thumbnail-fix: "rescan_started" tells whether the scan
// request reached the supervisor.
http::Response api_toolbox_thumbnail_fix(http::Request& req);

}  // namespace routes::health
