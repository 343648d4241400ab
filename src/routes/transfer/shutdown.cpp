/*
 * Ends the process in fixed steps: wait, tell the supervisor, wait again, exit. The route merely
 * starts these steps on a detached thread and answers at once, so the request does not wait for
 * them. Waiting and exiting go through a pair of hooks behind hooks_mutex, which tests can swap.
 */
#include "routes/transfer/shutdown.h"

#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/ipc_bridge/requests.h"
#include "http/request.h"
#include "http/response.h"

namespace routes::transfer {

namespace {

ShutdownHooks default_hooks() {
    return {[](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); },
            [](int status) { ::_exit(status); }};
}

std::mutex hooks_mutex;
ShutdownHooks current_hooks = default_hooks();

ShutdownHooks hooks() {
    std::lock_guard lock(hooks_mutex);
    return current_hooks;
}

}  // namespace

void set_shutdown_hooks(ShutdownHooks hooks) {
    std::lock_guard lock(hooks_mutex);
    current_hooks = std::move(hooks);
}

void reset_shutdown_hooks() { set_shutdown_hooks(default_hooks()); }

void shutdown_sequence(std::chrono::milliseconds first_wait) {
    // One copy serves the whole sequence: hooks replaced meanwhile do not mix with it, and
    // hooks_mutex is not held while it sleeps.
    const ShutdownHooks used = hooks();
    used.sleep(first_wait);
    // A broken channel only marks the connection as gone; the exit follows all the same.
    if (auto conn = core::ipc_bridge::parent_connection())
        conn->send(nlohmann::ordered_json{{"evt", "shutdown_requested"}});
    used.sleep(std::chrono::seconds(1));
    used.exit_now(0);
}

void start_shutdown_thread(std::chrono::milliseconds first_wait) {
    std::thread([first_wait] { shutdown_sequence(first_wait); }).detach();
}

http::Response api_shutdown(http::Request&) {
    start_shutdown_thread(std::chrono::milliseconds(500));
    return http::Response::json(http::Json{{"shutting_down", true}});
}

}  // namespace routes::transfer
