// The transfer, update and shutdown routes: files sent to and received from
// another installation on the local network, the self-update from the update
// site, and the shutdown of the whole system: the route group "transfer_router".
// Each add_api_*_route registers one route (method, path, declared values).
#pragma once

namespace http {
class Router;
}

namespace routes::transfer {

// The nine routes below, in their order.
void add_routes(http::Router& router);

void add_api_shutdown_route(http::Router& router);          // POST /api/shutdown
void add_api_remote_hashes_route(http::Router& router);     // GET /api/remote-hashes
void add_api_import_file_raw_route(http::Router& router);   // POST /api/import-file-raw
void add_api_export_to_remote_route(http::Router& router);  // POST /api/export-to-remote
void add_api_export_bundle_route(http::Router& router);     // GET .../export-bundle
void add_api_export_folder_to_remote_route(
    http::Router& router);                                 // POST .../export-folder-to-remote
void add_api_check_update_route(http::Router& router);     // GET /api/check-update
void add_api_update_progress_route(http::Router& router);  // GET /api/update/progress
void add_api_update_install_route(http::Router& router);   // POST /api/update/install

}  // namespace routes::transfer
