// The one HTTP client for requests to other machines (libcurl): http and
// https only, also across redirects, a time-out on connecting and on every
// wait for data, a limit on the whole request's time, a bound on the
// answer's size, and a status outside 200-299 counted as a failure unless
// the caller takes every status.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace routes::net {

// Why a request failed, in the client's words ("HTTP 404", "Timeout was reached", ...).
struct OutgoingError : std::runtime_error {
    explicit OutgoingError(const std::string& message, long answer_status = 0)
        : std::runtime_error(message), status(answer_status) {}
    long status;  // the status of an answer that had begun, else 0
};

struct OutgoingRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    long timeout_seconds = 10;  // for connecting and for each wait for data
    // For the whole request; 0: the limit that fits its size (total_time_limit).
    long total_timeout_seconds = 0;
    long max_redirects = 10;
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

// The whole request's time when the caller names none: its body and its
// largest answer moved at a slow LAN rate, plus a margin for the other side's
// work, within a ceiling. A peer that trickles its answer ends there.
struct TotalTimeRule {
    double bytes_per_second = 1024.0 * 1024.0;
    long margin_seconds = 30;
    long max_seconds = 6 * 60 * 60;
};
// Tests shorten the rule; the default restores it.
void set_total_time_rule(const TotalTimeRule& rule);
long total_time_limit(const OutgoingRequest& request);

// Throws OutgoingError; a request over its whole time limit fails with
// "Zeitlimit von N s überschritten".
OutgoingReply send_request(const OutgoingRequest& request);

}  // namespace routes::net
