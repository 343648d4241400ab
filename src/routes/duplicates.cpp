/*
 * Connects the URLs for listing duplicates and for moving, restoring and deleting them to their
 * handlers. No logic of its own lies here: json_answer wraps each handler, and a binder supplies
 * the path value where one is needed.
 */
#include "routes/duplicates.h"

#include <nlohmann/json.hpp>

#include "http/binder.h"
#include "http/router.h"
#include "routes/duplicates/dup_trash.h"
#include "routes/duplicates/groups.h"

namespace routes::duplicates {

void add_routes(http::Router& router) {
    router.get("/api/duplicates", http::json_answer(api_duplicates));
    // The name file_id has to match in the URL pattern, the binder and the path_param declaration,
    // which declares it as an integer; uid below follows the same pattern as text.
    router
        .post("/api/duplicates/move/{file_id}",
              http::json_answer(api_move_duplicate, http::path_int("file_id")))
        .path_param("file_id", http::integer());
    router.get("/api/duplicates/trash", http::json_answer(api_list_duplicate_trash));
    router
        .post("/api/duplicates/restore/{uid}",
              http::json_answer(api_restore_duplicate, http::path_text("uid")))
        .path_param("uid", http::text());
    router
        .del("/api/duplicates/trash/{uid}",
             http::json_answer(api_delete_duplicate_permanent, http::path_text("uid")))
        .path_param("uid", http::text());
    router.del("/api/duplicates/trash", http::json_answer(api_empty_duplicate_trash));
}

}  // namespace routes::duplicates
