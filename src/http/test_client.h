// Requests made in memory and answered by an application or a single router
// without a socket: what route tests use. Streamed answers are collected;
// each wait of the producer counts against the request's wait budget, after
// which the client "leaves".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "http/application.h"
#include "http/router.h"

namespace http {

struct TestFilePart {
    std::string name;
    std::string filename;  // empty for a plain form field
    std::string content;
    std::string content_type = "application/octet-stream";
};

struct TestRequest {
    explicit TestRequest(std::string method = "GET", std::string target = "/");

    TestRequest& header(std::string name, std::string value);
    // A JSON body given as its text (broken JSON can be sent too).
    TestRequest& json(std::string json_text);
    TestRequest& raw_body(std::string bytes, std::string content_type);
    // A file part / a plain field of a multipart form.
    TestRequest& file(std::string name, std::string filename, std::string content,
                      std::string content_type = "application/octet-stream");
    TestRequest& field(std::string name, std::string value);
    // The peer address and the local port the request comes in on.
    TestRequest& from(std::string client_host);
    TestRequest& port(int local_port);
    // How many waits a streamed answer's producer gets before the client
    // leaves, and the most bytes collected before it leaves.
    TestRequest& stream_waits(int waits);
    TestRequest& stream_limit(std::size_t bytes);
    // Called at each wait of a streamed answer (to change state between polls).
    TestRequest& on_wait(std::function<void(int wait_number)> hook);

    std::string method;
    std::string target;  // path and query, percent-encoded as on the wire
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<TestFilePart> multipart;  // sent as multipart/form-data when not empty
    std::string client_host = "127.0.0.1";
    int local_port = 8776;
    int waits = 0;
    std::size_t limit = 1u << 20;
    std::function<void(int)> wait_hook;
};

struct TestResponse {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names as set
    std::string body;                                 // empty for HEAD
    // The first value of a header, case-insensitive name; "" when absent.
    std::string header(const std::string& name) const;
    // The body parsed as JSON (throws when it is not JSON).
    nlohmann::ordered_json json() const;
};

class TestClient {
  public:
    // Routes alone: no middleware, no access check.
    explicit TestClient(const Router& router);
    // The whole application (it must outlive the client).
    explicit TestClient(const Application& app);

    TestResponse request(const TestRequest& request) const;
    TestResponse get(const std::string& target) const;
    TestResponse head(const std::string& target) const;
    TestResponse del(const std::string& target) const;
    // A JSON body given as its text (so that broken JSON can be sent too).
    TestResponse post(const std::string& target, const std::string& json_text) const;
    TestResponse put(const std::string& target, const std::string& json_text) const;
    TestResponse patch(const std::string& target, const std::string& json_text) const;

    // Background tasks that answered requests left; run_background_tasks runs them.
    std::size_t pending_background_tasks() const { return tasks_.size(); }
    void run_background_tasks() const;

  private:
    TestResponse with_body(const std::string& method, const std::string& target,
                           const std::string& json_text) const;
    std::shared_ptr<Application> own_;
    const Application* app_;
    mutable BackgroundTasks tasks_;
};

// Collects the body of an answer as a client would receive it (a streamed
// body through a collecting writer), without the headers.
std::string collect_body(const Response& answer, int stream_waits = 0,
                         std::size_t stream_limit = 1u << 20,
                         const std::function<void(int)>& on_wait = {});

}  // namespace http
