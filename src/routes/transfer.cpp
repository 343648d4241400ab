/*
 * Binds the paths of the transfer, update and shutdown group to their handlers. Each function
 * declares one route on the router it is given, along with the path, query or body values that
 * route takes, and add_routes calls them all. No state is kept here.
 */
#include "routes/transfer.h"

#include <nlohmann/json.hpp>

#include "http/params.h"
#include "http/router.h"
#include "routes/transfer/bundle.h"
#include "routes/transfer/export.h"
#include "routes/transfer/import.h"
#include "routes/transfer/peers.h"
#include "routes/transfer/shutdown.h"
#include "routes/transfer/update_check.h"
#include "routes/transfer/update_install.h"

namespace routes::transfer {

void add_api_shutdown_route(http::Router& router) { router.post("/api/shutdown", api_shutdown); }

void add_api_remote_hashes_route(http::Router& router) {
    router.get("/api/remote-hashes", api_remote_hashes).query("url", http::text(), "");
}

void add_api_import_file_raw_route(http::Router& router) {
    // The one route other installations call: bounded before the body is read.
    router.post("/api/import-file-raw", api_import_file_raw)
        .body(http::any_object())
        .max_body_bytes(import_max_bytes());
}

void add_api_export_to_remote_route(http::Router& router) {
    // Only an object is declared here; the handler itself checks file_id and target_url and
    // answers 400 when one is missing.
    router.post("/api/export-to-remote", api_export_to_remote).body(http::any_object());
}

void add_api_export_bundle_route(http::Router& router) {
    // The name in braces, the declared parameter and the handler's path_int("file_id") must stay
    // the same word.
    router.get("/api/files/{file_id}/export-bundle", api_export_bundle)
        .path_param("file_id", http::integer());
}

void add_api_export_folder_to_remote_route(http::Router& router) {
    router.post("/api/export-folder-to-remote", api_export_folder_to_remote)
        .body(http::any_object());
}

void add_api_check_update_route(http::Router& router) {
    router.get("/api/check-update", api_check_update);
}

void add_api_update_progress_route(http::Router& router) {
    router.get("/api/update/progress", api_update_progress);
}

void add_api_update_install_route(http::Router& router) {
    router.post("/api/update/install", api_update_install);
}

// A new route needs its call here as well as its own function, or this group does not register it.
void add_routes(http::Router& router) {
    add_api_shutdown_route(router);
    add_api_remote_hashes_route(router);
    add_api_import_file_raw_route(router);
    add_api_export_to_remote_route(router);
    add_api_export_bundle_route(router);
    add_api_export_folder_to_remote_route(router);
    add_api_check_update_route(router);
    add_api_update_progress_route(router);
    add_api_update_install_route(router);
}

}  // namespace routes::transfer
