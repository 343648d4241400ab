// The print log routes: print history, G-code uploads and their embedding, plate
// pictures, pending prints and reprints.
#pragma once

namespace http {
class Router;
}

namespace routes::prints {

// Registers the module's routes on router, in their order; the application
// calls it once, in the module's place among the route groups.
void add_routes(http::Router& router);

}  // namespace routes::prints
