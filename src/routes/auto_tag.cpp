/*
 * Binds the auto-tag functions to HTTP routes. Handlers whose arguments map straight to path or
 * query values go through http::json_answer; the others wrap a bare count in a named JSON key or
 * first convert the body. For the apply route the body models supply defaults, confirmed_links
 * turns the JSON into ConfirmedLinks, and api_auto_tag_apply stores them.
 */
#include "routes/auto_tag.h"

#include <nlohmann/json.hpp>

#include "http/binder.h"
#include "http/router.h"
#include "routes/auto_tag/file_suggestions.h"
#include "routes/auto_tag/library_run.h"
#include "routes/auto_tag/word_cloud.h"

namespace routes::auto_tag {

namespace {

using http::field;
using http::integer;
using http::Json;
using http::list_of;

const http::Model AutoTagSuggestionItem("AutoTagSuggestionItem",
                                        {
                                            field("file_id", integer().nullable(), nullptr),
                                            field("tag_ids", list_of(integer()), Json::array()),
                                            field("category_ids", list_of(integer()),
                                                  Json::array()),
                                        });

// Must stay below AutoTagSuggestionItem: objects at namespace scope in one source file are
// initialised in the order they are defined, and this one uses the other.
const http::Model AutoTagApplyBody(
    "AutoTagApplyBody",
    {field("suggestions", list_of(http::model(AutoTagSuggestionItem)), Json::array())});

// Reads its keys without checking for them, which on a const JSON object is only valid when they
// exist; the defaults of the body model cover omitted ones. So {"file_id": 7, "tag_ids": [1, 2]}
// becomes 7, {1, 2} and an empty category list, while a null file id becomes an empty optional,
// which the apply step skips.
std::vector<ConfirmedLinks> confirmed_links(const Json& suggestions) {
    std::vector<ConfirmedLinks> items;
    for (const Json& item : suggestions) {
        const Json& file_id = item["file_id"];
        items.push_back(
            {file_id.is_null() ? std::nullopt : std::optional(file_id.get<std::int64_t>()),
             item["tag_ids"].get<std::vector<std::int64_t>>(),
             item["category_ids"].get<std::vector<std::int64_t>>()});
    }
    return items;
}

http::Response auto_tag_run(http::Request& req) {
    return http::Response::json({{"affected", api_auto_tag_run(req.query_bool("overwrite"))}});
}

http::Response auto_tag_cleanup(http::Request& req) {
    return http::Response::json({{"removed", api_auto_tag_cleanup(req.path_int("cat_id"))}});
}

http::Response auto_tag_apply(http::Request& req) {
    return http::Response::json(
        {{"applied", api_auto_tag_apply(confirmed_links(req.body()["suggestions"]))}});
}

}  // namespace

void add_routes(http::Router& router) {
    router
        .post("/api/files/{file_id}/auto-tag",
              http::json_answer(api_auto_tag_single, http::path_int("file_id")))
        .path_param("file_id", integer());
    router.post("/api/auto-tag/run", auto_tag_run).query("overwrite", http::boolean(), false);
    router.post("/api/auto-tag/cleanup/{cat_id}", auto_tag_cleanup).path_param("cat_id", integer());
    router
        .get("/api/auto-tag/word-cloud",
             http::json_answer(api_auto_tag_word_cloud, http::query_int("min_count"),
                               http::query_int("limit")))
        .query("min_count", integer(), 3)
        .query("limit", integer(), 80);
    router.post("/api/auto-tag/apply", auto_tag_apply).body(AutoTagApplyBody);
}

}  // namespace routes::auto_tag
