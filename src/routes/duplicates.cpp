#include "routes/duplicates.h"

#include <nlohmann/json.hpp>

#include "http/router.h"
#include "routes/duplicates/dup_trash.h"
#include "routes/duplicates/groups.h"

namespace routes::duplicates {

namespace {

http::Response duplicates(http::Request&) { return http::Response::json(api_duplicates()); }

http::Response move_duplicate(http::Request& req) {
    return http::Response::json(api_move_duplicate(req.path_int("file_id")));
}

http::Response list_duplicate_trash(http::Request&) {
    return http::Response::json(api_list_duplicate_trash());
}

http::Response restore_duplicate(http::Request& req) {
    return http::Response::json(api_restore_duplicate(req.path_text("uid")));
}

http::Response delete_duplicate_permanent(http::Request& req) {
    return http::Response::json(api_delete_duplicate_permanent(req.path_text("uid")));
}

http::Response empty_duplicate_trash(http::Request&) {
    return http::Response::json(api_empty_duplicate_trash());
}

}  // namespace

void add_routes(http::Router& router) {
    router.get("/api/duplicates", duplicates);
    router.post("/api/duplicates/move/{file_id}", move_duplicate)
        .path_param("file_id", http::integer());
    router.get("/api/duplicates/trash", list_duplicate_trash);
    router.post("/api/duplicates/restore/{uid}", restore_duplicate).path_param("uid", http::text());
    router.del("/api/duplicates/trash/{uid}", delete_duplicate_permanent)
        .path_param("uid", http::text());
    router.del("/api/duplicates/trash", empty_duplicate_trash);
}

}  // namespace routes::duplicates
