/*
 * Connects the addresses for ratings, favourites, notes, tags and categories with the functions
 * that write them. Each handler takes the ids from the path or the body, calls one writing
 * function and builds the JSON answer from its result or from the request. No handler touches the
 * database itself; errors such as a 404 or 400 are thrown below and pass through. The body models
 * stand apart from the handlers and are tied to them only in add_routes, so a field name must
 * agree in both.
 */
#include "routes/metadata.h"

#include <nlohmann/json.hpp>

#include "http/router.h"
#include "routes/metadata/bulk_metadata.h"
#include "routes/metadata/file_metadata.h"

namespace routes::metadata {

namespace {

using http::field;
using http::integer;
using http::Json;
using http::list_of;
using Ids = std::vector<std::int64_t>;

const http::Model RatingBody("RatingBody", {field("rating", integer(), 0)});

const http::Model NotesBody("NotesBody", {field("notes", http::text(), "")});

const http::Model FileTagsBody("FileTagsBody",
                               {field("tag_ids", list_of(integer()), Json::array())});

const http::Model FileCategoriesBody("FileCategoriesBody",
                                     {field("category_ids", list_of(integer()), Json::array())});

const http::Model BulkCategoriesBody("BulkCategoriesBody",
                                     {
                                         field("file_ids", list_of(integer()), Json::array()),
                                         field("category_ids", list_of(integer()), Json::array()),
                                         field("mode", http::text(), "add"),
                                     });

const http::Model BulkFavoriteBody("BulkFavoriteBody",
                                   {
                                       field("file_ids", list_of(integer()), Json::array()),
                                       field("favorite", http::boolean(), true),
                                   });

// Repetitions are removed first because the ids are updated in chunks: an id that stood in two
// chunks would be counted twice in "updated".
http::Response bulk_favorite(http::Request& req) {
    const bool favorite = req.body()["favorite"].get<bool>();
    const std::int64_t updated =
        api_bulk_favorite(distinct_ids(req.body_ints("file_ids")), favorite);
    return http::Response::json({{"updated", updated}, {"favorite", favorite}});
}

// "favorite" is the stored number 0 or 1 here, whereas the bulk route gives back the boolean of
// its request.
http::Response toggle_favorite(http::Request& req) {
    const std::int64_t file_id = req.path_int("file_id");
    return http::Response::json({{"id", file_id}, {"favorite", api_toggle_favorite(file_id)}});
}

http::Response set_rating(http::Request& req) {
    const std::int64_t file_id = req.path_int("file_id");
    // The answer carries the value that was stored, not the one sent: a request with 9 is answered
    // with 5.
    const std::int64_t rating = api_set_rating(file_id, req.body()["rating"].get<std::int64_t>());
    return http::Response::json({{"id", file_id}, {"rating", rating}});
}

http::Response set_notes(http::Request& req) {
    const std::int64_t file_id = req.path_int("file_id");
    const std::string notes = req.body()["notes"].get<std::string>();
    api_set_notes(file_id, notes);
    return http::Response::json({{"id", file_id}, {"notes", notes}});
}

// The answer gives the ids back as they were sent, repetitions included; it is not read from the
// table.
http::Response set_file_tags(http::Request& req) {
    const std::int64_t file_id = req.path_int("file_id");
    const Ids tag_ids = req.body_ints("tag_ids");
    replace_file_links(file_id, LinkKind::tags, tag_ids);
    return http::Response::json({{"id", file_id}, {"tag_ids", tag_ids}});
}

http::Response set_file_categories(http::Request& req) {
    const std::int64_t file_id = req.path_int("file_id");
    const Ids category_ids = req.body_ints("category_ids");
    replace_file_links(file_id, LinkKind::categories, category_ids);
    return http::Response::json({{"id", file_id}, {"category_ids", category_ids}});
}

http::Response bulk_categories(http::Request& req) {
    const std::string mode = req.body()["mode"].get<std::string>();
    // Checked before anything else, so that an unknown mode is refused even when the file list is
    // empty.
    check_bulk_mode(mode);
    const Ids file_ids = distinct_ids(req.body_ints("file_ids"));
    const Ids cat_ids = distinct_ids(req.body_ints("category_ids"));
    // api_bulk_categories needs at least one file. An empty list is answered with 0 here, and the
    // category ids are then not checked against the database.
    const std::int64_t updated =
        file_ids.empty() ? 0 : api_bulk_categories(file_ids, cat_ids, mode);
    return http::Response::json({{"updated", updated}, {"mode", mode}, {"category_ids", cat_ids}});
}

}  // namespace

// The name given to path_param has to equal the placeholder in the address and the name the
// handler passes to path_int. The bulk addresses end in "bulk" and the others in their own word,
// so no address fits both kinds.
void add_routes(http::Router& router) {
    router.post("/api/files/favorite/bulk", bulk_favorite).body(BulkFavoriteBody);
    router.post("/api/files/{file_id}/favorite", toggle_favorite).path_param("file_id", integer());
    router.post("/api/files/{file_id}/rating", set_rating)
        .path_param("file_id", integer())
        .body(RatingBody);
    router.post("/api/files/{file_id}/notes", set_notes)
        .path_param("file_id", integer())
        .body(NotesBody);
    router.post("/api/files/{file_id}/tags", set_file_tags)
        .path_param("file_id", integer())
        .body(FileTagsBody);
    router.post("/api/files/{file_id}/categories", set_file_categories)
        .path_param("file_id", integer())
        .body(FileCategoriesBody);
    router.post("/api/files/categories/bulk", bulk_categories).body(BulkCategoriesBody);
}

}  // namespace routes::metadata
