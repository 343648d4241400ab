#include "http/binding.h"

#include <httplib.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "http/response.h"
#include "http/url.h"
#include "util/json_text.h"
#include "util/unicode_class.h"

namespace http {

namespace {

Json loc_of(std::string_view where, const std::string& name) { return Json::array({where, name}); }

// A NUL byte ends a C string: a path given to the file system would be cut
// there and name another file ("/tmp\0x" is "/tmp"). No request value the
// routes take may hold one, so it is refused before any route sees it.
void refuse_nul(std::string_view text, std::string_view name) {
    if (text.find('\0') == std::string_view::npos) return;
    throw HttpError(400, "Ungültiger Wert für " + std::string(name) + ": enthält ein Nullzeichen");
}

std::string loc_name(const Json& loc) {
    std::string name;
    for (std::size_t i = 1; i < loc.size(); ++i) {
        if (!name.empty()) name += '.';
        name += loc[i].is_string() ? loc[i].get<std::string>() : loc[i].dump();
    }
    return name.empty() ? "body" : name;
}

// The outside JSON a body holds, checked before it is converted: texts and
// member names without NUL (400), numbers finite. NaN and Infinity, which the
// reader takes as Python does, fit no stored value and no JSON answer.
void check_body_values(const Json& value, const Json& loc, std::vector<Json>& errors) {
    if (value.is_string()) {
        refuse_nul(value.get_ref<const std::string&>(), loc_name(loc));
    } else if (value.is_number_float()) {
        check_finite(value.get<double>(), value, loc, errors);
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            Json inner = loc;
            inner.push_back(i);
            check_body_values(value[i], inner, errors);
        }
    } else if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            Json inner = loc;
            inner.push_back(key);
            refuse_nul(key, loc_name(inner));
            check_body_values(member, inner, errors);
        }
    }
}

const Type* declared_path_type(const Route& route, const std::string& name) {
    for (const auto& [declared, type] : route.path_types()) {
        if (declared == name) return &type;
    }
    return nullptr;
}

void bind_path(const Route& route,
               const std::vector<std::pair<std::string, std::string>>& path_params,
               RequestValues& values, std::vector<Json>& errors) {
    for (const auto& [name, text_value] : path_params) {
        refuse_nul(text_value, name);
        const Type* type = declared_path_type(route, name);
        if (type == nullptr) {
            (*values.path)[name] = text_value;
            continue;
        }
        if (auto converted = convert_text(*type, text_value, loc_of("path", name), errors)) {
            (*values.path)[name] = std::move(*converted);
        }
    }
}

// The last value of each name, as the query or form gave it.
const std::string* last_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                              const std::string& name) {
    const std::string* found = nullptr;
    for (const auto& [key, value] : pairs) {
        if (key == name) found = &value;
    }
    return found;
}

void bind_params(const std::vector<Route::Param>& params, std::string_view where,
                 const std::vector<std::pair<std::string, std::string>>& pairs, Json& out,
                 std::vector<std::string>* sent, std::vector<Json>& errors) {
    for (const Route::Param& param : params) {
        const std::string* given = last_value(pairs, param.name);
        if (given == nullptr) {
            if (param.default_value) {
                out[param.name] = *param.default_value;
            } else {
                errors.push_back(validation_error("missing", loc_of(where, param.name),
                                                  "Field required", nullptr));
            }
            continue;
        }
        refuse_nul(*given, param.name);
        if (sent != nullptr) sent->push_back(param.name);
        if (auto converted = convert_text(param.type, *given, loc_of(where, param.name), errors)) {
            out[param.name] = std::move(*converted);
        }
    }
}

// application/json, application/<anything>+json, or no content type at all.
bool is_json_content(const httplib::Request& raw) {
    if (!raw.has_header("Content-Type")) return true;
    const std::string header = raw.get_header_value("Content-Type");
    const std::string media = util::ascii_lower(
        util::strip_unicode_space(std::string_view(header).substr(0, header.find(';'))));
    return media == "application/json" ||
           (media.starts_with("application/") && media.ends_with("+json"));
}

void bind_json_body(const Route& route, const httplib::Request& raw, RequestValues& values,
                    std::vector<Json>& errors) {
    const Json body_loc = Json::array({"body"});
    if (raw.body.empty()) {
        errors.push_back(validation_error("missing", body_loc, "Field required", nullptr));
        return;
    }
    // A body of another content type (a form, text/plain: what a page
    // elsewhere can send without asking) is not read as JSON: it stays the
    // text it is, which no body model accepts.
    // Outside JSON: the byte size is bounded by the route's limit before it is
    // read; the nesting depth is bounded by the parser.
    Json parsed = is_json_content(raw) ? util::json_loads(raw.body) : Json(raw.body);
    if (parsed.is_discarded()) {
        Json entry =
            validation_error("json_invalid", body_loc, "JSON decode error", Json::object());
        entry["ctx"] = Json{{"error", "Expecting value"}};
        errors.push_back(std::move(entry));
        return;
    }
    const std::size_t errors_before = errors.size();
    check_body_values(parsed, body_loc, errors);
    if (errors.size() != errors_before) return;
    if (route.body_kind() == Route::BodyKind::model) {
        auto checked = validate_model(route.body_model(), parsed, body_loc, errors);
        if (!checked) return;
        *values.body = std::move(checked->value);
        values.body_sent = std::move(checked->sent);
        return;
    }
    if (auto converted = convert_json(route.body_type(), parsed, body_loc, errors)) {
        *values.body = std::move(*converted);
    }
}

std::vector<std::pair<std::string, std::string>> form_pairs(const httplib::Request& raw) {
    if (raw.is_multipart_form_data()) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& [name, part] : raw.files) {
            if (part.filename.empty()) pairs.emplace_back(name, part.content);
        }
        return pairs;
    }
    if (raw.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
        return parse_query(raw.body);
    }
    return {};
}

void bind_form(const Route& route, httplib::Request& raw, RequestValues& values,
               std::vector<Json>& errors) {
    bind_params(route.form_params(), "body", form_pairs(raw), *values.form, nullptr, errors);
    for (const std::string& name : route.form_files()) {
        auto found = raw.files.find(name);
        if (found == raw.files.end()) {
            errors.push_back(
                validation_error("missing", loc_of("body", name), "Field required", nullptr));
            continue;
        }
        if (found->second.filename.empty()) {
            errors.push_back(validation_error("value_error", loc_of("body", name),
                                              "Value error, Expected UploadFile, received: str",
                                              found->second.content));
            continue;
        }
        refuse_nul(found->second.filename, name);
        // Uploads can be large: the bytes move, they are not copied.
        values.files[name] = UploadedFile{found->second.filename, found->second.content_type,
                                          std::move(found->second.content)};
    }
}

}  // namespace

std::optional<RequestValues> bind_values(
    const Route& route, httplib::Request& raw,
    const std::vector<std::pair<std::string, std::string>>& path_params,
    std::vector<Json>& errors) {
    const std::size_t errors_before = errors.size();
    RequestValues values;
    bind_path(route, path_params, values, errors);
    bind_params(route.query_params(), "query", parse_query(query_of_target(raw.target)),
                *values.query, &values.query_sent, errors);
    if (route.body_kind() != Route::BodyKind::none) bind_json_body(route, raw, values, errors);
    if (!route.form_params().empty() || !route.form_files().empty()) {
        bind_form(route, raw, values, errors);
    }
    if (errors.size() != errors_before) return std::nullopt;
    return values;
}

}  // namespace http
