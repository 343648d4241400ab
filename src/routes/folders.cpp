#include "routes/folders.h"

#include <nlohmann/json.hpp>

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

http::Response folder_tree(http::Request&) { return http::Response::json(api_folder_tree()); }

http::Response sidebar_data(http::Request&) { return http::Response::json(api_sidebar_data()); }

http::Response get_folder_pins(http::Request&) {
    return http::Response::json(api_get_folder_pins());
}

http::Response toggle_folder_pin(http::Request& req) {
    return http::Response::json(api_toggle_folder_pin(req.body()["path"].get<std::string>()));
}

http::Response reorder_folder_pins(http::Request& req) {
    api_reorder_folder_pins(req.body()["order"].get<std::vector<std::int64_t>>());
    return http::Response::json({{"ok", true}});
}

http::Response delete_folder_pin(http::Request& req) {
    const std::int64_t pin_id = req.path_int("pin_id");
    api_delete_folder_pin(pin_id);
    return http::Response::json({{"deleted", pin_id}});
}

http::Response open_folder(http::Request& req) {
    const http::Json& body = req.body();
    return http::Response::json(
        api_open_folder(body["filepath"].get<std::string>(), body["path"].get<std::string>()));
}

}  // namespace

void add_routes(http::Router& router) {
    router.get("/api/folders/tree", folder_tree);
    router.get("/api/sidebar-data", sidebar_data);
    router.get("/api/folder-pins", get_folder_pins);
    router.post("/api/folder-pins", toggle_folder_pin).body(FolderPinBody);
    router.put("/api/folder-pins/reorder", reorder_folder_pins).body(ReorderPinsBody);
    router.del("/api/folder-pins/{pin_id}", delete_folder_pin)
        .path_param("pin_id", http::integer());
    router.post("/api/open-folder", open_folder).body(OpenFolderBody);
}

}  // namespace routes::folders
