/*
 * Parses each path template into segments once, when its route is made, and later compares request
 * paths with them segment by segment. The declaring methods of Route only record types, defaults
 * and limits; match hands out parameter values as plain text, without converting them. Router
 * keeps routes in the order they were added and returns each new one by reference, so declarations
 * can be chained on it. A malformed template or an unknown path parameter throws
 * std::invalid_argument while the routes are being set up.
 */
#include "http/router.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace http {

namespace {

// The parts are views into path, which must outlive them. Empty parts are kept: "/" gives one
// empty part and "/a/" gives "a" and "", so a trailing slash makes a different template.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    if (path.starts_with('/')) path.remove_prefix(1);
    while (true) {
        const std::size_t slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

std::vector<Route::Segment> parse_template(const std::string& path_template) {
    if (!path_template.starts_with('/')) {
        throw std::invalid_argument("route path must start with '/': " + path_template);
    }
    std::vector<Route::Segment> segments;
    const auto parts = split_path(path_template);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        Route::Segment segment;
        const std::size_t close = part.find('}');
        // A brace after the closing one rules the segment out, so "{a}{b}" falls through to the
        // error below, as "x{a}" does, while "{id}.svg" is accepted.
        if (part.starts_with('{') && close != std::string_view::npos &&
            part.substr(close + 1).find_first_of("{}") == std::string_view::npos) {
            // For "{id}.svg" close is 3, which gives the name "id" and the suffix ".svg".
            std::string_view name = part.substr(1, close - 1);
            segment.suffix = std::string(part.substr(close + 1));
            if (!segment.suffix.empty() && name.ends_with(":path")) {
                throw std::invalid_argument("{name:path} takes no suffix: " + path_template);
            }
            segment.is_param = true;
            if (name.ends_with(":path")) {
                // A rest parameter takes everything that is left, so a segment after it could
                // never be compared.
                if (i + 1 != parts.size()) {
                    throw std::invalid_argument("{name:path} must end the path: " + path_template);
                }
                // Five is the length of ":path", which is not part of the parameter's name.
                name.remove_suffix(5);
                segment.is_rest = true;
            }
            segment.text = std::string(name);
        } else if (part.find_first_of("{}") != std::string_view::npos) {
            throw std::invalid_argument("a parameter must fill its whole segment: " +
                                        path_template);
        } else {
            segment.text = std::string(part);
        }
        segments.push_back(std::move(segment));
    }
    return segments;
}

}  // namespace

// The template is parsed from the member, as the argument has been moved from by then. This relies
// on path_template_ being declared before segments_, because members are initialised in
// declaration order.
Route::Route(std::vector<std::string> methods, std::string path_template, Handler handler)
    : methods_(std::move(methods)),
      path_template_(std::move(path_template)),
      segments_(parse_template(path_template_)),
      handler_(std::move(handler)) {}

bool Route::has_path_param(const std::string& name) const {
    return std::any_of(segments_.begin(), segments_.end(),
                       [&](const Segment& s) { return s.is_param && s.text == name; });
}

Route& Route::path_param(const std::string& name, Type type) {
    // A misspelt name fails here at once instead of leaving the real parameter as undeclared text.
    if (!has_path_param(name)) {
        throw std::invalid_argument("no {" + name + "} in " + path_template_);
    }
    path_types_.emplace_back(name, std::move(type));
    return *this;
}

// The default is wrapped in a pointer even when it is JSON null, so a null default still means
// optional; only a null pointer marks the parameter as required.
Route& Route::query(std::string name, Type type, const Json& default_value) {
    query_.push_back(
        {std::move(name), std::move(type), std::make_shared<const Json>(default_value)});
    return *this;
}

Route& Route::query(std::string name, Type type) {
    query_.push_back({std::move(name), std::move(type), nullptr});
    return *this;
}

// The model is copied, so the caller's need not outlive the route. body_kind_ tells which of the
// two body pointers may be read, and a later body call replaces the kind.
Route& Route::body(const Model& model) {
    body_kind_ = BodyKind::model;
    body_model_ = std::make_shared<const Model>(model);
    return *this;
}

Route& Route::body(Type type) {
    body_kind_ = BodyKind::type;
    body_type_ = std::make_shared<const Type>(std::move(type));
    return *this;
}

Route& Route::form_text(std::string name) {
    form_.push_back({std::move(name), text(), nullptr});
    return *this;
}

Route& Route::form_text(std::string name, std::string default_value) {
    form_.push_back({std::move(name), text(), std::make_shared<const Json>(default_value)});
    return *this;
}

Route& Route::form_file(std::string name) {
    form_files_.push_back(std::move(name));
    // A file part raises the limit from 16 MiB to 1 GiB, but an explicit max_body_bytes wins
    // whether it is called before or after this.
    if (!max_body_set_) max_body_ = kDefaultMaxUploadBytes;
    return *this;
}

Route& Route::max_body_bytes(std::size_t bytes) {
    max_body_ = bytes;
    max_body_set_ = true;
    return *this;
}

bool Route::allows(std::string_view method) const {
    for (const std::string& m : methods_) {
        // HEAD is accepted here without being listed in methods_, so a reader of methods() sees
        // only "GET" for such a route.
        if (m == method || (method == "HEAD" && m == "GET")) return true;
    }
    return false;
}

// Walks template and path together: "/icons/{id}.svg" against "/icons/7.svg" compares "icons",
// then yields id = "7".
std::optional<std::vector<std::pair<std::string, std::string>>> Route::match(
    std::string_view path) const {
    if (!path.starts_with('/')) return std::nullopt;
    std::string_view rest = path.substr(1);
    std::vector<std::pair<std::string, std::string>> params;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const Segment& segment = segments_[i];
        // The rest may be empty or contain slashes: "/files/{p:path}" matches "/files/" with "",
        // but "/files" fails one step earlier for lack of a slash.
        if (segment.is_rest) {
            params.emplace_back(segment.text, std::string(rest));
            return params;
        }
        const std::size_t slash = rest.find('/');
        const bool last = i + 1 == segments_.size();
        // The last segment must have no slash after it and every earlier one must have one, so
        // paths with too many or too few segments stop here.
        if (last != (slash == std::string_view::npos)) return std::nullopt;
        const std::string_view part = rest.substr(0, slash);
        if (segment.is_param) {
            // Using <= keeps the value non-empty: ".svg" alone does not match "{id}.svg", and an
            // empty segment does not match "{id}".
            if (part.size() <= segment.suffix.size() || !part.ends_with(segment.suffix)) {
                return std::nullopt;
            }
            params.emplace_back(segment.text,
                                std::string(part.substr(0, part.size() - segment.suffix.size())));
        } else if (part != segment.text) {
            return std::nullopt;
        }
        if (!last) rest.remove_prefix(slash + 1);
    }
    return params;
}

Route& Router::route(std::vector<std::string> methods, std::string path, Handler handler) {
    // A deque leaves references to its elements valid when more are added at the end, so a Route&
    // returned earlier can still be used.
    routes_.emplace_back(std::move(methods), std::move(path), std::move(handler));
    return routes_.back();
}

Route& Router::get(std::string path, Handler handler) {
    return route({"GET"}, std::move(path), std::move(handler));
}
Route& Router::post(std::string path, Handler handler) {
    return route({"POST"}, std::move(path), std::move(handler));
}
Route& Router::put(std::string path, Handler handler) {
    return route({"PUT"}, std::move(path), std::move(handler));
}
Route& Router::patch(std::string path, Handler handler) {
    return route({"PATCH"}, std::move(path), std::move(handler));
}
// Named del because delete is a keyword in C++.
Route& Router::del(std::string path, Handler handler) {
    return route({"DELETE"}, std::move(path), std::move(handler));
}
// Matches HEAD alone. Since a get route accepts HEAD too, the order of the two decides when both
// have the same path.
Route& Router::head(std::string path, Handler handler) {
    return route({"HEAD"}, std::move(path), std::move(handler));
}
Route& Router::options(std::string path, Handler handler) {
    return route({"OPTIONS"}, std::move(path), std::move(handler));
}

}  // namespace http
