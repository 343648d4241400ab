// The library folder routes: the registered library folders (list, addition,
// order, removal and the clean-ups under way) and dropping a directory from
// the index.
#pragma once

namespace http {
class Router;
}

namespace routes::library {

// Registers the module's routes on router, in their order; the application
// calls it once, in the module's place among the route groups.
void add_routes(http::Router& router);

}  // namespace routes::library
