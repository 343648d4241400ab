// Outgoing HTTP requests of the transfer and update routes (libcurl): http
// and https only, also across redirects, a time-out on connecting and on
// every wait for data, a bound on the answer's size, and a status outside
// 200-299 counted as a failure.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace routes::transfer {

// Why a request failed, in the client's words ("HTTP 404", "Timeout was reached", ...).
struct OutgoingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct OutgoingRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    long timeout_seconds = 10;
    std::size_t max_answer_bytes = std::size_t{64} << 20;
    bool follow_redirects = true;
    // Answers of every status are returned instead of failing (their body too).
    bool any_status = false;
    // Only https, and plain http to a loopback address (the update site).
    bool https_or_loopback_only = false;
    // Receives the answer's pieces instead of collecting them; false stops.
    std::function<bool(std::string_view piece)> on_piece;
    // Called once the status is known and before the first piece: the announced length or none.
    std::function<void(std::optional<long long> content_length)> on_length;
};

struct OutgoingReply {
    long status = 0;
    std::string body;  // empty when on_piece took the pieces
};

// Throws OutgoingError.
OutgoingReply send_request(const OutgoingRequest& request);

}  // namespace routes::transfer
