/*
 * Gives routes typed access to one request. Method, path, headers, addresses and the raw body come
 * from the httplib request; parameters and body members come from the JSON objects in
 * RequestValues. The typed getters don't convert: they expect a value already of the right JSON
 * type and throw otherwise. Tasks added during handling collect here until they are taken.
 */
#include "http/request.h"

#include <httplib.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace http {

namespace {

// A null pointer, a non-object and an unknown name all end in the same exception, whose text uses
// what, as in "undeclared query parameter: limit". The result refers into the object, so it is
// valid only as long as that object.
const Json& member(const Json* object, const std::string& name, const char* what) {
    if (object != nullptr && object->is_object()) {
        const auto found = object->find(name);
        if (found != object->end()) return *found;
    }
    throw std::out_of_range(std::string("undeclared ") + what + " parameter: " + name);
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Path, query and form start as empty objects, so lookups simply find no name; the body starts as
// JSON null.
RequestValues::RequestValues()
    : path(std::make_unique<Json>(Json::object())),
      query(std::make_unique<Json>(Json::object())),
      form(std::make_unique<Json>(Json::object())),
      body(std::make_unique<Json>()) {}
// Defaulted here, where Json is a complete type, as deleting the held values requires.
RequestValues::~RequestValues() = default;
RequestValues::RequestValues(RequestValues&&) noexcept = default;
RequestValues& RequestValues::operator=(RequestValues&&) noexcept = default;

Request::Request(const httplib::Request& raw, RequestValues values)
    : raw_(raw), values_(std::move(values)) {}

const std::string& Request::method() const { return raw_.method; }
bool Request::is_head() const { return raw_.method == "HEAD"; }
const std::string& Request::path() const { return raw_.path; }
std::string Request::header(const std::string& name) const { return raw_.get_header_value(name); }
bool Request::has_header(const std::string& name) const { return raw_.has_header(name); }
const std::string& Request::client_host() const { return raw_.remote_addr; }
int Request::client_port() const { return raw_.remote_port; }
const std::string& Request::local_host() const { return raw_.local_addr; }
int Request::local_port() const { return raw_.local_port; }
const std::string& Request::raw_body() const { return raw_.body; }

const Json& Request::path_value(const std::string& name) const {
    return member(values_.path.get(), name, "path");
}
std::int64_t Request::path_int(const std::string& name) const {
    return path_value(name).get<std::int64_t>();
}
// get_ref throws a JSON type error if the value isn't a string, null included; a parameter that
// may be null should be read through path_value.
const std::string& Request::path_text(const std::string& name) const {
    return path_value(name).get_ref<const std::string&>();
}

const Json& Request::query_value(const std::string& name) const {
    return member(values_.query.get(), name, "query");
}
const std::string& Request::query_text(const std::string& name) const {
    return query_value(name).get_ref<const std::string&>();
}
std::int64_t Request::query_int(const std::string& name) const {
    return query_value(name).get<std::int64_t>();
}
double Request::query_number(const std::string& name) const {
    return query_value(name).get<double>();
}
bool Request::query_bool(const std::string& name) const { return query_value(name).get<bool>(); }
bool Request::query_sent(const std::string& name) const {
    return contains(values_.query_sent, name);
}

const Json& Request::body() const { return *values_.body; }
// validate_model fills in defaults, so the body object can't show whether a member was sent; that
// needs this separate list of names.
bool Request::body_sent(const std::string& name) const { return contains(values_.body_sent, name); }

// at() throws nlohmann's own exceptions, which don't derive from std::out_of_range as the one from
// member does: one kind for an unknown member, another when the body isn't an object.
const std::string& Request::body_text(const std::string& member) const {
    return body().at(member).get_ref<const std::string&>();
}

// Nothing stands for a member that is null; a member absent from the body still throws.
std::optional<std::string> Request::body_optional_text(const std::string& member) const {
    const Json& value = body().at(member);
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}

std::int64_t Request::body_int(const std::string& member) const {
    return body().at(member).get<std::int64_t>();
}

// One element that isn't a number makes the whole call throw.
std::vector<std::int64_t> Request::body_ints(const std::string& member) const {
    return body().at(member).get<std::vector<std::int64_t>>();
}

const std::string& Request::form_text(const std::string& name) const {
    return member(values_.form.get(), name, "form").get_ref<const std::string&>();
}
const UploadedFile& Request::form_file(const std::string& name) const {
    const auto found = values_.files.find(name);
    if (found == values_.files.end()) {
        throw std::out_of_range("undeclared form file: " + name);
    }
    return found->second;
}

void Request::add_background_task(std::function<void()> task) {
    background_tasks_.push_back(std::move(task));
}
// Moves the list out and leaves it empty, so a second call returns no tasks unless more were
// added.
std::vector<std::function<void()>> Request::take_background_tasks() {
    return std::move(background_tasks_);
}

// An absent header and one that stoull rejects both give nothing, so callers can't tell the two
// apart.
std::optional<std::size_t> declared_length(const httplib::Request& raw) {
    if (!raw.has_header("Content-Length")) return std::nullopt;
    try {
        return static_cast<std::size_t>(std::stoull(raw.get_header_value("Content-Length")));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace http
