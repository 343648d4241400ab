// Handlers made from a route module's typed functions: each value the
// function takes is read from the request by a small reader, and its result
// is the JSON answer. A route whose handler would only pass values through
// registers the function itself:
//
//   router.put("/api/tags/{tag_id}", http::json_answer(api_update_tag,
//       http::path_int("tag_id"), http::body_optional_text("name"),
//       http::body_optional_text("color"))).path_param("tag_id", http::integer());
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace http {

// A handler answering fn(reader(request)...) as JSON (status 200).
template <typename Fn, typename... Readers>
Handler json_answer(Fn fn, Readers... readers) {
    return [fn = std::move(fn), ... readers = std::move(readers)](Request& req) {
        return Response::json(fn(readers(req)...));
    };
}

// --- readers: one declared value each -------------------------------------

inline auto path_int(std::string name) {
    return [name = std::move(name)](const Request& req) { return req.path_int(name); };
}

inline auto path_text(std::string name) {
    return [name = std::move(name)](const Request& req) { return req.path_text(name); };
}

inline auto query_int(std::string name) {
    return [name = std::move(name)](const Request& req) { return req.query_int(name); };
}

inline auto query_text(std::string name) {
    return [name = std::move(name)](const Request& req) { return req.query_text(name); };
}

inline auto query_bool(std::string name) {
    return [name = std::move(name)](const Request& req) { return req.query_bool(name); };
}

inline auto body_text(std::string member) {
    return [member = std::move(member)](const Request& req) { return req.body_text(member); };
}

inline auto body_optional_text(std::string member) {
    return
        [member = std::move(member)](const Request& req) { return req.body_optional_text(member); };
}

inline auto body_int(std::string member) {
    return [member = std::move(member)](const Request& req) { return req.body_int(member); };
}

inline auto body_ints(std::string member) {
    return [member = std::move(member)](const Request& req) { return req.body_ints(member); };
}

// A body member as the JSON value it is (for a function that takes one).
inline auto body_value(std::string member) {
    return [member = std::move(member)](const Request& req) { return Json(req.body().at(member)); };
}

// The whole body as the model declared and checked it (for a function that
// takes the request body as one value).
inline auto whole_body() {
    return [](const Request& req) { return Json(req.body()); };
}

}  // namespace http
