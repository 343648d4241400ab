/*
 * Lists the indexed files, whole or in pages, and tells at which place of a sorted list a file
 * stands. The filters become joins, a condition and parameters, which the count, the page and the
 * position query all share, so the three agree on which files belong to the list. Tags, categories
 * and print counts are fetched separately for the ids of the page and merged when the records are
 * built. The sort order is written down twice, in _page_sql and in earlier_than, and both must
 * change together.
 */
#include "routes/files/file_list.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "core/database.h"
#include "http/response.h"
#include "routes/prints/print_rows.h"

namespace routes::files {

namespace {

using core::sqlite::Connection;
using core::sqlite::Params;
using core::sqlite::Row;
using core::sqlite::Value;
using Json = nlohmann::ordered_json;
using routes::prints::is_truthy;

// full_record reads these by name, so a column it uses must be listed here.
constexpr const char* kRecordColumns =
    "f.id, f.filepath, f.filename, f.directory, f.library_folder, f.filesize, f.is_binary, "
    "f.file_type, f.file_hash, f.triangle_count, f.vertex_count, f.object_count, f.bbox_x, "
    "f.bbox_y, f.bbox_z, f.thumbnail_path, f.file_modified_at, f.favorite, f.rating, f.notes, "
    "f.tmf_title, f.tmf_author, f.tmf_objects, f.tmf_profiles, f.seen, f.geometry_parsed, "
    "f.mesh_errors";

// The shorter set for the cards: without notes, bounding box, vertex count and the tmf_ columns,
// which keeps a page small.
constexpr const char* kCardColumns =
    "f.id, f.filepath, f.filename, f.directory, f.library_folder, f.filesize, f.file_hash, "
    "f.file_type, f.triangle_count, f.object_count, f.thumbnail_path, f.file_modified_at, "
    "f.favorite, f.rating, f.seen, f.geometry_parsed, f.mesh_errors";

// Begins with a comma because it is appended to kCardColumns. The gm_ aliases keep these names
// apart from the file's own columns.
constexpr const char* kGcodeColumns =
    ", gm.printer_model as gm_printer, gm.nozzle_diameter as gm_nozzle, gm.filament_type as "
    "gm_material, gm.filament_color as gm_color, gm.estimated_time_min as gm_time, "
    "gm.filament_weight_g as gm_weight, gm.total_layers as gm_layers, gm.layer_height_gcode as "
    "gm_layer_h, gm.printed_at as gm_printed_at";

// The inner query picks the one embedded record with the highest id, so a file with several still
// yields a single row. Being a LEFT JOIN, it keeps files without a record, with NULL in the gm
// columns.
constexpr const char* kGcodeJoin =
    "LEFT JOIN print_log gm ON gm.id = (SELECT pl.id FROM print_log pl WHERE pl.file_id = f.id "
    "AND pl.embedded_in_3mf = 1 ORDER BY pl.id DESC LIMIT 1)";

// The value, or fallback when it is NULL.
Json or_null(const Value& v, const Json& fallback) { return v.is_null() ? fallback : v.to_json(); }

// The value, or fallback when it is false in Python's sense (NULL, 0, "").
Json or_falsy(const Value& v, const Json& fallback) {
    return is_truthy(v) ? v.to_json() : fallback;
}

Json thumbnail_url(const Value& v) {
    // The type test guards as_text: a value that isn't text gives null rather than a URL.
    if (!is_truthy(v) || v.type() != Value::Type::Text) return nullptr;
    return "/api/thumbnails/" + v.as_text();
}

// The position query appends further terms with AND, so where_sql has to hold a WHERE with a
// condition even if no filter is set.
std::string listing_tail(const FileQueryParts& parts) {
    return "FROM stl_files f " + join_text(parts) + " " + parts.where_sql;
}

// Without joins every row is a distinct file: a plain count spares the set of
// seen ids, and a page without DISTINCT skips the rows before its offset
// without reading them (with DISTINCT, SQLite reads each row's columns first).
bool rows_are_distinct(const FileQueryParts& parts) { return parts.joins.empty(); }

std::int64_t count_files(Connection& conn, const FileQueryParts& parts) {
    // A join can repeat a file, for instance once for each matching row, so ids are then counted
    // once each.
    const char* count = rows_are_distinct(parts) ? "COUNT(*)" : "COUNT(DISTINCT f.id)";
    return conn
        .execute(std::string("SELECT ") + count + " as cnt " + listing_tail(parts), parts.params)
        .at(0)["cnt"]
        .as_int();
}

std::vector<Row> page_rows(Connection& conn, const FileQueryParts& parts, const char* columns,
                           const ListingOrder& order, std::int64_t offset, std::int64_t limit) {
    // The placeholders are filled from left to right: the filters' values first, then limit, then
    // offset, as in "LIMIT ? OFFSET ?" at the end of _page_sql.
    Params params = parts.params;
    params.emplace_back(static_cast<long long>(limit));
    params.emplace_back(static_cast<long long>(offset));
    return conn.execute(_page_sql(parts, columns, order), params);
}

std::vector<std::int64_t> row_ids(const std::vector<Row>& rows) {
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const Row& row : rows) ids.push_back(row["id"].as_int());
    return ids;
}

using EntryLists = std::map<std::int64_t, Json>;

// Tag or category entries per file id: {"id", "name", <third member>}.
EntryLists load_entries(Connection& conn, const std::string& sql_head,
                        const std::vector<std::int64_t>& ids, const char* third) {
    EntryLists lists;
    // The columns are read by position, so each sql_head must select the file id, the entry's id,
    // its name and the third member in this order, and end where the list of ids is to follow.
    for (const Row& row : rows_for_id_chunks(conn, sql_head, ids)) {
        Json entry = Json::object();
        entry["id"] = row[1].to_json();
        entry["name"] = row[2].to_json();
        entry[third] = row[3].to_json();
        // Creates the array at a file's first entry and finds it again for later ones, so the
        // entries keep the order of the rows.
        auto [it, added] = lists.try_emplace(row[0].as_int(), Json::array());
        it->second.push_back(std::move(entry));
    }
    return lists;
}

Json entries_of(const EntryLists& lists, std::int64_t id) {
    // A file without entries has no key in the map and gets an empty array, so clients can loop
    // over it without a test.
    const auto it = lists.find(id);
    return it == lists.end() ? Json::array() : it->second;
}

std::int64_t count_of(const std::map<std::int64_t, std::int64_t>& counts, std::int64_t id) {
    // Files without a count are absent from the map, which means 0.
    const auto it = counts.find(id);
    return it == counts.end() ? 0 : it->second;
}

// The members both records begin with.
Json record_head(const Row& row) {
    Json r = Json::object();
    r["id"] = row["id"].to_json();
    r["filepath"] = row["filepath"].to_json();
    r["filename"] = row["filename"].to_json();
    r["directory"] = row["directory"].to_json();
    r["library_folder"] = row["library_folder"].to_json();
    r["filesize"] = row["filesize"].to_json();
    return r;
}

// What the page's files need beyond their own rows, keyed by file id; an id may be missing from
// each map.
struct PageLookups {
    std::map<std::int64_t, std::int64_t> print_counts;
    EntryLists tags, categories;
};

Json full_record(const Row& row, const PageLookups& lookups) {
    const std::int64_t id = row["id"].as_int();
    Json r = record_head(row);
    r["is_binary"] = is_truthy(row["is_binary"]);
    r["file_type"] = or_falsy(row["file_type"], "stl");
    // or_null replaces only NULL, while or_falsy also replaces 0 and "". An object_count of 0
    // therefore becomes 1 below, but an empty note stays as it is.
    r["file_hash"] = or_null(row["file_hash"], "");
    r["triangle_count"] = row["triangle_count"].to_json();
    r["vertex_count"] = row["vertex_count"].to_json();
    r["object_count"] = or_falsy(row["object_count"], 1);
    r["bbox"] =
        Json::array({row["bbox_x"].to_json(), row["bbox_y"].to_json(), row["bbox_z"].to_json()});
    r["thumbnail"] = thumbnail_url(row["thumbnail_path"]);
    r["modified"] = row["file_modified_at"].to_json();
    r["favorite"] = is_truthy(row["favorite"]);
    r["rating"] = row["rating"].to_json();
    r["notes"] = or_null(row["notes"], "");
    r["tags"] = entries_of(lookups.tags, id);
    r["categories"] = entries_of(lookups.categories, id);
    r["print_count"] = count_of(lookups.print_counts, id);
    r["tmf_title"] = or_null(row["tmf_title"], "");
    r["tmf_author"] = or_null(row["tmf_author"], "");
    r["tmf_objects"] = or_null(row["tmf_objects"], "[]");
    r["tmf_profiles"] = or_null(row["tmf_profiles"], "[]");
    // NULL counts as not seen here, whereas card_record takes it as seen.
    r["seen"] = is_truthy(row["seen"]);
    // NULL counts as parsed: NULL gives true, 1 gives true and only a stored false value such as 0
    // gives false.
    r["geometry_parsed"] = row["geometry_parsed"].is_null() || is_truthy(row["geometry_parsed"]);
    r["mesh_errors"] = or_null(row["mesh_errors"], "");
    return r;
}

// For a file without an embedded print record all gm columns are NULL, so the member is still
// complete, with "" and 0 throughout.
Json gcode_member(const Row& row) {
    Json g = Json::object();
    g["printer"] = or_falsy(row["gm_printer"], "");
    g["nozzle"] = or_falsy(row["gm_nozzle"], 0);
    g["material"] = or_falsy(row["gm_material"], "");
    g["color"] = or_falsy(row["gm_color"], "");
    g["time_min"] = or_falsy(row["gm_time"], 0);
    g["weight_g"] = or_falsy(row["gm_weight"], 0);
    g["layers"] = or_falsy(row["gm_layers"], 0);
    g["layer_h"] = or_falsy(row["gm_layer_h"], 0);
    g["printed_at"] = or_falsy(row["gm_printed_at"], "");
    return g;
}

Json card_record(const Row& row, const std::map<std::int64_t, std::int64_t>& print_counts,
                 bool gcode_mode) {
    const std::int64_t id = row["id"].as_int();
    Json r = record_head(row);
    r["file_hash"] = or_falsy(row["file_hash"], "");
    r["file_type"] = or_falsy(row["file_type"], "stl");
    r["triangle_count"] = row["triangle_count"].to_json();
    r["object_count"] = or_falsy(row["object_count"], 1);
    r["thumbnail"] = thumbnail_url(row["thumbnail_path"]);
    r["modified"] = row["file_modified_at"].to_json();
    r["favorite"] = is_truthy(row["favorite"]);
    // An unrated file gets 0 here, while the full record passes the NULL on as null.
    r["rating"] = or_falsy(row["rating"], 0);
    r["seen"] = row["seen"].is_null() || is_truthy(row["seen"]);
    r["geometry_parsed"] = row["geometry_parsed"].is_null() || is_truthy(row["geometry_parsed"]);
    r["mesh_errors"] = or_falsy(row["mesh_errors"], "");
    r["print_count"] = count_of(print_counts, id);
    // The gm columns are selected only in this mode, so they can't be read in any other.
    if (gcode_mode) r["gcode"] = gcode_member(row);
    return r;
}

// The total comes as JSON rather than a number because the page route may leave it null.
Json listing_answer(Json total, std::int64_t offset, std::int64_t limit, Json files) {
    Json answer = Json::object();
    answer["total"] = std::move(total);
    answer["offset"] = offset;
    answer["limit"] = limit;
    answer["files"] = std::move(files);
    return answer;
}

// The part of the position count that the sort column decides, with the
// database's NULL order: NULL before every value ascending, after it
// descending.
struct EarlierCondition {
    std::string sql;
    Params params;
};

// Builds the condition for the rows that stand before the given one, with the id deciding between
// equal values. For value 5 and id 7 ascending these are NULL, everything below 5, and 5 with an
// id below 7; descending, everything above 5, and 5 with an id above 7.
EarlierCondition earlier_than(const SortSql& sort, const Value& value, std::int64_t file_id) {
    const std::string& col = sort.column;
    const Value id(static_cast<long long>(file_id));
    const bool ascending = sort.direction == "ASC";
    // Needs its own branch because a comparison with NULL is never true in SQL, so "= ?" would
    // find none of the rows that share the NULL.
    if (value.is_null()) {
        if (ascending) return {"(" + col + " IS NULL AND f.id < ?)", {id}};
        return {"(" + col + " IS NOT NULL OR f.id > ?)", {id}};
    }
    if (ascending) {
        return {"(" + col + " IS NULL OR " + col + " < ? OR (" + col + " = ? AND f.id < ?))",
                {value, value, id}};
    }
    // NULL rows come last in this direction, and both comparisons leave them out by themselves.
    return {"(" + col + " > ? OR (" + col + " = ? AND f.id > ?))", {value, value, id}};
}

}  // namespace

std::string _page_sql(const FileQueryParts& parts, std::string_view columns,
                      const ListingOrder& order) {
    const SortSql sort = _get_sort_sql(order.sort, order.order);
    const char* select = rows_are_distinct(parts) ? "SELECT " : "SELECT DISTINCT ";
    // The id as second key, in the same direction, makes the order unambiguous. Without it, files
    // of equal value could change places between two queries and appear on two pages or on none.
    return select + std::string(columns) + " " + listing_tail(parts) + " ORDER BY " + sort.column +
           " " + sort.direction + ", f.id " + sort.direction + " LIMIT ? OFFSET ?";
}

Json api_files(const FileFilters& filters, const ListingOrder& order, std::int64_t offset,
               std::int64_t limit) {
    FileFilters list_filters = filters;
    // This listing doesn't offer the print filters, so they are emptied even if a caller has set
    // them.
    list_filters.printed = list_filters.has_gcode = list_filters.printer = list_filters.nozzle = "";
    const FileQueryParts parts = _build_file_query_parts(list_filters);
    std::int64_t total = 0;
    std::vector<Row> rows;
    PageLookups lookups;
    core::database::db_session([&](Connection& conn) {
        total = count_files(conn, parts);
        rows = page_rows(conn, parts, kRecordColumns, order, offset, limit);
        // The lookups cover only the ids on this page, so their cost follows the limit and not the
        // size of the library.
        const std::vector<std::int64_t> ids = row_ids(rows);
        lookups.print_counts = _load_print_counts(conn, ids);
        lookups.tags = load_entries(conn,
                                    "SELECT ft.file_id, t.id, t.name, t.color FROM file_tags ft "
                                    "JOIN tags t ON ft.tag_id=t.id WHERE ft.file_id IN ",
                                    ids, "color");
        lookups.categories =
            load_entries(conn,
                         "SELECT fc.file_id, c.id, c.name, c.icon FROM file_categories fc JOIN "
                         "categories c ON fc.category_id=c.id WHERE fc.file_id IN ",
                         ids, "icon");
    });
    // The rows are held in memory, so the records can be built after the session has ended.
    Json files = Json::array();
    for (const Row& row : rows) files.push_back(full_record(row, lookups));
    return listing_answer(total, offset, limit, std::move(files));
}

Json api_files_page(const FileFilters& filters, const ListingOrder& order, std::int64_t offset,
                    std::int64_t limit, const std::string& include_total) {
    FileFilters page_filters = filters;
    // The page route doesn't filter by ids; api_file_position drops them as well, so both work on
    // the same list.
    page_filters.ids.clear();
    const FileQueryParts parts = _build_file_query_parts(page_filters);
    const bool gcode_mode = page_filters.has_gcode == "1";
    // The G-code view's join adds at most one print record per file: it
    // changes the columns, never the count or the order.
    FileQueryParts page_parts = parts;
    // Goes into the copy only, so the count below runs without it. The added join also makes
    // rows_are_distinct false, so the G-code page is selected with DISTINCT even if no filter
    // brings a join.
    if (gcode_mode) page_parts.joins.emplace_back(kGcodeJoin);
    const std::string columns = std::string(kCardColumns) + (gcode_mode ? kGcodeColumns : "");

    // Stays null when the client sends include_total as "0", which tells "not counted" apart from
    // a total of 0.
    Json total = nullptr;
    std::vector<Row> rows;
    std::map<std::int64_t, std::int64_t> print_counts;
    core::database::db_session([&](Connection& conn) {
        // Any value other than "0" counts, the empty one included.
        if (include_total != "0") total = count_files(conn, parts);
        rows = page_rows(conn, page_parts, columns.c_str(), order, offset, limit);
        print_counts = _load_print_counts(conn, row_ids(rows));
    });
    Json files = Json::array();
    for (const Row& row : rows) files.push_back(card_record(row, print_counts, gcode_mode));
    return listing_answer(std::move(total), offset, limit, std::move(files));
}

Json api_file_position(std::int64_t file_id, const FileFilters& filters,
                       const ListingOrder& order) {
    // 0 is the route's default for a missing id.
    if (file_id == 0) throw http::HttpError(400, std::string("file_id required"));
    FileFilters page_filters = filters;
    page_filters.ids.clear();
    const FileQueryParts parts = _build_file_query_parts(page_filters);
    const SortSql sort = _get_sort_sql(order.sort, order.order);
    const std::int64_t position = core::database::db_session([&](Connection& conn) {
        Params lookup = parts.params;
        lookup.emplace_back(static_cast<long long>(file_id));
        // Fetches the file's own sort value under the same filters, which also shows whether the
        // file is in the list at all.
        const auto found = conn.execute(
            "SELECT " + sort.column + " as sv, f.id " + listing_tail(parts) + " AND f.id = ?",
            lookup);
        // -1 says that the file is unknown or filtered out; it can't be mistaken for a place,
        // since those start at 0.
        if (found.empty()) return std::int64_t{-1};
        const EarlierCondition earlier = earlier_than(sort, found[0]["sv"], file_id);
        Params params = parts.params;
        // The values of the earlier condition follow those of the filters, just as its text
        // follows theirs in the statement.
        params.insert(params.end(), earlier.params.begin(), earlier.params.end());
        // The number of files before this one is its place counted from 0. With 450 earlier files
        // and pages of 200, the file is on the page that starts at offset 400. Repeats caused by
        // joins are counted once.
        return conn
            .execute(
                "SELECT COUNT(DISTINCT f.id) as cnt " + listing_tail(parts) + " AND " + earlier.sql,
                params)
            .at(0)["cnt"]
            .as_int();
    });
    return Json{{"position", position}};
}

}  // namespace routes::files
