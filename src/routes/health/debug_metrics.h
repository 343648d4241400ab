// The debug monitor's panel of system facts: the collector's CPU and memory
// figures, this process, the scan state, the watcher and what the supervisor
// relays about every process; only while debug mode is on.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::health {

// Throws the 403 "Debug-Modus nicht aktiviert" unless the configuration's
// "debug_enabled" holds a true value.
void require_debug_mode();

// The runtime the program was built with: compiler and language standard.
const char* runtime_version();

// GET /api/debug/metrics
http::Response api_debug_metrics(http::Request& req);

}  // namespace routes::health
