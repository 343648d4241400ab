// The log channels of the API process for the debug monitor: a channel's
// whole buffer at once, or followed live as server-sent events; only while
// debug mode is on.
#pragma once

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::health {

// GET /api/debug/logs/{channel}/snapshot
http::Response api_debug_log_snapshot(http::Request& req);
// GET /api/debug/logs/{channel}: the buffer, then new entries polled every
// 0.3 s, a keep-alive every 50 polls; ends when the client has gone.
http::Response api_debug_log_stream(http::Request& req);

}  // namespace routes::health
