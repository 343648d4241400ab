// The duplicate routes: groups of identical model files.
#pragma once

namespace http {
class Router;
}

namespace routes::duplicates {

// Registers the module's routes on router, in their order; the application
// calls it once, in the module's place among the route groups.
void add_routes(http::Router& router);

}  // namespace routes::duplicates
