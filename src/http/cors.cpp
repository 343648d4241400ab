/*
 * Recognises preflight requests and writes the cross-origin response headers, without any shared
 * state: a caller tests is_preflight, then sends preflight_answer or passes its own answer through
 * add_cors_headers.
 */
#include "http/cors.h"

namespace http {

bool is_preflight(std::string_view method, const std::string& origin,
                  const std::string& requested_method) {
    return method == "OPTIONS" && !origin.empty() && !requested_method.empty();
}

Response preflight_answer(const std::string& requested_headers) {
    Response r = Response::text("OK", 200);
    r.set_header("Access-Control-Allow-Origin", "*");
    r.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    r.set_header("Access-Control-Max-Age", "600");
    if (!requested_headers.empty()) {
        r.set_header("Access-Control-Allow-Headers", requested_headers);
    }
    r.set_header("Vary", "Origin");
    return r;
}

void add_cors_headers(Response& answer, const std::string& origin, bool has_cookie) {
    if (origin.empty()) return;
    // Browsers reject "*" for requests with credentials, so the origin is echoed; Vary keeps
    // caches from reusing that answer for another origin.
    if (has_cookie) {
        answer.set_header("Access-Control-Allow-Origin", origin);
        answer.set_header("Vary", "Origin");
    } else {
        answer.set_header("Access-Control-Allow-Origin", "*");
    }
}

}  // namespace http
