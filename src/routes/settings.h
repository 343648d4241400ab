// The settings routes: reading and saving the settings, languages, set-up
// completion, restart and the desktop shortcut.
#pragma once

namespace http {
class Router;
}

namespace routes::settings {

// Registers the module's routes on router, in their order; the application
// calls it once, in the module's place among the route groups.
void add_routes(http::Router& router);

}  // namespace routes::settings
