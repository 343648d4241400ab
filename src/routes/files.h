// The file routes: listing, paging, download, viewer data, analysis and moving of
// the indexed model files.
#pragma once

namespace http {
class Router;
}

namespace routes::files {

// Registers the module's routes on router, in their order; the application
// calls it once, in the module's place among the route groups.
void add_routes(http::Router& router);

}  // namespace routes::files
