/*
 * Turns a TestRequest into the httplib request a server would have received, hands it to
 * Application::respond and copies the answer into a TestResponse. Bodies are gathered on the
 * calling thread, whether they are held in memory, read from a file or written by a stream
 * producer. Background tasks from all requests of a client pile up in one list until
 * run_background_tasks is called, so a test can look at the state before and after they ran.
 */
#include "http/test_client.h"

#include <httplib.h>
#include <strings.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "http/file_answer.h"
#include "http/url.h"

namespace http {

namespace {

// Plays the client's side of a stream. Once open_ is false it stays false, and both write and wait
// then tell the producer to stop by returning false.
class CollectingWriter : public StreamWriter {
  public:
    // on_wait is kept by reference, so the function must outlive the writer.
    CollectingWriter(int waits, std::size_t limit, const std::function<void(int)>& on_wait)
        : waits_left_(waits), limit_(limit), on_wait_(on_wait) {}

    bool write(std::string_view bytes) override {
        if (!open_) return false;
        body_.append(bytes);
        // The write that reaches the limit is kept whole and still succeeds; the next one fails.
        // With a limit of 10, two writes of 6 bytes leave 12 in the body.
        if (body_.size() >= limit_) open_ = false;
        return true;
    }
    // No time passes here: the duration is ignored and a wait just uses up the budget. With 2
    // waits, the hook sees 1 and 2, and the third call closes the stream; with 0, the first call
    // does.
    bool wait(std::chrono::milliseconds) override {
        if (!open_) return false;
        if (waits_left_ <= 0) {
            open_ = false;
            return false;
        }
        --waits_left_;
        ++waits_done_;
        if (on_wait_) on_wait_(waits_done_);
        return true;
    }
    bool open() override { return open_; }
    std::string take() { return std::move(body_); }

  private:
    int waits_left_;
    int waits_done_ = 0;
    std::size_t limit_;
    const std::function<void(int)>& on_wait_;
    bool open_ = true;
    std::string body_;
};

// Reads the stretch of the file that the answer covers, file_length bytes from file_offset. pread
// takes its own offset, so the descriptor's position is neither used nor moved.
std::string read_file_part(const Response& answer) {
    const Response::OpenFile& file = *answer.open_file();
    std::string out(answer.file_length(), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(file.fd.get(), out.data() + done, out.size() - done,
                                  static_cast<off_t>(answer.file_offset() + done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // A file that ends early gives a shorter result, not one padded with zero bytes.
    out.resize(done);
    return out;
}

httplib::Request raw_request(const TestRequest& request) {
    httplib::Request raw;
    raw.method = request.method;
    raw.target = request.target;
    raw.version = "HTTP/1.1";
    const std::size_t question = request.target.find('?');
    // The path is decoded without the query, while target keeps both as sent: "/a%20b?x=1" gives
    // the path "/a b". A "+" stays a plus, since it stands for a blank only in queries and forms.
    raw.path = percent_decode(request.target.substr(0, question), false);
    raw.remote_addr = request.client_host;
    raw.remote_port = 50000;
    raw.local_addr = "127.0.0.1";
    raw.local_port = request.local_port;
    bool has_host = false;
    for (const auto& [name, value] : request.headers) {
        raw.headers.emplace(name, value);
        has_host = has_host || ::strcasecmp(name.c_str(), "Host") == 0;
    }
    if (!has_host) raw.headers.emplace("Host", "127.0.0.1:" + std::to_string(request.local_port));
    raw.body = request.body;
    // Parts go straight into the parsed file map; no multipart text is built, so raw.body holds
    // nothing of them and the boundary is a mere placeholder.
    if (!request.multipart.empty()) {
        raw.headers.emplace("Content-Type", "multipart/form-data; boundary=test-boundary");
        for (const TestFilePart& part : request.multipart) {
            raw.files.emplace(part.name,
                              httplib::MultipartFormData{part.name, part.content, part.filename,
                                                         part.content_type});
        }
    }
    if (!raw.body.empty()) raw.headers.emplace("Content-Length", std::to_string(raw.body.size()));
    return raw;
}

}  // namespace

// A producer is run to its end before this returns, so it has to heed a false from write or wait;
// one that loops regardless would hang the test.
std::string collect_body(const Response& answer, int stream_waits, std::size_t stream_limit,
                         const std::function<void(int)>& on_wait) {
    switch (answer.kind()) {
        case Response::Kind::bytes:
            return answer.body();
        case Response::Kind::file:
            return read_file_part(answer);
        case Response::Kind::stream: {
            CollectingWriter writer(stream_waits, stream_limit, on_wait);
            answer.producer()(writer);
            return writer.take();
        }
    }
    return {};
}

TestRequest::TestRequest(std::string method_, std::string target_)
    : method(std::move(method_)), target(std::move(target_)) {}

// Appends and never replaces: calling json twice leaves the second body but two Content-Type
// headers.
TestRequest& TestRequest::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}
TestRequest& TestRequest::json(std::string json_text) {
    return raw_body(std::move(json_text), "application/json");
}
TestRequest& TestRequest::raw_body(std::string bytes, std::string content_type) {
    body = std::move(bytes);
    return header("Content-Type", std::move(content_type));
}
TestRequest& TestRequest::file(std::string name, std::string filename, std::string content,
                               std::string content_type) {
    multipart.push_back(
        {std::move(name), std::move(filename), std::move(content), std::move(content_type)});
    return *this;
}
TestRequest& TestRequest::field(std::string name, std::string value) {
    // The empty filename is what marks a part as a plain field.
    multipart.push_back({std::move(name), "", std::move(value), "text/plain"});
    return *this;
}
TestRequest& TestRequest::from(std::string address) {
    client_host = std::move(address);
    return *this;
}
TestRequest& TestRequest::port(int local) {
    local_port = local;
    return *this;
}
TestRequest& TestRequest::stream_waits(int count) {
    waits = count;
    return *this;
}
TestRequest& TestRequest::stream_limit(std::size_t bytes) {
    limit = bytes;
    return *this;
}
TestRequest& TestRequest::on_wait(std::function<void(int)> hook) {
    wait_hook = std::move(hook);
    return *this;
}

std::string TestResponse::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        // Names that differ only in case are separate keys of the map, so the first match follows
        // the map's order, not the order in which they were set.
        if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return {};
}

nlohmann::ordered_json TestResponse::json() const { return nlohmann::ordered_json::parse(body); }

// app_ is taken from own_, which works because own_ is declared first and so initialized first.
// Copies of the client share this application, which keeps their app_ valid.
TestClient::TestClient(const Router& router)
    : own_(std::make_shared<Application>("test", "0")), app_(own_.get()) {
    own_->include(router);
}

TestClient::TestClient(const Application& app) : app_(&app) {}

TestResponse TestClient::request(const TestRequest& request) const {
    httplib::Request raw = raw_request(request);
    // Tasks the answer leaves are added to tasks_, which is mutable because requests are const.
    const Response answer = app_->respond(raw, tasks_);
    TestResponse out;
    out.status = answer.status();
    if (!answer.media_type().empty()) out.headers.emplace("Content-Type", answer.media_type());
    for (const auto& [name, value] : answer.headers()) out.headers.emplace(name, value);
    // A HEAD answer may still carry a body or producer; it is left untouched, so a stream is never
    // started for HEAD.
    if (answer.has_body() && request.method != "HEAD") {
        out.body = collect_body(answer, request.waits, request.limit, request.wait_hook);
    }
    return out;
}

TestResponse TestClient::get(const std::string& target) const {
    return request(TestRequest("GET", target));
}

TestResponse TestClient::head(const std::string& target) const {
    return request(TestRequest("HEAD", target));
}

TestResponse TestClient::del(const std::string& target) const {
    return request(TestRequest("DELETE", target));
}

TestResponse TestClient::with_body(const std::string& method, const std::string& target,
                                   const std::string& json_text) const {
    return request(TestRequest(method, target).json(json_text));
}

TestResponse TestClient::post(const std::string& target, const std::string& json_text) const {
    return with_body("POST", target, json_text);
}
TestResponse TestClient::put(const std::string& target, const std::string& json_text) const {
    return with_body("PUT", target, json_text);
}
TestResponse TestClient::patch(const std::string& target, const std::string& json_text) const {
    return with_body("PATCH", target, json_text);
}

void TestClient::run_background_tasks() const {
    // The list is taken out first, so a task may itself make requests with this client without
    // changing the list being walked. Tasks left by those requests wait for the next call. The
    // clear gives the moved-from list a definite empty state.
    BackgroundTasks tasks = std::move(tasks_);
    tasks_.clear();
    for (auto& task : tasks) task();
}

}  // namespace http
