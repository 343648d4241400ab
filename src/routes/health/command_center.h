// The command center's data in one answer: library and print-log totals and
// a short activity feed of the latest prints and indexing batches.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::health {

// "<h>h <m>m" for a non-zero number of minutes, "" for 0.
std::string _duration_text(std::int64_t minutes);
// The entries sorted by "time" as text, latest first, equal times in their
// order; an entry without "time" sorts last. At most limit entries remain.
void _sort_activity(nlohmann::ordered_json& activity, std::size_t limit);

// GET /api/command-center
http::Response api_command_center(http::Request& req);

}  // namespace routes::health
