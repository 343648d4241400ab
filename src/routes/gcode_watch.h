// The G-code watch routes: detected G-code files, their import and the watched
// folders.
#pragma once

namespace http {
class Router;
}

namespace routes::gcode_watch {

// Registers the module's routes on router, in their order; the application
// calls it once, in the module's place among the route groups.
void add_routes(http::Router& router);

}  // namespace routes::gcode_watch
