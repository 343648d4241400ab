// A route module's table of routes: method, path template, the declared
// path/query/form/body values, and the handler. The application takes the
// routers in its fixed order; the first route whose path and method match a
// request answers it.
//
//   router.get("/api/files/{file_id}/similar", api_files_similar)
//       .path_param("file_id", http::integer())
//       .query("limit", http::integer(), 8);
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/model.h"
#include "http/params.h"
#include "http/request.h"
#include "http/response.h"

namespace http {

using Handler = std::function<Response(Request&)>;

// Bodies above this many bytes are refused with 413 before they are read.
inline constexpr std::size_t kDefaultMaxBodyBytes = 16u << 20;
// The limit of routes that take an uploaded file.
inline constexpr std::size_t kDefaultMaxUploadBytes = 1u << 30;

class Route {
  public:
    // path_template: "/api/files/{file_id}/download"; a "{name}" segment
    // matches one non-empty segment, a last "{name:path}" the rest of the path.
    // A parameter may be followed by a literal suffix in its segment
    // ("{icon_id}.svg"): the segment must end with it, the value is the rest.
    Route(std::vector<std::string> methods, std::string path_template, Handler handler);

    // The type of a path parameter (text unless declared); a value that does
    // not convert is answered 422, not 404.
    Route& path_param(const std::string& name, Type type);
    // An optional query parameter with its default (may be null for a
    // nullable type); the last value wins when one is given twice.
    Route& query(std::string name, Type type, const Json& default_value);
    // A required query parameter: 422 when it is missing.
    Route& query(std::string name, Type type);
    // A required JSON body checked against the model.
    Route& body(const Model& model);
    // A required JSON body of a type (any_object() for "a JSON object with any members").
    Route& body(Type type);
    // A form field (multipart or url-encoded), required or with its default.
    Route& form_text(std::string name);
    Route& form_text(std::string name, std::string default_value);
    // A required file part of a multipart form.
    Route& form_file(std::string name);
    // The largest body accepted (413 above it).
    Route& max_body_bytes(std::size_t bytes);

    // --- read by the application -------------------------------------------
    struct Segment {
        std::string text;  // the literal, or the parameter's name
        bool is_param = false;
        bool is_rest = false;  // {name:path}
        std::string suffix;    // the literal after a parameter ("{id}.svg")
    };
    struct Param {
        std::string name;
        Type type;
        std::shared_ptr<const Json> default_value;  // null pointer: required
    };
    enum class BodyKind { none, model, type };

    const std::vector<std::string>& methods() const { return methods_; }
    const std::string& path_template() const { return path_template_; }
    const std::vector<Segment>& segments() const { return segments_; }
    const Handler& handler() const { return handler_; }
    const std::vector<std::pair<std::string, Type>>& path_types() const { return path_types_; }
    const std::vector<Param>& query_params() const { return query_; }
    const std::vector<Param>& form_params() const { return form_; }
    const std::vector<std::string>& form_files() const { return form_files_; }
    BodyKind body_kind() const { return body_kind_; }
    const Model& body_model() const { return *body_model_; }
    const Type& body_type() const { return *body_type_; }
    std::size_t body_limit() const { return max_body_; }

    // The method matches (a GET route also answers HEAD).
    bool allows(std::string_view method) const;
    // The path matches: the parameters' texts by name, or nothing.
    std::optional<std::vector<std::pair<std::string, std::string>>> match(
        std::string_view path) const;

  private:
    bool has_path_param(const std::string& name) const;

    std::vector<std::string> methods_;
    std::string path_template_;
    std::vector<Segment> segments_;
    Handler handler_;
    std::vector<std::pair<std::string, Type>> path_types_;
    std::vector<Param> query_;
    std::vector<Param> form_;
    std::vector<std::string> form_files_;
    BodyKind body_kind_ = BodyKind::none;
    std::shared_ptr<const Model> body_model_;
    std::shared_ptr<const Type> body_type_;
    std::size_t max_body_ = kDefaultMaxBodyBytes;
    bool max_body_set_ = false;
};

class Router {
  public:
    // Answers GET and HEAD (the HEAD answer has the GET headers and no body).
    Route& get(std::string path, Handler handler);
    Route& post(std::string path, Handler handler);
    Route& put(std::string path, Handler handler);
    Route& patch(std::string path, Handler handler);
    Route& del(std::string path, Handler handler);
    Route& head(std::string path, Handler handler);
    Route& options(std::string path, Handler handler);
    // Any set of methods ({"GET", "HEAD"}).
    Route& route(std::vector<std::string> methods, std::string path, Handler handler);

    const std::deque<Route>& routes() const { return routes_; }

  private:
    std::deque<Route> routes_;
};

}  // namespace http
