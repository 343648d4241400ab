// The slicer routes: the detection of the installed slicers, and opening a
// library file or one object of a 3MF model in a configured slicer.
#pragma once

#include "routes/slicers/detection.h"

namespace http {
class Router;
}

namespace routes::slicers {

// Registers the module's routes on router, in their order; the application
// calls it once, in the module's place among the route groups.
void add_routes(http::Router& router);

}  // namespace routes::slicers
