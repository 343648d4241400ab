// The health, statistics, toolbox and diagnostics routes (debug logs and
// metrics, heartbeat, welcome data) and the pages "/" and "/debug", on one
// router; each concern lives in its own file under routes/health/.
#pragma once

namespace http {
class Router;
}

namespace routes::health {

// Registers the module's routes on router, in their order; the application
// calls it once, in the module's place among the route groups.
void add_routes(http::Router& router);

}  // namespace routes::health
