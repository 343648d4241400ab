/*
 * Binds the G-code paths to their handlers and declares the input each of them takes. Request
 * bodies are described by models that are built on first use and then shared, while path and query
 * parameters are typed at the route itself. No request is handled here; the handlers come from the
 * gcode_watch modules.
 */
#include "routes/gcode_watch.h"

#include <nlohmann/json.hpp>

#include "http/router.h"
#include "routes/gcode_watch/gcode_browse.h"
#include "routes/gcode_watch/gcode_import.h"
#include "routes/gcode_watch/matching.h"
#include "routes/gcode_watch/notifications.h"

namespace routes::gcode_watch {

namespace {

using http::boolean;
using http::field;
using http::integer;
using http::text;

// The static local is initialised once, even with several threads, and lives until the program
// ends, so the returned reference stays valid for the router. Fields without a third argument have
// no default.
const http::Model& GcodeImportBody() {
    static const http::Model model("GcodeImportBody",
                                   {
                                       field("gcode_path", text()),
                                       field("file_id", integer()),
                                       field("pending_id", integer().nullable(), nullptr),
                                       field("delete_source", boolean(), true),
                                   });
    return model;
}

const http::Model& GcodeDismissBody() {
    static const http::Model model("GcodeDismissBody", {
                                                           field("notification_id", integer()),
                                                           field("ignore_hours", integer(), 24),
                                                       });
    return model;
}

// delete_source defaults to false here but to true in GcodeImportBody, so the two bodies cannot
// share one definition of the field.
const http::Model& GcodeReverseLinkBody() {
    static const http::Model model("GcodeReverseLinkBody",
                                   {
                                       field("gcode_file_id", integer()),
                                       field("target_file_id", integer()),
                                       field("delete_source", boolean(), false),
                                   });
    return model;
}

}  // namespace

void add_routes(http::Router& router) {
    router.get("/api/gcode/pending", api_gcode_pending);
    router.post("/api/gcode/import", api_gcode_import).body(GcodeImportBody());
    router.post("/api/gcode/dismiss", api_gcode_dismiss).body(GcodeDismissBody());
    // The name given to path_param repeats the one in braces; rename both together.
    router.get("/api/gcode/suggest-models/{gcode_file_id}", api_gcode_suggest_models)
        .path_param("gcode_file_id", integer());
    router.get("/api/gcode/suggest-for-model/{file_id}", api_gcode_suggest_for_model)
        .path_param("file_id", integer());
    router.post("/api/gcode/reverse-link", api_gcode_reverse_link).body(GcodeReverseLinkBody());
    // The empty default makes a call without a path lead to the starting list in api_gcode_browse.
    router.get("/api/gcode/browse", api_gcode_browse).query("path", text(), "");
}

}  // namespace routes::gcode_watch
