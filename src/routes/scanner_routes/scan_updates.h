// What changed in the index since the web interface last looked: rows
// indexed since then and ids of rows deleted or hidden since then, with the
// time from which the next poll continues. A list cut at its limit never
// loses a row: the answered time is one up to which both lists are whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::scanner_routes {

inline constexpr std::size_t kUpdateLimit = 500;

// GET /api/scan/updates?since_ts=: {"files", "removed_ids", "server_ts"}
http::Response api_scan_updates(http::Request& req);

// The since text for indexed_at: local "YYYY-MM-DDTHH:MM:SS[.ffffff]" of the
// time rounded to the microsecond, "1970-01-01" for 0 or less. Throws
// std::out_of_range for a time outside the years 1 to 9999.
std::string indexed_since_text(double since_ts);
// The since text for changed_at: UTC "YYYY-MM-DD HH:MM:SS" of the whole
// second, "1970-01-01" for 0 or less.
std::string changed_since_text(double since_ts);

// Microseconds since the epoch of a local "YYYY-MM-DDTHH:MM:SS[.ffffff]"
// text; none for another form.
std::optional<std::int64_t> local_text_micros(std::string_view text);
// Seconds since the epoch of a UTC "YYYY-MM-DD HH:MM:SS" text; none for
// another form.
std::optional<std::int64_t> utc_text_seconds(std::string_view text);

}  // namespace routes::scanner_routes
