/*
 * Gathers the sidebar's figures by running a series of reading queries on one connection and
 * putting their results into one JSON object. The file figures are sums over grouped counts of
 * visible files, while tags and categories are joined to the files in a way that keeps those
 * without any. The print figures, materials, printers and nozzles come from print_log alone, so
 * hidden files count there too.
 */
#include "routes/folders/sidebar.h"

#include <nlohmann/json.hpp>
#include <string>

#include "core/database.h"
#include "core/startup.h"

namespace routes::folders {

namespace {

using Json = nlohmann::ordered_json;
using core::database::Connection;
using core::sqlite::Row;
using core::sqlite::Value;

// Every file figure in one pass over a narrow index: the visible rows are
// counted per combination of the columns the figures test, and the figures
// sum those counts.
constexpr const char* kTotalsSql =
    "SELECT SUM(n) as total, "
    "SUM(CASE WHEN favorite = 1 THEN n ELSE 0 END) as favorites, "
    "SUM(CASE WHEN seen = 0 THEN n ELSE 0 END) as new_files, "
    "SUM(CASE WHEN rating = 5 THEN n ELSE 0 END) as r5, "
    "SUM(CASE WHEN rating = 4 THEN n ELSE 0 END) as r4, "
    "SUM(CASE WHEN rating = 3 THEN n ELSE 0 END) as r3, "
    "SUM(CASE WHEN rating = 2 THEN n ELSE 0 END) as r2, "
    "SUM(CASE WHEN rating = 1 THEN n ELSE 0 END) as r1, "
    "SUM(CASE WHEN LOWER(file_type) = 'stl' THEN n ELSE 0 END) as stl, "
    "SUM(CASE WHEN LOWER(file_type) = '3mf' THEN n ELSE 0 END) as tmf, "
    "SUM(CASE WHEN LOWER(file_type) = 'obj' THEN n ELSE 0 END) as obj, "
    "SUM(CASE WHEN LOWER(file_type) IN ('step', 'stp') THEN n ELSE 0 END) as step, "
    "SUM(CASE WHEN file_type = 'f3d' THEN n ELSE 0 END) as f3d, "
    "SUM(CASE WHEN file_type = 'gcode' THEN n ELSE 0 END) as gcode_files "
    "FROM (SELECT favorite, seen, rating, file_type, COUNT(*) as n FROM stl_files "
    "WHERE hidden = 0 GROUP BY favorite, seen, rating, file_type)";

// The LEFT JOINs keep tags without files, and the hidden test stands in the join condition because
// in a WHERE clause it would drop tags that have no visible file. COUNT(f.id) skips the NULLs of
// failed joins: a tag on three files, one of them hidden, counts 2, and an unused tag counts 0.
constexpr const char* kTagsSql =
    "SELECT t.id, t.name, t.color, COUNT(f.id) as count FROM tags t "
    "LEFT JOIN file_tags ft ON t.id = ft.tag_id "
    "LEFT JOIN stl_files f ON ft.file_id = f.id AND f.hidden = 0 "
    "GROUP BY t.id ORDER BY t.name";

// Joined like the tags, so a category without visible files is listed with 0; missing keywords are
// given as an empty text instead of null.
constexpr const char* kCategoriesSql =
    "SELECT c.id, c.name, c.icon, COALESCE(c.keywords, '') as keywords, COUNT(f.id) as count "
    "FROM categories c "
    "LEFT JOIN file_categories fc ON c.id = fc.category_id "
    "LEFT JOIN stl_files f ON fc.file_id = f.id AND f.hidden = 0 "
    "GROUP BY c.id ORDER BY c.name";

// A file may have several rows in print_log; DISTINCT counts it once per material. A file with
// rows for two materials counts under both, so the figures can add up to more than the number of
// files.
constexpr const char* kMaterialsSql =
    "SELECT filament_type as material, COUNT(DISTINCT file_id) as file_count FROM print_log "
    "WHERE filament_type IS NOT NULL AND filament_type != '' AND embedded_in_3mf = 1 "
    "GROUP BY filament_type ORDER BY filament_type";

// Null and empty models are filtered out, or they would form groups of their own in the list.
constexpr const char* kPrintersSql =
    "SELECT printer_model, COUNT(DISTINCT file_id) as file_count FROM print_log "
    "WHERE printer_model IS NOT NULL AND printer_model != '' AND embedded_in_3mf = 1 "
    "GROUP BY printer_model ORDER BY printer_model";

// The diameter is tested as a number, so zero and negative values are left out as empty names are
// above.
constexpr const char* kNozzlesSql =
    "SELECT nozzle_diameter, COUNT(DISTINCT file_id) as file_count FROM print_log "
    "WHERE nozzle_diameter IS NOT NULL AND nozzle_diameter > 0 AND embedded_in_3mf = 1 "
    "GROUP BY nozzle_diameter ORDER BY nozzle_diameter";

// Meant for an aggregate without GROUP BY, which gives exactly one row even on an empty table;
// at(0) relies on that row.
std::int64_t single_count(Connection& conn, const char* sql,
                          const core::sqlite::Params& params = {}) {
    return conn.execute(sql, params).at(0)[0].int_or_zero();
}

// Keeps the order of the query; without rows the answer is an empty array, not null.
Json rows_json(Connection& conn, const char* sql) {
    Json rows = Json::array();
    for (const Row& row : conn.execute(sql)) rows.push_back(row.to_json());
    return rows;
}

// The inner query of kTotalsSql yields groups and the outer one adds up their n. With 3 unseen
// favourites and 5 unseen other files, total is 8, favorites 3 and new 8. Figures are looked up by
// alias, so the names here and in the SQL must change together.
Json counts(Connection& conn) {
    const Row totals = conn.execute(kTotalsSql).at(0);
    // Without visible files the sums are NULL, not 0, hence int_or_zero.
    const auto figure = [&](const char* column) { return totals[column].int_or_zero(); };
    return Json{
        {"total", figure("total")},
        {"favorites", figure("favorites")},
        {"new", figure("new_files")},
        {"ratings",
         {{"5", figure("r5")},
          {"4", figure("r4")},
          {"3", figure("r3")},
          {"2", figure("r2")},
          {"1", figure("r1")}}},
        {"stl", figure("stl")},
        {"tmf", figure("tmf")},
        {"obj", figure("obj")},
        {"step", figure("step")},
        {"f3d", figure("f3d")},
        {"gcode_files", figure("gcode_files")},
        {"printed", single_count(conn, "SELECT COUNT(DISTINCT file_id) FROM print_log")},
        {"has_gcode", single_count(conn,
                                   "SELECT COUNT(DISTINCT file_id) FROM print_log "
                                   "WHERE embedded_in_3mf = 1")},
    };
}

// The visible files in the folder "Importiert" or below it, matched by exact
// text and prefix, so that "_" and "%" in its path are ordinary characters.
// The texts that start with "<path>/" are those from it up to "<path>0"
// ("0" follows "/"): a range that the directory's index finds.
Json imported_folder(Connection& conn) {
    const std::string path = core::startup::imported_folder().string();
    // For the path "/data/Importiert" the range runs from "/data/Importiert/" up to, but without,
    // "/data/Importiert0". It takes in "/data/Importiert/a" and leaves out "/data/Importiert2",
    // because "2" sorts after "0". The folder itself lies below the range and needs the equality
    // test.
    const std::int64_t count =
        single_count(conn,
                     "SELECT COUNT(*) FROM stl_files WHERE hidden = 0 "
                     "AND (directory = ? OR (directory >= ? AND directory < ?))",
                     {path, path + "/", path + "0"});
    // The member is then present as null, so the answer has the same members in every case.
    if (count <= 0) return nullptr;
    return Json{{"path", path}, {"count", count}};
}

}  // namespace

Json api_sidebar_data() {
    return core::database::db_session([](Connection& conn) {
        // An ordered_json object keeps the order of insertion, so the members appear in the order
        // of these assignments.
        Json answer = Json::object();
        answer["counts"] = counts(conn);
        answer["tags"] = rows_json(conn, kTagsSql);
        answer["categories"] = rows_json(conn, kCategoriesSql);
        answer["materials"] = rows_json(conn, kMaterialsSql);
        answer["printers"] = rows_json(conn, kPrintersSql);
        answer["nozzles"] = rows_json(conn, kNozzlesSql);
        answer["imported_folder"] = imported_folder(conn);
        return answer;
    });
}

}  // namespace routes::folders
