/*
 * Connects the folder, sidebar and pin functions to their HTTP routes. Most are wrapped by
 * json_answer, which turns their result into the response; body_text names the body fields passed
 * as arguments. Reordering and deleting have small handlers of their own, because they take a list
 * or a path number and build their answer themselves. The body models declare the fields those
 * handlers rely on.
 */
#include "routes/folders.h"

#include <nlohmann/json.hpp>

#include "http/binder.h"
#include "http/router.h"
#include "routes/folders/folder_pins.h"
#include "routes/folders/folder_tree.h"
#include "routes/folders/open_folder.h"
#include "routes/folders/sidebar.h"

namespace routes::folders {

namespace {

const http::Model FolderPinBody("FolderPinBody", {http::field("path", http::text(), "")});

const http::Model ReorderPinsBody("ReorderPinsBody",
                                  {http::field("order", http::list_of(http::integer()),
                                               http::Json::array())});

const http::Model OpenFolderBody("OpenFolderBody", {
                                                       http::field("filepath", http::text(), ""),
                                                       http::field("path", http::text(), ""),
                                                   });

// The conversion to integers throws on other content, so it depends on ReorderPinsBody being
// attached to the route.
http::Response reorder_folder_pins(http::Request& req) {
    api_reorder_folder_pins(req.body()["order"].get<std::vector<std::int64_t>>());
    return http::Response::json({{"ok", true}});
}

// Echoes the id from the path, whatever api_delete_folder_pin found.
http::Response delete_folder_pin(http::Request& req) {
    const std::int64_t pin_id = req.path_int("pin_id");
    api_delete_folder_pin(pin_id);
    return http::Response::json({{"deleted", pin_id}});
}

}  // namespace

void add_routes(http::Router& router) {
    router.get("/api/folders/tree", http::json_answer(api_folder_tree));
    router.get("/api/sidebar-data", http::json_answer(api_sidebar_data));
    router.get("/api/folder-pins", http::json_answer(api_get_folder_pins));
    router
        .post("/api/folder-pins", http::json_answer(api_toggle_folder_pin, http::body_text("path")))
        .body(FolderPinBody);
    router.put("/api/folder-pins/reorder", reorder_folder_pins).body(ReorderPinsBody);
    // The name must match the placeholder in the path and the one read by delete_folder_pin.
    router.del("/api/folder-pins/{pin_id}", delete_folder_pin)
        .path_param("pin_id", http::integer());
    // The body_text entries are passed by position: filepath first, then path, as api_open_folder
    // expects them.
    router
        .post("/api/open-folder", http::json_answer(api_open_folder, http::body_text("filepath"),
                                                    http::body_text("path")))
        .body(OpenFolderBody);
}

}  // namespace routes::folders
