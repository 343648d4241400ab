// The application's error answers: {"detail": "text"} with a status for
// route failures, 404 and 405; {"detail": [...]} with 422 for values that do
// not fit their declarations; a text for a full or read-only drive; plain
// "Internal Server Error" for the rest.
#pragma once

#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "http/response.h"

namespace http {

// {"detail": detail} with the status and extra headers.
Response error_response(int status, const Json& detail, const HeaderList& headers = {});
// 404 {"detail": "Not Found"}
Response not_found();
// 405 {"detail": "Method Not Allowed"} with the Allow header.
Response method_not_allowed(const std::vector<std::string>& allowed);
// 422 {"detail": [entries]}
Response validation_failed(std::vector<Json> errors);
// 500 text/plain "Internal Server Error"; writes a warning with the failure
// (what, method and path) to standard error. A failure of the drive (full,
// read-only, no permission) answers {"detail": text} that says so instead,
// 507 for a full drive.
Response internal_error(std::string_view method, std::string_view path,
                        const std::exception_ptr& failure);
// The standard reason phrase of a status ("Not Found"), "" when unknown.
std::string_view reason_phrase(int status);

}  // namespace http
