// Rebuilding thumbnails: the rows of one selection (a tag, a category, a
// file type, the favourites, the new rows, a folder or the whole library)
// lose their content hash, which marks them unprocessed, and the scanner is
// asked to scan their library folders, where they are processed anew.
#pragma once

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::scanner_routes {

// POST /api/library/regenerate-thumbs (body RegenerateThumbsBody):
// {"status": "regenerating", "affected": count of visible rows selected}.
http::Response api_regenerate_thumbs(http::Request& req);

}  // namespace routes::scanner_routes
