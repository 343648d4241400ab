// The cross-origin layer: every origin, method and header is allowed, no
// credentials. Preflights are answered here and never reach a route; other
// answers to requests with an Origin get Access-Control-Allow-Origin.
#pragma once

#include <string>
#include <string_view>

#include "http/response.h"

namespace http {

// OPTIONS with an Origin and an Access-Control-Request-Method header.
bool is_preflight(std::string_view method, const std::string& origin,
                  const std::string& requested_method);

// 200 "OK" with the allowed methods, the requested headers and Max-Age 600.
Response preflight_answer(const std::string& requested_headers);

// Access-Control-Allow-Origin "*", or the origin itself (with Vary: Origin)
// when the request carries a cookie. Nothing without an origin.
void add_cors_headers(Response& answer, const std::string& origin, bool has_cookie);

}  // namespace http
