/*
 * Binds the trash's HTTP paths to their handlers: each registration pairs a method and path with a
 * handler wrapped in http::json_answer, which draws the handler's argument, where it takes one,
 * from the path or the body.
 */
#include "routes/trash.h"

#include <nlohmann/json.hpp>

#include "http/binder.h"
#include "http/router.h"
#include "routes/trash/batch.h"
#include "routes/trash/listing.h"
#include "routes/trash/restore.h"
#include "routes/trash/trash_file.h"

namespace routes::trash {

namespace {

const http::Model& TrashBatchRequest() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid; it asks for at least one integer in file_ids.
    static const http::Model model(
        "TrashBatchRequest",
        {http::field("file_ids", http::list_of(http::integer()).min_items(1))});
    return model;
}

}  // namespace

void add_routes(http::Router& router) {
    router
        .post("/api/files/{file_id}/trash",
              http::json_answer(api_trash_file, http::path_int("file_id")))
        .path_param("file_id", http::integer());
    router.get("/api/trash", http::json_answer(api_list_trash));
    router
        .post("/api/trash/{uid}/restore",
              http::json_answer(api_restore_trash, http::path_text("uid")))
        .path_param("uid", http::text());
    router
        .del("/api/trash/{uid}",
             http::json_answer(api_delete_trash_permanent, http::path_text("uid")))
        .path_param("uid", http::text());
    router.del("/api/trash", http::json_answer(api_empty_trash));
    router
        .post("/api/files/trash/batch",
              http::json_answer(api_trash_batch, http::body_ints("file_ids")))
        .body(TrashBatchRequest());
}

}  // namespace routes::trash
