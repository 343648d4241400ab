// The scan state as an event stream: the page follows a scan as the scanner
// reports it, instead of asking for the progress once a second, and learns of
// the end of a run at once, also of a run too short to be seen running.
#pragma once

#include <chrono>

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::scanner_routes {

// How often the stream looks at the relayed state, and after how many quiet
// looks it sends a keep-alive comment.
inline constexpr auto kScanEventsPoll = std::chrono::milliseconds(100);
inline constexpr int kScanEventsPollsPerPing = 150;

// GET /api/scan/events: a "progress" event with the whole relayed state (as
// GET /api/scan/progress answers it) at the start and whenever the state
// changes, then a "scan_complete" event with the state for every end of a run
// that the scanner reported.
http::Response api_scan_events(http::Request& req);

}  // namespace routes::scanner_routes
