/*
 * Holds the queries shared by the auto-tag code and turns their rows into JSON objects or a name
 * lookup.
 */
#include "routes/auto_tag/tagging_rows.h"

#include <nlohmann/json.hpp>

namespace routes::auto_tag {

// The alias s is part of the contract: appended joins and conditions refer to s.id.
const char* const kFileColumnsSelect =
    "SELECT s.id, s.filename, s.directory, s.file_type, s.bbox_x, s.bbox_y, s.bbox_z, "
    "s.triangle_count, s.tmf_title, s.tmf_description, s.tmf_objects FROM stl_files s";

std::vector<nlohmann::ordered_json> file_rows(core::sqlite::Connection& conn,
                                              const std::string& sql,
                                              const core::sqlite::Params& params) {
    std::vector<nlohmann::ordered_json> rows;
    for (const auto& row : conn.execute(sql, params)) rows.push_back(row.to_json());
    return rows;
}

NameIds name_ids(core::sqlite::Connection& conn, const char* table) {
    NameIds ids;
    // A table name cannot be a bound parameter, so it is pasted into the SQL; pass only fixed
    // names.
    for (const auto& row : conn.execute(std::string("SELECT id, name FROM ") + table)) {
        // If two rows had the same name, the one read last would win.
        ids[row[1].as_text()] = row[0].as_int();
    }
    return ids;
}

}  // namespace routes::auto_tag
