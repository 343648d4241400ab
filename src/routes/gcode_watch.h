// The G-code watch routes: detected G-code files and their notifications,
// matching them with models, their import into a model's 3MF archive, the
// reverse link and a folder browser for G-code.
#pragma once

namespace http {
class Router;
}

namespace routes::gcode_watch {

// Registers the module's routes on router, in their order; the application
// calls it once, in the module's place among the route groups.
void add_routes(http::Router& router);

}  // namespace routes::gcode_watch
