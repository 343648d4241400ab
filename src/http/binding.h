// Turns a matched request into the values its route declared: path and
// query parameters converted to their types, form fields and files, and the
// JSON body checked against its model. Every misfit becomes one entry of the
// 422 list; the handler runs only when there is none.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "http/request.h"
#include "http/router.h"

namespace httplib {
struct Request;
}

namespace http {

// The values, or nothing with the entries appended to errors. Uploaded
// files move out of raw.
std::optional<RequestValues> bind_values(
    const Route& route, httplib::Request& raw,
    const std::vector<std::pair<std::string, std::string>>& path_params, std::vector<Json>& errors);

}  // namespace http
