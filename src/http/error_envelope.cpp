/*
 * Builds the server's error answers as JSON with one "detail" member, after replacing numbers that
 * JSON cannot hold. The 404, 405 and 422 helpers go through error_response, and so does
 * internal_error for a storage failure; another exception becomes a plain text 500. reason_phrase
 * supplies the status texts.
 */
#include "http/error_envelope.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/storage_failure.h"
#include "core/tee.h"
#include "util/json_text.h"

namespace http {

namespace {

// A detail may echo what the client sent, NaN and Infinity included, which
// JSON cannot carry: those numbers are written as the texts Python reads them
// from ("NaN", "Infinity", "-Infinity") so that the error answer itself never
// fails.
Json without_non_finite(const Json& value) {
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
        return util::python_float_repr(value.get<double>());
    }
    // Scalars return as they are, which ends the recursion. Arrays and objects are copied and each
    // element is replaced in the copy, keys untouched: [1, NaN] becomes [1, "NaN"].
    if (!value.is_structured()) return value;
    Json out = value;
    for (auto it = out.begin(); it != out.end(); ++it) *it = without_non_finite(*it);
    return out;
}

}  // namespace

Response error_response(int status, const Json& detail, const HeaderList& headers) {
    Response r = Response::json(Json{{"detail", without_non_finite(detail)}}, status);
    for (const auto& [name, value] : headers) r.set_header(name, value);
    return r;
}

Response not_found() { return error_response(404, "Not Found"); }

Response method_not_allowed(const std::vector<std::string>& allowed) {
    std::string allow;
    for (const std::string& method : allowed) {
        // A method that occurs several times is listed once: GET, HEAD, GET gives "GET, HEAD". The
        // substring test suffices because no standard method name is part of another.
        if (allow.find(method) != std::string::npos) continue;
        if (!allow.empty()) allow += ", ";
        allow += method;
    }
    return error_response(405, "Method Not Allowed", {{"Allow", allow}});
}

Response validation_failed(std::vector<Json> errors) {
    Json detail = Json::array();
    for (Json& entry : errors) detail.push_back(std::move(entry));
    return error_response(422, detail);
}

Response internal_error(std::string_view method, std::string_view path,
                        const std::exception_ptr& failure) {
    // This text stays for a null pointer and for a thrown value not derived from std::exception.
    // The message goes to stderr; the plain 500 at the end does not show it to the client.
    std::string what = "unknown failure";
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    core::tee::write_stderr_line("WARNING: Exception in " + std::string(method) + " " +
                                 std::string(path) + ": " + what);
    namespace storage = core::storage_failure;
    if (const auto storage_failure = storage::storage_failure_of(failure)) {
        return error_response(storage::storage_failure_status(*storage_failure),
                              storage::storage_failure_text(*storage_failure));
    }
    return Response::text("Internal Server Error", 500);
}

// The views point to string literals and stay valid. The connection hub puts these texts into the
// body of its 414 and 431 answers, so a new wording changes those too; an unlisted status gives an
// empty view.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "URI Too Long";
        case 416:
            return "Range Not Satisfiable";
        case 422:
            return "Unprocessable Entity";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        case 507:
            return "Insufficient Storage";
        default:
            return "";
    }
}

}  // namespace http
