// The trash routes: files moved aside, their restoration and final removal.
#pragma once

namespace http {
class Router;
}

namespace routes::trash {

// Registers the module's routes on router, in their order; the application
// calls it once, in the module's place among the route groups.
void add_routes(http::Router& router);

}  // namespace routes::trash
