// The images of the thumbnail folder for the web interface: one thumbnail or
// model picture by file name, the pictures of one model by base name, and
// the thumbnail addresses of every visible 3MF model. Read-only; no name
// from a request or the database ever leads out of the thumbnail folder.
#pragma once

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::scanner_routes {

// GET and HEAD /api/thumbnails/{filename}
http::Response api_thumbnail(http::Request& req);
// GET /api/thumbnails/pics?base=: "/api/thumbnails/<base>_pic*.<ext>" for
// ext png, gif, webp in turn, each group sorted by name.
http::Response api_thumbnail_pics(http::Request& req);
// GET /api/files/3mf-thumbs: [{"id", "thumbnail": "/thumbnails/<name>"}]
http::Response api_3mf_thumbs(http::Request& req);

}  // namespace routes::scanner_routes
