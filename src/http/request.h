// One request as a route handler sees it: its path, query, form and body
// values already checked against the route's declarations and converted to
// their types, its headers and client address, and the tasks to run after
// the answer has been sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
struct Request;
}

namespace http {

using Json = nlohmann::ordered_json;

// One file part of a multipart form.
struct UploadedFile {
    std::string filename;      // as the client named it
    std::string content_type;  // as the client declared it
    std::string content;       // the bytes
};

// The values a route declared, converted; made by the router before the
// handler runs.
struct RequestValues {
    std::unique_ptr<Json> path;   // object: name -> value
    std::unique_ptr<Json> query;  // object: name -> value (defaults filled in)
    std::unique_ptr<Json> form;   // object: name -> text value of form fields
    std::unique_ptr<Json> body;   // the checked body (a model object or any JSON), or null
    std::vector<std::string> query_sent;
    std::vector<std::string> body_sent;
    std::map<std::string, UploadedFile> files;
    RequestValues();
    ~RequestValues();
    RequestValues(RequestValues&&) noexcept;
    RequestValues& operator=(RequestValues&&) noexcept;
};

class Request {
  public:
    Request(const httplib::Request& raw, RequestValues values);

    // "GET", "POST", ...; a HEAD request reaches GET routes with "HEAD".
    const std::string& method() const;
    bool is_head() const;
    // The percent-decoded path, without the query.
    const std::string& path() const;
    // The first value of a header (case-insensitive name), "" when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
    // The peer's address text as the socket reports it ("127.0.0.1", "::1",
    // "::ffff:192.168.1.20") and port.
    const std::string& client_host() const;
    int client_port() const;
    // The address and port of this server that the connection was made to.
    const std::string& local_host() const;
    int local_port() const;
    // The undecoded body bytes.
    const std::string& raw_body() const;

    // Path parameters (declared with Route::path_param; undeclared ones are text).
    const Json& path_value(const std::string& name) const;
    std::int64_t path_int(const std::string& name) const;
    const std::string& path_text(const std::string& name) const;

    // Query parameters as declared (absent ones hold their default, possibly null).
    const Json& query_value(const std::string& name) const;
    const std::string& query_text(const std::string& name) const;
    std::int64_t query_int(const std::string& name) const;
    double query_number(const std::string& name) const;
    bool query_bool(const std::string& name) const;
    // True when the client sent the parameter.
    bool query_sent(const std::string& name) const;

    // The checked JSON body: for a model every declared member in order
    // (defaults filled in); for any_json/any_object the value as sent.
    const Json& body() const;
    // True when the client sent this body member (false for a left-out one,
    // true for one sent as null).
    bool body_sent(const std::string& member) const;
    // Members of a model body, as the model declared and checked them: a
    // text member, a nullable text member (nothing for null), an integer and
    // a list of integers.
    const std::string& body_text(const std::string& member) const;
    std::optional<std::string> body_optional_text(const std::string& member) const;
    std::int64_t body_int(const std::string& member) const;
    std::vector<std::int64_t> body_ints(const std::string& member) const;

    // Multipart (or url-encoded) form values declared with Route::form_text
    // and Route::form_file.
    const std::string& form_text(const std::string& name) const;
    const UploadedFile& form_file(const std::string& name) const;

    // Runs after the answer has been sent, on the same worker thread, in the
    // order added (the answer is not delayed by it).
    void add_background_task(std::function<void()> task);
    std::vector<std::function<void()>> take_background_tasks();

    const httplib::Request& raw() const { return raw_; }

  private:
    const httplib::Request& raw_;
    RequestValues values_;
    std::vector<std::function<void()>> background_tasks_;
};

// The body length a raw request declares in Content-Length; nothing when it
// declares none or the header holds no number.
std::optional<std::size_t> declared_length(const httplib::Request& raw);

}  // namespace http
