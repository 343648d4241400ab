// Recording a print of a model by hand: one new print_log row from the
// request, linked to the newest G-code version of the model's archive.
#pragma once

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::prints {

// POST /api/files/{file_id}/prints (body AddPrintBody)
http::Response api_add_print(http::Request& req);

}  // namespace routes::prints
