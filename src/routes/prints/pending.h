// Pending prints: files the user handed to a slicer whose G-code has not
// come back yet, kept, listed with their files and removed.
#pragma once

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::prints {

// POST /api/prints/pending (body CreatePendingBody)
http::Response api_create_pending(http::Request& req);
// GET /api/prints/pending
http::Response api_list_pending(http::Request& req);
// DELETE /api/prints/pending/{pending_id}
http::Response api_delete_pending(http::Request& req);

}  // namespace routes::prints
