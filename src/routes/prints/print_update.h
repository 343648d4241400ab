// Changing and deleting a logged print: notes, status and material go to
// the row, notes and status also to the print's record in the model's
// archive; a deletion removes the row only.
#pragma once

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::prints {

// PATCH /api/prints/{print_id} (body UpdatePrintBody)
http::Response api_update_print(http::Request& req);
// DELETE /api/prints/{print_id}
http::Response api_delete_print(http::Request& req);

}  // namespace routes::prints
