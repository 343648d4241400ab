#include "routes/icons.h"

#include <nlohmann/json.hpp>

#include "http/router.h"
#include "routes/icons/icon_cache.h"
#include "routes/icons/icon_search.h"

namespace routes::icons {

namespace {

const http::Model& SaveIconBody() {
    static const http::Model model("SaveIconBody", {http::field("svg_url", http::text())});
    return model;
}

http::Response search(http::Request& req) {
    return http::Response::json(api_icon_search(req.query_text("q"), req.query_int("limit")));
}

http::Response save(http::Request& req) {
    return http::Response::json(
        api_save_icon(req.path_int("category_id"), req.body()["svg_url"].get<std::string>()));
}

http::Response serve(http::Request& req) { return api_serve_icon(req.path_int("category_id")); }

}  // namespace

void add_routes(http::Router& router) {
    router.get("/api/icons/search", search)
        .query("q", http::text(), "")
        .query("limit", http::integer(), 10);
    router.post("/api/icons/{category_id}", save)
        .path_param("category_id", http::integer())
        .body(SaveIconBody());
    router.get("/api/icons/{category_id}.svg", serve).path_param("category_id", http::integer());
}

}  // namespace routes::icons
