#include "http/http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/tee.h"
#include "http/access.h"
#include "http/answer_encoding.h"
#include "http/connection_hub.h"
#include "http/connection_stream.h"
#include "http/error_envelope.h"
#include "http/file_answer.h"
#include "http/request.h"
#include "http/worker_pool.h"

namespace http {

namespace {

constexpr std::size_t kBlockBytes = 64 * 1024;
// File answers above this size may take long on a slow client: their worker
// gets a stand-in meanwhile.
constexpr std::uint64_t kLongFileBytes = 1u << 20;
// How soon a wait notices a client that has gone: the sink's writable check
// also peeks whether the client closed (two system calls a check). Four
// times a second keeps a stream's end within half a second of its client's.
constexpr auto kClientCheckInterval = std::chrono::milliseconds(250);
// A refused body up to this size is read and dropped before the answer, so
// that the client, still sending, does not lose the answer to a reset.
constexpr std::size_t kAnsweredBodyDrainBytes = 16u << 20;

// The library parses requests and writes answers; connections are ours (see
// http/connection_hub.h): it gets each request's stream from a worker.
class WideServer : public httplib::Server {
  public:
    // The listening socket, bound by us; the library only looks at it to
    // know whether it still serves.
    void adopt_listener(int fd) { svr_sock_ = fd; }
    // Long answers being written see the server as shutting down.
    void stop_listening() { svr_sock_ = INVALID_SOCKET; }
    bool serve(httplib::Stream& stream, bool close_connection, bool& connection_closed,
               const std::function<void(httplib::Request&)>& setup) {
        return process_request(stream, close_connection, connection_closed, setup);
    }
};

// The listening socket on host:port (port 0: any free one), or none. Ours,
// not the library's: its sockets carry SO_REUSEPORT, with which a second
// server (another installation, a second start) binds the same port beside
// the first and the kernel shares the connections between them. SO_REUSEADDR
// alone still lets a restarted server bind while old connections linger.
// `failure` gets the reason when there is none.
platform::UniqueFd listen_on(const std::string& host, int port, std::string& failure) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int status =
            ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
        status != 0) {
        failure = ::gai_strerror(status);
        return {};
    }
    platform::UniqueFd listener;
    for (const addrinfo* address = found; address && !listener; address = address->ai_next) {
        platform::UniqueFd fd(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC,
                                       address->ai_protocol));
        if (!fd) {
            failure = std::strerror(errno);
            continue;
        }
        int yes = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd.get(), address->ai_addr, address->ai_addrlen) == 0 &&
            ::listen(fd.get(), SOMAXCONN) == 0)
            listener = std::move(fd);
        else
            failure = std::strerror(errno);
    }
    ::freeaddrinfo(found);
    return listener;
}

int bound_port(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// How long a worker keeps a connection after an answer, waiting for its
// next request, while no other request needs a worker: a busy client's
// requests then skip the connection stage.
constexpr auto kLinger = std::chrono::seconds(1);

// Set by the logger hook when the answer on this worker closes its
// connection (or the library refused a request it could not parse).
thread_local bool t_answer_closes = false;

// The size of the body this worker's answer was made with, before any
// compression: what building it took from the allocator.
thread_local std::size_t t_answer_bytes = 0;

bool closes_connection(const httplib::Response& res) {
    return res.get_header_value("Connection") == "close" || res.status == 400 ||
           res.status == 413 || res.status == 414 || res.status == 416;
}

// The writer of a streamed answer on the connection's socket.
class SinkWriter : public StreamWriter {
  public:
    SinkWriter(httplib::DataSink& sink, HttpServer& server) : sink_(sink), server_(server) {}

    bool write(std::string_view bytes) override {
        if (!open()) return false;
        return sink_.write(bytes.data(), bytes.size());
    }
    bool wait(std::chrono::milliseconds duration) override {
        const auto deadline = std::chrono::steady_clock::now() + duration;
        while (true) {
            if (!open()) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return true;
            if (!server_.wait_unless_stopping(std::min(left, kClientCheckInterval))) return false;
        }
    }
    bool open() override { return !server_.stopping() && sink_.is_writable(); }

  private:
    httplib::DataSink& sink_;
    HttpServer& server_;
};

bool is_chunked(const httplib::Request& req) {
    return req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
}

bool has_body(const httplib::Request& req) {
    return is_chunked(req) || declared_length(req).value_or(0) > 0;
}

// A refused request whose body is small enough to read and drop.
bool drain_before_answer(const httplib::Request& req) {
    return !is_chunked(req) && declared_length(req).value_or(0) <= kAnsweredBodyDrainBytes;
}

bool send_file_range(const Response::OpenFile& file, std::size_t offset, std::size_t length,
                     httplib::DataSink& sink) {
    std::string block;
    const std::size_t end = offset + length;
    while (offset < end) {
        block.resize(std::min(kBlockBytes, end - offset));
        const ssize_t n =
            ::pread(file.fd.get(), block.data(), block.size(), static_cast<off_t>(offset));
        // A file that shrank while it is sent cannot fill its announced length.
        if (n <= 0) return false;
        if (!sink.write(block.data(), static_cast<std::size_t>(n))) return false;
        offset += static_cast<std::size_t>(n);
    }
    return true;
}

void run_tasks(BackgroundTasks& tasks) {
    for (auto& task : tasks) {
        try {
            task();
        } catch (const std::exception& e) {
            core::tee::write_stderr_line(std::string("WARNING: background task failed: ") +
                                         e.what());
        } catch (...) {
            core::tee::write_stderr_line("WARNING: background task failed");
        }
    }
}

httplib::ContentProviderResourceReleaser releaser_for(BackgroundTasks tasks) {
    if (tasks.empty()) return nullptr;
    auto shared = std::make_shared<BackgroundTasks>(std::move(tasks));
    return [shared](bool) { run_tasks(*shared); };
}

void deliver_bytes(Response& answer, httplib::Response& res, BackgroundTasks tasks) {
    t_answer_bytes = answer.body().size();
    if (!answer.has_body()) {
        // An empty provider, so that the tasks still run after the status line went out.
        if (!tasks.empty()) {
            res.set_content_provider(
                0, "", [](std::size_t, std::size_t, httplib::DataSink&) { return true; },
                releaser_for(std::move(tasks)));
        }
        return;
    }
    if (tasks.empty()) {
        res.set_content(std::move(answer.body()), answer.media_type());
        return;
    }
    auto body = std::make_shared<std::string>(std::move(answer.body()));
    res.set_content_provider(
        body->size(), answer.media_type(),
        [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(body->data() + offset, length);
        },
        releaser_for(std::move(tasks)));
}

void deliver_file(Response& answer, httplib::Response& res, BackgroundTasks tasks) {
    std::shared_ptr<Response::OpenFile> file = answer.open_file();
    const std::uint64_t start = answer.file_offset();
    res.set_content_provider(
        answer.file_length(), answer.media_type(),
        [file, start](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::optional<WorkerPool::LongTask> long_task;
            if (length > kLongFileBytes) long_task.emplace();
            return send_file_range(*file, start + offset, length, sink);
        },
        releaser_for(std::move(tasks)));
}

void deliver_stream(Response& answer, httplib::Response& res, BackgroundTasks tasks,
                    HttpServer& server) {
    StreamProducer producer = answer.producer();
    if (answer.stream_length()) {
        auto produced = std::make_shared<bool>(false);
        res.set_content_provider(
            *answer.stream_length(), answer.media_type(),
            [producer, produced, &server](std::size_t, std::size_t, httplib::DataSink& sink) {
                // Called again only when the producer wrote less than announced.
                if (*produced) return false;
                *produced = true;
                WorkerPool::LongTask long_task;
                SinkWriter writer(sink, server);
                producer(writer);
                return true;
            },
            releaser_for(std::move(tasks)));
        return;
    }
    res.set_chunked_content_provider(
        answer.media_type(),
        [producer, &server](std::size_t, httplib::DataSink& sink) {
            WorkerPool::LongTask long_task;
            SinkWriter writer(sink, server);
            producer(writer);
            sink.done();
            return true;
        },
        releaser_for(std::move(tasks)));
}

// The library compresses by the request's Accept-Encoding, and at Brotli's
// slowest setting where it may: the header is replaced by the one encoding
// this client gets, or removed.
void settle_accept_encoding(httplib::Request& req) {
    const AnswerEncoding encoding =
        answer_encoding(req.get_header_value("Accept-Encoding"), req.remote_addr);
    req.headers.erase("Accept-Encoding");
    if (encoding == AnswerEncoding::gzip) req.headers.emplace("Accept-Encoding", "gzip");
}

// Answers the library may compress: bodies in memory and streams of unknown
// length, of a compressible type.
bool may_be_compressed(const Response& answer) {
    if (!compressible_type(answer.media_type())) return false;
    if (answer.kind() == Response::Kind::bytes) return answer.has_body();
    return answer.kind() == Response::Kind::stream && !answer.stream_length();
}

void deliver(Response answer, httplib::Response& res, BackgroundTasks tasks, HttpServer& server) {
    res.status = answer.status();
    for (const auto& [name, value] : answer.headers()) res.set_header(name, value);
    // Other clients get it compressed (and caches must tell the two apart).
    if (may_be_compressed(answer)) res.set_header("Vary", "Accept-Encoding");
    switch (answer.kind()) {
        case Response::Kind::bytes:
            deliver_bytes(answer, res, std::move(tasks));
            return;
        case Response::Kind::file:
            deliver_file(answer, res, std::move(tasks));
            return;
        case Response::Kind::stream:
            deliver_stream(answer, res, std::move(tasks), server);
            return;
    }
}

void log_access(const httplib::Request& req, const httplib::Response& res) {
    core::tee::write_stderr_line(
        "INFO:     " + req.remote_addr + ":" + std::to_string(req.remote_port) + " - \"" +
        req.method + " " + loggable_target(req.target) + " " + req.version + "\" " +
        std::to_string(res.status) + " " + std::string(reason_phrase(res.status)));
}

}  // namespace

HttpServer::HttpServer(const Application& app, ServerOptions options)
    : app_(app), options_(std::move(options)), server_(std::make_unique<WideServer>()) {
    install_handlers();
}

HttpServer::~HttpServer() = default;

void HttpServer::install_handlers() {
    httplib::Server& svr = *server_;
    svr.set_payload_max_length(app_.largest_body_limit());
    svr.set_keep_alive_max_count(1000);
    svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // The request object is the server's own, not shared: the const
        // only reflects that the body has not been read yet.
        auto& raw = const_cast<httplib::Request&>(req);
        settle_accept_encoding(raw);
        // Byte ranges are the application's (206, 416): the library would cut
        // any answer, JSON too, and leave its status 200.
        raw.ranges.clear();
        if (auto settled = app_.screen(raw)) {
            if (has_body(raw) && drain_before_answer(raw)) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            // A body that will not be read must not be taken for the next request.
            if (has_body(raw)) settled->set_header("Connection", "close");
            deliver(std::move(*settled), res, {}, *this);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (has_body(raw)) return httplib::Server::HandlerResponse::Unhandled;
        BackgroundTasks tasks;
        Response answer = app_.run(raw, tasks);  // fills tasks: before they move on
        deliver(std::move(answer), res, std::move(tasks), *this);
        return httplib::Server::HandlerResponse::Handled;
    });
    // A client that waits for "100 Continue" sends no body that is refused anyway.
    svr.set_expect_100_continue_handler(
        [this](const httplib::Request& req, httplib::Response& res) {
            settle_accept_encoding(const_cast<httplib::Request&>(req));
            auto settled = app_.screen(req);
            if (!settled) return 100;
            settled->set_header("Connection", "close");
            deliver(std::move(*settled), res, {}, *this);
            return res.status;
        });
    auto with_body = [this](const httplib::Request& req, httplib::Response& res) {
        BackgroundTasks tasks;
        Response answer = app_.respond(const_cast<httplib::Request&>(req), tasks);
        deliver(std::move(answer), res, std::move(tasks), *this);
    };
    svr.Post(".*", with_body);
    svr.Put(".*", with_body);
    svr.Patch(".*", with_body);
    svr.Delete(".*", with_body);
    svr.Get(".*", with_body);
    svr.Options(".*", with_body);
    svr.set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr failure) {
            Response answer = internal_error(req.method, req.path, failure);
            res.status = 500;
            res.set_content(answer.body(), answer.media_type());
        });
    svr.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        if (closes_connection(res)) t_answer_closes = true;
        if (options_.access_log) log_access(req, res);
    });
}

bool HttpServer::bind(std::string& error) {
    // A listen backlog of SOMAXCONN: a burst of new connections (a browser, a
    // load test) would otherwise lose SYNs and wait a second for the retry.
    std::string failure;
    platform::UniqueFd listener = listen_on(options_.host, options_.port, failure);
    port_ = listener ? bound_port(listener.get()) : -1;
    if (port_ <= 0) {
        error = "could not bind " + options_.host + ":" + std::to_string(options_.port);
        if (!failure.empty()) error += ": " + failure;
        return false;
    }
    static_cast<WideServer&>(*server_).adopt_listener(listener.get());
    listener_ = std::move(listener);
    return true;
}

bool HttpServer::run() {
    if (!listener_) return false;
    WorkerPool pool(options_.workers);
    pressure_fd_ = pool.pressure_fd();
    ConnectionHub hub(
        listener_.get(), options_.connections,
        [this](const httplib::Request& head) { return app_.refusal(head); },
        [this, &pool](std::shared_ptr<Connection> connection) {
            pool.enqueue([this, connection] { serve(connection); });
        });
    {
        std::lock_guard lock(stop_mutex_);
        if (stopping_) return true;
        hub_ = &hub;
    }
    hub.run();
    // Answers still being written end at their next write or wait.
    pool.shutdown();
    {
        std::lock_guard lock(stop_mutex_);
        hub_ = nullptr;
    }
    listener_.reset();
    return true;
}

void HttpServer::serve(const std::shared_ptr<Connection>& connection) {
    while (!stopping() && answer_one(*connection)) {
        switch (wait_for_next_head(*connection)) {
            case NextHead::ready:
                continue;
            case NextHead::give_back:
                hub_.load()->give_back(connection);
                return;
            case NextHead::closed:
                return;
        }
    }
}

bool HttpServer::answer_one(Connection& connection) {
    ConnectionStream stream(connection, options_.body);
    const std::string long_target = std::move(connection.long_target);
    connection.long_target.clear();
    bool closed = false;
    t_answer_closes = false;
    t_answer_bytes = 0;
    const bool ok = static_cast<WideServer&>(*server_).serve(stream, false, closed,
                                                             [&long_target](httplib::Request& req) {
                                                                 if (!long_target.empty())
                                                                     req.target = long_target;
                                                             });
    // The request and its answer are freed now.
    memory_return_.answer_sent(t_answer_bytes);
    if (!ok || closed || t_answer_closes || stopping()) return false;
    connection.bytes = stream.take_unread();
    return true;
}

HttpServer::NextHead HttpServer::wait_for_next_head(Connection& connection) {
    const auto until = std::chrono::steady_clock::now() + kLinger;
    std::size_t searched = 0;
    while (true) {
        if (!connection.bytes.empty()) {
            const HeadCheck check =
                examine_head(connection, searched,
                             [this](const httplib::Request& head) { return app_.refusal(head); });
            // A refusal is the hub's to answer (it drops what the client still sends).
            if (check.kind == HeadCheck::Kind::ready) return NextHead::ready;
            if (check.kind == HeadCheck::Kind::refused) return NextHead::give_back;
            searched = connection.bytes.size();
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return NextHead::give_back;
        pollfd fds[2] = {{connection.fd.get(), POLLIN, 0}, {pressure_fd_.load(), POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return NextHead::closed;
        }
        if (fds[1].revents & POLLIN) return NextHead::give_back;
        if (fds[0].revents == 0) continue;
        char block[16 * 1024];
        const ssize_t n = ::recv(connection.fd.get(), block, sizeof block, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return NextHead::closed;
        if (n > 0) connection.bytes.append(block, static_cast<std::size_t>(n));
    }
}

void HttpServer::stop() {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
    stop_wake_.notify_all();
    static_cast<WideServer&>(*server_).stop_listening();
    if (hub_) hub_.load()->stop();
}

bool HttpServer::wait_unless_stopping(std::chrono::milliseconds duration) {
    std::unique_lock lock(stop_mutex_);
    return !stop_wake_.wait_for(lock, duration, [&] { return stopping_.load(); });
}

}  // namespace http
