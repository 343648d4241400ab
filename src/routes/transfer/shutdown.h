// Ending the API process on the user's request or after an update was handed
// to the updater: a wait, "shutdown_requested" to the supervisor when there is
// a connection to it, a second wait, and an immediate exit with status 0.
#pragma once

#include <chrono>
#include <functional>

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::transfer {

// How the sequence waits and how it ends the process; tests replace them.
struct ShutdownHooks {
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<void(int status)> exit_now;
};
void set_shutdown_hooks(ShutdownHooks hooks);
void reset_shutdown_hooks();

// Waits first_wait, sends the event, waits 1 s and exits with status 0
// without any clean-up (the HTTP server, other threads and exit handlers are
// dropped). Returns only when a test hook does not end the process.
void shutdown_sequence(std::chrono::milliseconds first_wait);

// The sequence on a detached thread of its own.
void start_shutdown_thread(std::chrono::milliseconds first_wait);

// POST /api/shutdown: {"shutting_down": true}, the process ends about 1.5 s later.
http::Response api_shutdown(http::Request& req);

}  // namespace routes::transfer
