// The folder browser: directory listing, quick links and known folders,
// background 3D-file counts per directory, and the drive pre-scan that fills
// those counts while the first-start setup is not complete.
#pragma once

#include "routes/browse/known_folders.h"
#include "routes/browse/prescan.h"

namespace http {
class Router;
}

namespace routes::browse {

// Registers the module's routes on router, in their order; the application
// calls it once, in the module's place among the route groups. Also makes
// get_gcode_default_folders the bridge's source of default G-code folders.
void add_routes(http::Router& router);

}  // namespace routes::browse
