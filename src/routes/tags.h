// The tag and category routes: the user's tags and categories and their
// assignment to model files.
#pragma once

namespace http {
class Router;
}

namespace routes::tags {

// Registers the module's routes on router, in their order; the application
// calls it once, in the module's place among the route groups.
void add_routes(http::Router& router);

}  // namespace routes::tags
