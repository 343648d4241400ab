#include "routes/trash.h"

#include <nlohmann/json.hpp>

#include "http/router.h"
#include "routes/trash/batch.h"
#include "routes/trash/listing.h"
#include "routes/trash/restore.h"
#include "routes/trash/trash_file.h"

namespace routes::trash {

namespace {

const http::Model& TrashBatchRequest() {
    static const http::Model model(
        "TrashBatchRequest",
        {http::field("file_ids", http::list_of(http::integer()).min_items(1))});
    return model;
}

http::Response trash_file(http::Request& req) {
    return http::Response::json(api_trash_file(req.path_int("file_id")));
}

http::Response list_trash(http::Request&) { return http::Response::json(api_list_trash()); }

http::Response restore_trash(http::Request& req) {
    return http::Response::json(api_restore_trash(req.path_text("uid")));
}

http::Response delete_trash_permanent(http::Request& req) {
    return http::Response::json(api_delete_trash_permanent(req.path_text("uid")));
}

http::Response empty_trash(http::Request&) { return http::Response::json(api_empty_trash()); }

http::Response trash_batch(http::Request& req) {
    return http::Response::json(
        api_trash_batch(req.body()["file_ids"].get<std::vector<std::int64_t>>()));
}

}  // namespace

void add_routes(http::Router& router) {
    router.post("/api/files/{file_id}/trash", trash_file).path_param("file_id", http::integer());
    router.get("/api/trash", list_trash);
    router.post("/api/trash/{uid}/restore", restore_trash).path_param("uid", http::text());
    router.del("/api/trash/{uid}", delete_trash_permanent).path_param("uid", http::text());
    router.del("/api/trash", empty_trash);
    router.post("/api/files/trash/batch", trash_batch).body(TrashBatchRequest());
}

}  // namespace routes::trash
