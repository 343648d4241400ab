/*
 * Declares the file routes with their parameters and defaults and ties each to its handler. Most
 * go through json_answer, which gets the handler and one reader for each of its arguments; small
 * functions here serve the routes that build their own response or ignore the request. The
 * listings share helpers that declare the filters and sort parameters and others that read them
 * back, so a parameter has to be known on both sides.
 */
#include "routes/files.h"

#include <nlohmann/json.hpp>

#include "http/binder.h"
#include "http/router.h"
#include "routes/files/analysis.h"
#include "routes/files/file_access.h"
#include "routes/files/file_list.h"
#include "routes/files/file_moves.h"
#include "routes/files/seen_marks.h"
#include "routes/files/similar_files.h"
#include "routes/files/viewer_data.h"

namespace routes::files {

namespace {

// A move needs at least one file id and a target path; without a strategy the body counts as
// "ask".
const http::Model MoveRequest(
    "MoveRequest",
    {
        http::field("file_ids", http::list_of(http::integer()).min_items(1)),
        http::field("target_path", http::text()),
        http::field("conflict_strategy", http::text().one_of({"ask", "skip", "rename"}), "ask"),
    });

// The filter parameters of the listings, in their order, each a text that
// is empty by default.
const char* const kListFilters[] = {"folder",   "directory", "search",   "favorite",
                                    "rating",   "tag",       "category", "material",
                                    "filetype", "new",       "ids"};
// Differs from the list above by leaving out "ids" and adding the four print filters. The flags of
// filters_of mirror this, so a new filter has to be added to the array as well as to the reader.
const char* const kPageFilters[] = {"folder",  "directory", "search",   "favorite", "rating",
                                    "tag",     "category",  "material", "filetype", "new",
                                    "printed", "has_gcode", "printer",  "nozzle"};

// The declared filter values of a request; the ones a route does not
// declare stay empty.
FileFilters filters_of(const http::Request& req, bool with_ids, bool with_print_filters) {
    // The ten filters common to both arrays are read unconditionally; the two flags cover what
    // only one of them declares.
    FileFilters f;
    f.folder = req.query_text("folder");
    f.directory = req.query_text("directory");
    f.search = req.query_text("search");
    f.favorite = req.query_text("favorite");
    f.rating = req.query_text("rating");
    f.tag = req.query_text("tag");
    f.category = req.query_text("category");
    f.material = req.query_text("material");
    f.filetype = req.query_text("filetype");
    f.new_ = req.query_text("new");
    if (with_ids) f.ids = req.query_text("ids");
    if (with_print_filters) {
        f.printed = req.query_text("printed");
        f.has_gcode = req.query_text("has_gcode");
        f.printer = req.query_text("printer");
        f.nozzle = req.query_text("nozzle");
    }
    return f;
}

// Readers of the listings' values, for the binder.
FileFilters list_filters_of(const http::Request& req) { return filters_of(req, true, false); }

// Serves both the page and the position route, which must read the same filters: a position is
// only right for the list the page route returns.
FileFilters page_filters_of(const http::Request& req) { return filters_of(req, false, true); }

ListingOrder order_of(const http::Request& req) {
    // Filled by position, so sort has to stay the first member of ListingOrder and order the
    // second.
    return {req.query_text("sort"), req.query_text("order")};
}

http::Response download_file(http::Request& req) {
    return api_download_file(req.path_int("file_id"));
}

http::Response model_xml(http::Request& req) { return api_model_xml(req.path_int("file_id")); }

http::Response model_bin(http::Request& req) { return api_model_bin(req.path_int("file_id")); }

http::Response mark_seen(http::Request& req) {
    api_mark_seen(req.path_int("file_id"));
    // Sent whenever the call returns; an exception from it passes through instead.
    return http::Response::json({{"ok", true}});
}

http::Response mark_all_seen(http::Request&) {
    return http::Response::json({{"marked", api_mark_all_seen()}});
}

// Returns the route it was given, so that further declarations can be chained on. Without
// parameters a listing is sorted by name, ascending.
http::Route& with_sort(http::Route& route) {
    return route.query("sort", http::text(), "name").query("order", http::text(), "asc");
}

// Taking the array by reference lets N follow from its length, so both filter lists fit without a
// count that could go stale.
template <std::size_t N>
http::Route& with_filters(http::Route& route, const char* const (&names)[N]) {
    for (const char* name : names) route.query(name, http::text(), "");
    return route;
}

}  // namespace

void add_routes(http::Router& router) {
    using http::json_answer;
    using http::path_int;
    using http::query_int;
    // The readers stand in the order of the handler's arguments: filters, order, offset, limit.
    // The calls nest from the inside out, so sort and order are declared first, then offset and
    // limit, then the filters.
    with_filters(
        with_sort(router.get("/api/files", json_answer(api_files, list_filters_of, order_of,
                                                       query_int("offset"), query_int("limit"))))
            .query("offset", http::integer(), 0)
            .query("limit", http::integer(), 5000),
        kListFilters);
    // Pages hold 200 files by default, against 5000 in the plain listing. The total is counted
    // unless include_total is "0", so a client that already knows it can spare the count.
    with_filters(with_sort(router.get("/api/files/page",
                                      json_answer(api_files_page, page_filters_of, order_of,
                                                  query_int("offset"), query_int("limit"),
                                                  http::query_text("include_total"))))
                     .query("offset", http::integer(), 0)
                     .query("limit", http::integer(), 200)
                     .query("include_total", http::text(), "1"),
                 kPageFilters);
    // The default 0 for file_id stands for a missing id, which the handler answers with a 400.
    with_filters(with_sort(router
                               .get("/api/files/position",
                                    json_answer(api_file_position, query_int("file_id"),
                                                page_filters_of, order_of))
                               .query("file_id", http::integer(), 0)),
                 kPageFilters);
    router.get("/api/files/{file_id}/download", download_file)
        .path_param("file_id", http::integer());
    router
        .post("/api/files/{file_id}/open-with",
              json_answer(api_open_with_default, path_int("file_id")))
        .path_param("file_id", http::integer());
    router.get("/api/files/{file_id}/model-xml", model_xml).path_param("file_id", http::integer());
    router.get("/api/files/{file_id}/model-bin", model_bin).path_param("file_id", http::integer());
    router.post("/api/files/{file_id}/seen", mark_seen).path_param("file_id", http::integer());
    // An absent force reaches the handler as "", which does not force; only "1" does.
    router
        .post("/api/files/{file_id}/analyze",
              json_answer(api_analyze_file, path_int("file_id"), http::query_text("force")))
        .path_param("file_id", http::integer())
        .query("force", http::text(), "");
    router.post("/api/files/mark-all-seen", mark_all_seen);
    router
        .get("/api/files/{file_id}/similar",
             json_answer(api_files_similar, path_int("file_id"), query_int("limit")))
        .path_param("file_id", http::integer())
        .query("limit", http::integer(), 8);
    // The handler receives the body as a whole, in the form that MoveRequest describes.
    router.post("/api/files/move", json_answer(api_move_files, http::whole_body()))
        .body(MoveRequest);
}

}  // namespace routes::files
