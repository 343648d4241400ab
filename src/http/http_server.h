// The listening HTTP server: our connection stage (http/connection_hub.h)
// takes connections and waits for each request's head; a pool of 64 workers
// (plus stand-ins for open streams) runs cpp-httplib's request handling on
// complete heads, handing every request to the application. Requests without
// a body are answered before any body would be read; bodies are read only
// for requests that passed the access check and fit their route's size limit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "http/application.h"
#include "http/connection_hub.h"
#include "http/connection_stream.h"
#include "http/memory_return.h"
#include "platform/free_memory.h"
#include "platform/unique_fd.h"

namespace httplib {
class Server;
}

namespace http {

struct ServerOptions {
    std::string host = "0.0.0.0";
    int port = 8776;
    std::size_t workers = 64;
    // One line per request on standard error ("info" level); else only warnings.
    bool access_log = false;
    // Deadlines and the per-address cap of the connection stage, and the
    // body's deadline on a worker.
    HubOptions connections{};
    StreamLimits body{};
};

class HttpServer {
  public:
    HttpServer(const Application& app, ServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the listening socket (port 0: any free port). False, with the
    // reason in error, when the address cannot be bound.
    bool bind(std::string& error);
    // The bound port.
    int port() const { return port_; }
    // Serves until stop(); returns false when serving failed.
    bool run();
    // Ends run(): open streams end at their next write or wait, connections close.
    void stop();
    bool stopping() const { return stopping_.load(); }

    // Waits up to the duration unless stop() comes first; false when stopping.
    bool wait_unless_stopping(std::chrono::milliseconds duration);

  private:
    void install_handlers();
    // Answers the request whose head has arrived on a worker, then gives the
    // connection back to the hub unless it closes.
    void serve(const std::shared_ptr<Connection>& connection);
    // Answers the request whose head is read ahead; false when the
    // connection closes after it.
    bool answer_one(Connection& connection);
    // After an answer: the next head when it comes while no other request
    // waits for a worker (and within a short time); else the hub takes the
    // connection back.
    enum class NextHead { ready, give_back, closed };
    NextHead wait_for_next_head(Connection& connection);

    const Application& app_;
    ServerOptions options_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    platform::UniqueFd listener_;
    std::atomic<ConnectionHub*> hub_{nullptr};
    std::atomic<int> pressure_fd_{-1};  // the worker pool's
    std::atomic<bool> stopping_{false};
    std::mutex stop_mutex_;
    std::condition_variable stop_wake_;
    MemoryReturn memory_return_{platform::return_free_memory};
};

}  // namespace http
