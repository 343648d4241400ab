/*
 * Connects the icon search, save and serve functions to their URLs and declares the types and
 * defaults of their parameters. Search and save return JSON values and go through
 * http::json_answer; the picture route goes through serve, because its function builds a whole
 * Response with its own headers.
 */
#include "routes/icons.h"

#include <nlohmann/json.hpp>

#include "http/binder.h"
#include "http/router.h"
#include "routes/icons/icon_cache.h"
#include "routes/icons/icon_search.h"

namespace routes::icons {

namespace {

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const http::Model& SaveIconBody() {
    static const http::Model model("SaveIconBody", {http::field("svg_url", http::text())});
    return model;
}

http::Response serve(http::Request& req) { return api_serve_icon(req.path_int("category_id")); }

}  // namespace

void add_routes(http::Router& router) {
    router
        .get("/api/icons/search",
             http::json_answer(api_icon_search, http::query_text("q"), http::query_int("limit")))
        .query("q", http::text(), "")
        .query("limit", http::integer(), 10);
    router
        .post("/api/icons/{category_id}",
              http::json_answer(api_save_icon, http::path_int("category_id"),
                                http::body_text("svg_url")))
        .path_param("category_id", http::integer())
        .body(SaveIconBody());
    router.get("/api/icons/{category_id}.svg", serve).path_param("category_id", http::integer());
}

}  // namespace routes::icons
