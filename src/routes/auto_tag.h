// The auto-tag routes: category suggestions, their application and the word cloud.
#pragma once

namespace http {
class Router;
}

namespace routes::auto_tag {

// Registers the module's routes on router, in their order; the application
// calls it once, in the module's place among the route groups.
void add_routes(http::Router& router);

}  // namespace routes::auto_tag
