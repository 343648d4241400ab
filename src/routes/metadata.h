// The metadata routes: ratings, favourites, notes and bulk changes of model files.
#pragma once

namespace http {
class Router;
}

namespace routes::metadata {

// Registers the module's routes on router, in their order; the application
// calls it once, in the module's place among the route groups.
void add_routes(http::Router& router);

}  // namespace routes::metadata
