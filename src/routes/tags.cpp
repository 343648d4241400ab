/*
 * Binds the tag and category paths to their handlers. Where a function's arguments can be taken
 * straight from the request, json_answer wraps it together with one binder per argument; the other
 * routes use the small handlers here, which read the request and build the answer themselves.
 * Validation and database work stay in the functions called, and their errors pass through these
 * handlers uncaught.
 */
#include "routes/tags.h"

#include <nlohmann/json.hpp>

#include "http/binder.h"
#include "http/router.h"
#include "routes/tags/category_routes.h"
#include "routes/tags/category_scan.h"
#include "routes/tags/label_rows.h"
#include "routes/tags/suggested_categories.h"
#include "routes/tags/tag_routes.h"

namespace routes::tags {

namespace {

using http::field;
using http::Json;
using http::text;

const http::Model CreateTagBody("CreateTagBody",
                                {field("name", text(), ""), field("color", text(), "")});

const http::Model UpdateTagBody("UpdateTagBody", {field("name", text().nullable(), nullptr),
                                                  field("color", text().nullable(), nullptr)});

// A missing name becomes empty text, which required_name then refuses with 400.
const http::Model CreateCategoryBody("CreateCategoryBody", {field("name", text(), ""),
                                                            field("icon", text(), "\U0001F4C1"),
                                                            field("keywords", text(), "")});

// Null stands for "leave as it is" and differs from empty text: an empty icon or keyword list is
// stored, an empty name is refused.
const http::Model UpdateCategoryBody("UpdateCategoryBody",
                                     {field("name", text().nullable(), nullptr),
                                      field("icon", text().nullable(), nullptr),
                                      field("keywords", text().nullable(), nullptr)});

// delete_label reports nothing back, so the id is echoed even if no such tag existed.
http::Response delete_tag(http::Request& req) {
    const std::int64_t tag_id = req.path_int("tag_id");
    delete_label(kTag, tag_id);
    return http::Response::json({{"deleted", tag_id}});
}

// Removes the links only; the tag itself stays. "removed" is 0 when it had none.
http::Response untag_all_from_tag(http::Request& req) {
    const std::int64_t tag_id = req.path_int("tag_id");
    return http::Response::json({{"tag_id", tag_id}, {"removed", untag_all(kTag, tag_id)}});
}

// Only reads, so a client can ask what an import would add; "total" is the size of the built-in
// table.
http::Response check_suggested_categories(http::Request&) {
    return http::Response::json(
        {{"missing", count_missing_suggestions()}, {"total", SUGGESTED_CATEGORIES.size()}});
}

// Repeating the import is harmless: names already present are skipped, and "added" is then 0.
http::Response import_suggestions(http::Request&) {
    const std::int64_t added = import_suggested_categories();
    return http::Response::json(
        {{"ok", true}, {"added", added}, {"total", SUGGESTED_CATEGORIES.size()}});
}

// Gathers the three optional fields into the one CategoryChange that api_update_category expects,
// which is why this route has its own handler.
http::Response update_category(http::Request& req) {
    const CategoryChange change{req.body_optional_text("name"), req.body_optional_text("icon"),
                                req.body_optional_text("keywords")};
    return http::Response::json(api_update_category(req.path_int("cat_id"), change));
}

http::Response delete_category(http::Request& req) {
    const std::int64_t cat_id = req.path_int("cat_id");
    api_delete_category(cat_id);
    return http::Response::json({{"deleted", cat_id}});
}

// The category keeps its keywords, so a later auto-scan assigns the matching files again.
http::Response untag_all_from_category(http::Request& req) {
    const std::int64_t cat_id = req.path_int("cat_id");
    return http::Response::json(
        {{"category_id", cat_id}, {"removed", untag_all(kCategory, cat_id)}});
}

}  // namespace

// The path names in braces must agree with the names given to path_param and to the path_int calls
// that read them.
void add_routes(http::Router& router) {
    const http::Type id = http::integer();
    router.get("/api/tags", http::json_answer(api_tags));
    router
        .post("/api/tags",
              http::json_answer(api_create_tag, http::body_text("name"), http::body_text("color")))
        .body(CreateTagBody);
    router
        .put("/api/tags/{tag_id}",
             http::json_answer(api_update_tag, http::path_int("tag_id"),
                               http::body_optional_text("name"), http::body_optional_text("color")))
        .path_param("tag_id", id)
        .body(UpdateTagBody);
    router.del("/api/tags/{tag_id}", delete_tag).path_param("tag_id", id);
    router.post("/api/tags/{tag_id}/untag-all", untag_all_from_tag).path_param("tag_id", id);
    router.get("/api/categories", http::json_answer(api_categories));
    // The binders follow the parameter order of api_create_category. All three are texts, so the
    // compiler would not notice a swap.
    router
        .post("/api/categories",
              http::json_answer(api_create_category, http::body_text("name"),
                                http::body_text("icon"), http::body_text("keywords")))
        .body(CreateCategoryBody);
    // "suggestions" stands where other routes have {cat_id}. Only PUT and DELETE use the bare id
    // path, so the methods keep them apart; a GET or POST on it would overlap with these two.
    router.get("/api/categories/suggestions", check_suggested_categories);
    router.post("/api/categories/suggestions", import_suggestions);
    router.put("/api/categories/{cat_id}", update_category)
        .path_param("cat_id", id)
        .body(UpdateCategoryBody);
    router.del("/api/categories/{cat_id}", delete_category).path_param("cat_id", id);
    router.post("/api/categories/{cat_id}/untag-all", untag_all_from_category)
        .path_param("cat_id", id);
    // Takes no body: the scan works with the keywords stored for the category.
    router
        .post("/api/categories/{cat_id}/auto-scan",
              http::json_answer(api_auto_scan_category, http::path_int("cat_id")))
        .path_param("cat_id", id);
}

}  // namespace routes::tags
