// What the web interface learns of the running system and how it says it is
// still there: the start-up status, the heartbeat relayed to the supervisor
// and the application folder for the antivirus hint.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "routes/slicers.h"

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::health {

// Records a contact of the web interface now (monotonic clock).
void _touch_heartbeat();
// The monotonic reading of the last contact; the module's load time before one.
double _last_heartbeat();

// {"name", "icon"} of every catalogue entry one of whose listed paths is an
// existing regular file, in catalogue order; nothing else is searched.
nlohmann::ordered_json _installed_slicers(const std::vector<slicers::KnownSlicer>& catalogue);

// The local IPv4 address of the outgoing route, found with a connected UDP
// socket (nothing is sent); "127.0.0.1" when there is no route.
std::string _lan_ip();

// GET /api/health; with ?challenge= only the proof that this installation
// holds its access token (routes/net/peer_proof.h), for any caller.
http::Response api_health(http::Request& req);
// POST /api/heartbeat
http::Response api_heartbeat(http::Request& req);
// GET /api/defender-status: there is no system antivirus step on Linux, so the
// answer names the platform and the application folder only.
http::Response api_defender_status(http::Request& req);

}  // namespace routes::health
