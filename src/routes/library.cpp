/*
 * Connects the library folder functions to their URLs and declares the JSON bodies that the
 * changing routes accept. Most functions take plain values and have their result wrapped by
 * http::json_answer; the reorder route has a handler of its own. Listing and removing folders
 * share one path and differ by method.
 */
#include "routes/library.h"

#include <nlohmann/json.hpp>

#include "http/binder.h"
#include "http/router.h"
#include "routes/library/background.h"
#include "routes/library/directory_cleanup.h"
#include "routes/library/library_folders.h"

namespace routes::library {

namespace {

// "name" may be missing or null, and both arrive as null; the route therefore passes it on with
// body_value, not as text.
const http::Model AddFolderBody("AddFolderBody",
                                {
                                    http::field("path", http::text(), ""),
                                    http::field("name", http::text().nullable(), nullptr),
                                });

// A body without "order" counts as an empty list.
const http::Model ReorderFoldersBody("ReorderFoldersBody",
                                     {http::field("order", http::list_of(http::text()),
                                                  http::Json::array())});

const http::Model RemoveFolderBody("RemoveFolderBody", {http::field("path", http::text(), "")});

// A missing "path" becomes "", which api_remove_directory itself answers with a 400.
const http::Model RemoveDirectoryBody("RemoveDirectoryBody",
                                      {http::field("path", http::text(), "")});

// The model declares "order" as a list of text, which the conversion to strings relies on. The
// answer is a fixed {"ok": true}, not the called function's result.
http::Response reorder_library_folders(http::Request& req) {
    api_reorder_library_folders(req.body()["order"].get<std::vector<std::string>>());
    return http::Response::json({{"ok", true}});
}

}  // namespace

void add_routes(http::Router& router) {
    router.get("/api/library/folders", http::json_answer(api_list_library_folders));
    router
        .post("/api/library/folders/add",
              http::json_answer(api_add_library_folder, http::body_text("path"),
                                http::body_value("name")))
        .body(AddFolderBody);
    router.put("/api/library/folders/reorder", reorder_library_folders).body(ReorderFoldersBody);
    router
        .del("/api/library/folders",
             http::json_answer(api_remove_library_folder, http::body_text("path")))
        .body(RemoveFolderBody);
    router.get("/api/library/cleaning", http::json_answer(cleaning_folders));
    router
        .del("/api/library/directory",
             http::json_answer(api_remove_directory, http::body_text("path")))
        .body(RemoveDirectoryBody);
}

}  // namespace routes::library
