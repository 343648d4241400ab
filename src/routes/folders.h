// The folder routes: sidebar data, the folder tree, folder pins and opening a folder
// in the file manager.
#pragma once

namespace http {
class Router;
}

namespace routes::folders {

// Registers the module's routes on router, in their order; the application
// calls it once, in the module's place among the route groups.
void add_routes(http::Router& router);

}  // namespace routes::folders
