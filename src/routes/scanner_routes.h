// The scanner control routes: rescans and their progress, the rows changed
// since the interface last looked, thumbnail files and their regeneration.
#pragma once

namespace http {
class Router;
}

namespace routes::scanner_routes {

// Registers the module's routes on router, in their order; the application
// calls it once, in the module's place among the route groups.
void add_routes(http::Router& router);

}  // namespace routes::scanner_routes
