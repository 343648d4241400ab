#include "routes/library.h"

#include <nlohmann/json.hpp>

#include "http/router.h"
#include "routes/library/background.h"
#include "routes/library/directory_cleanup.h"
#include "routes/library/library_folders.h"

namespace routes::library {

namespace {

const http::Model AddFolderBody("AddFolderBody",
                                {
                                    http::field("path", http::text(), ""),
                                    http::field("name", http::text().nullable(), nullptr),
                                });

const http::Model ReorderFoldersBody("ReorderFoldersBody",
                                     {http::field("order", http::list_of(http::text()),
                                                  http::Json::array())});

const http::Model RemoveFolderBody("RemoveFolderBody", {http::field("path", http::text(), "")});

const http::Model RemoveDirectoryBody("RemoveDirectoryBody",
                                      {http::field("path", http::text(), "")});

std::string body_text(const http::Request& req, const char* member) {
    return req.body()[member].get<std::string>();
}

http::Response list_library_folders(http::Request&) {
    return http::Response::json(api_list_library_folders());
}

http::Response add_library_folder(http::Request& req) {
    return http::Response::json(api_add_library_folder(body_text(req, "path"), req.body()["name"]));
}

http::Response reorder_library_folders(http::Request& req) {
    api_reorder_library_folders(req.body()["order"].get<std::vector<std::string>>());
    return http::Response::json({{"ok", true}});
}

http::Response remove_library_folder(http::Request& req) {
    return http::Response::json(api_remove_library_folder(body_text(req, "path")));
}

http::Response list_cleaning_folders(http::Request&) {
    return http::Response::json(cleaning_folders());
}

http::Response remove_directory(http::Request& req) {
    return http::Response::json(api_remove_directory(body_text(req, "path")));
}

}  // namespace

void add_routes(http::Router& router) {
    router.get("/api/library/folders", list_library_folders);
    router.post("/api/library/folders/add", add_library_folder).body(AddFolderBody);
    router.put("/api/library/folders/reorder", reorder_library_folders).body(ReorderFoldersBody);
    router.del("/api/library/folders", remove_library_folder).body(RemoveFolderBody);
    router.get("/api/library/cleaning", list_cleaning_folders);
    router.del("/api/library/directory", remove_directory).body(RemoveDirectoryBody);
}

}  // namespace routes::library
