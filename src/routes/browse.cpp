/*
 * Registers the folder browser's routes and gives the IPC bridge its source of default G-code
 * folders.
 */
#include "routes/browse.h"

#include <nlohmann/json.hpp>

#include "core/ipc_bridge/requests.h"
#include "http/binder.h"
#include "http/router.h"
#include "routes/browse/count_cache.h"
#include "routes/browse/listing.h"

namespace routes::browse {

namespace {

// Written out by hand because the answer also depends on whether a pre-scan is running now, which
// is not a request value.
http::Response api_browse_count(http::Request& req) {
    return http::Response::json(count_answer(req.query_text("path"), prescan_running()));
}

}  // namespace

void add_routes(http::Router& router) {
    core::ipc_bridge::set_gcode_default_folders_source(get_gcode_default_folders);
    router.get("/api/browse/prescan-status", http::json_answer(prescan_status));
    router.get("/api/browse", http::json_answer(api_browse, http::query_text("path")))
        .query("path", http::text(), "");
    router.get("/api/browse/quick", http::json_answer(api_browse_quick));
    // Unlike /api/browse, this route declares no default for the path.
    router.get("/api/browse/count", api_browse_count).query("path", http::text());
}

}  // namespace routes::browse
