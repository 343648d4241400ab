/*
 * Ties the scanner's paths to their handlers and declares which body fields and query values they
 * accept, with their defaults. The handlers live in other modules; add_routes merely registers
 * them on the router it is given. The order of registration matters where a fixed path and a path
 * with a placeholder overlap.
 */
#include "routes/scanner_routes.h"

#include <nlohmann/json.hpp>

#include "http/router.h"
#include "routes/scanner_routes/regenerate_thumbs.h"
#include "routes/scanner_routes/scan_control.h"
#include "routes/scanner_routes/scan_updates.h"
#include "routes/scanner_routes/thumbnail_files.h"

namespace routes::scanner_routes {

namespace {

using http::boolean;
using http::field;
using http::integer;
using http::text;

// The model is a static local, built on the first call and kept until the process ends, so the
// returned reference stays valid.
const http::Model& RescanBody() {
    static const http::Model model("RescanBody", {field("path", text(), "")});
    return model;
}

// Each field has a default, so a body that sets none of them leaves every criterion unset, which
// the handler takes as the whole library. Tag and category may be null, which also counts as
// unset.
const http::Model& RegenerateThumbsBody() {
    static const http::Model model("RegenerateThumbsBody",
                                   {
                                       field("path", text(), ""),
                                       field("tag", integer().nullable(), nullptr),
                                       field("category", integer().nullable(), nullptr),
                                       field("filetype", text(), ""),
                                       field("favorite", boolean(), false),
                                       field("new_only", boolean(), false),
                                   });
    return model;
}

}  // namespace

void add_routes(http::Router& router) {
    router.get("/api/scan/progress", api_scan_progress);
    // Without since_ts the handler is given 0.
    router.get("/api/scan/updates", api_scan_updates).query("since_ts", http::number(), 0);
    router.post("/api/library/rescan", api_rescan).body(RescanBody());
    router.post("/api/library/regenerate-thumbs", api_regenerate_thumbs)
        .body(RegenerateThumbsBody());
    // Before the file route, which would take "pics" for a file name.
    router.get("/api/thumbnails/pics", api_thumbnail_pics).query("base", text(), "");
    router.get("/api/thumbnails/{filename}", api_thumbnail);
    router.get("/api/files/3mf-thumbs", api_3mf_thumbs);
}

}  // namespace routes::scanner_routes
