/*
 * Turns the metadata and file status of one processed file into a single parameterised upsert on
 * stl_files. The SQL text grows out of the column table and the bound values come from a separate
 * list; only their position ties the two together, so a column added to one side needs its value
 * at the same place in the other. The values are complete before the statement runs, so unusable
 * metadata throws before the database is touched.
 */
#include "scanner/orchestrator/row_upsert.h"

#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/config.h"
#include "util/json_text.h"
#include "util/number_format.h"
#include "util/time_text.h"

namespace scanner::orchestrator {

namespace {

using core::sqlite::Params;
using core::sqlite::Value;

// The columns of _stl_file_values in their order, each with whether an
// update of an existing row sets it again (path, name, folder and creation
// time stay).
constexpr std::pair<const char*, bool> kStlFileColumns[] = {
    {"filepath", false},        {"filename", false},       {"directory", false},
    {"library_folder", true},   {"filesize", true},        {"file_hash", true},
    {"is_binary", true},        {"file_type", true},       {"triangle_count", true},
    {"vertex_count", true},     {"object_count", true},    {"bbox_x", true},
    {"bbox_y", true},           {"bbox_z", true},          {"center_x", true},
    {"center_y", true},         {"center_z", true},        {"tmf_title", true},
    {"tmf_author", true},       {"tmf_description", true}, {"tmf_objects", true},
    {"tmf_profiles", true},     {"thumbnail_path", true},  {"file_created_at", false},
    {"file_modified_at", true}, {"indexed_at", true},      {"geometry_parsed", true},
};

Value json_text_or_empty_list(const Json& meta, const char* key) {
    auto it = meta.find(key);
    return Value(util::json_dumps(it == meta.end() ? Json::array() : *it));
}

// Element i of a three-number record key, rounded to 3 decimals.
Value rounded_element(const Json& meta, const char* key, std::size_t i) {
    // Both at() calls are checked, so a missing key, a list that is too short or an element that
    // is no number throws instead of storing a made-up value.
    return Value(util::python_round(meta.at(key).at(i).get<double>(), 3));
}

Value optional_text(const std::optional<std::string>& text) {
    return text ? Value(*text) : Value();
}

// Only a value that is present and falsy gives false: metadata without is_binary therefore marks
// the file as binary.
bool is_truthy_or_missing(const Json& meta, const char* key) {
    auto it = meta.find(key);
    return it == meta.end() || core::config::is_truthy(*it);
}

}  // namespace

Value sql_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return Value();
        case Json::value_t::boolean:
            return Value(value.get<bool>());
        case Json::value_t::number_integer:
            return Value(value.get<long long>());
        // The JSON parser stores non-negative integers as unsigned, so a parsed count such as 12
        // comes through here and not through the signed case.
        case Json::value_t::number_unsigned:
            // Beyond 2^63-1 a number would wrap to a negative one: it is kept
            // as a real number, as SQLite keeps an integer text too wide for it.
            if (value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
                return Value(value.get<double>());
            return Value(static_cast<long long>(value.get<unsigned long long>()));
        case Json::value_t::number_float:
            return Value(value.get<double>());
        case Json::value_t::string:
            return Value(value.get<std::string>());
        default:
            throw std::invalid_argument("a list or object has no SQL value: " +
                                        util::json_dumps(value));
    }
}

// The fallback stands in for a missing key only. A vertex_count of null is written as SQL NULL,
// not as the 0 passed by the caller.
Value sql_value_or(const Json& record, const char* key, Value fallback) {
    auto it = record.find(key);
    return it == record.end() ? fallback : sql_value(*it);
}

std::string _build_mesh_errors(const Json& meta) {
    auto counter = [&](const char* key) {
        auto it = meta.find(key);
        return it == meta.end() ? Json(0) : *it;
    };
    Json non_manifold = counter("non_manifold_edges");
    Json flipped = counter("flipped_normals");
    Json degenerate = counter("degenerate_tris");
    if (!core::config::is_truthy(non_manifold) && !core::config::is_truthy(flipped) &&
        !core::config::is_truthy(degenerate)) {
        return "";
    }
    // Keys come out in insertion order because Json is ordered_json. With flipped_normals 3 and
    // the other two missing, the text holds non_manifold 0, flipped 3 and degenerate 0.
    Json summary = Json::object();
    summary["non_manifold"] = non_manifold;
    summary["flipped"] = flipped;
    summary["degenerate"] = degenerate;
    return util::json_dumps(summary);
}

Params _stl_file_values(const std::string& fp, const std::optional<std::string>& fh,
                        const Json& meta, const std::optional<std::string>& tname,
                        const FileStatus& stat, const std::string& folder_path) {
    const std::filesystem::path path(fp);
    // 27 values in the order of kStlFileColumns. They are bound by position, so a swapped pair
    // could land in the wrong columns without an error.
    return Params{
        Value(fp),
        Value(path.filename().string()),
        Value(path.parent_path().string()),
        Value(folder_path),
        Value(static_cast<long long>(stat.size)),
        optional_text(fh),
        Value(is_truthy_or_missing(meta, "is_binary") ? 1 : 0),
        sql_value_or(meta, "file_type", Value("stl")),
        sql_value(meta.at("triangle_count")),
        sql_value_or(meta, "vertex_count", Value(0)),
        sql_value_or(meta, "object_count", Value(1)),
        rounded_element(meta, "bbox", 0),
        rounded_element(meta, "bbox", 1),
        rounded_element(meta, "bbox", 2),
        rounded_element(meta, "center", 0),
        rounded_element(meta, "center", 1),
        rounded_element(meta, "center", 2),
        sql_value_or(meta, "title", Value("")),
        sql_value_or(meta, "author", Value("")),
        sql_value_or(meta, "description", Value("")),
        json_text_or_empty_list(meta, "objects"),
        json_text_or_empty_list(meta, "profiles"),
        optional_text(tname),
        Value(file_time_text(stat.created)),
        Value(file_time_text(stat.modified)),
        Value(util::local_iso_now()),
        sql_value_or(meta, "geometry_parsed", Value(1)),
    };
}

// Builds the name list, the question marks and the update list in one pass, so they cannot drift
// apart. In the update list, excluded is SQLite's name for the row the insert proposed. Column
// names go into the text unquoted and must be fixed names, while values are only bound.
std::string _stl_file_upsert_sql(const std::vector<std::string>& extra_columns) {
    std::string columns;
    std::string marks;
    std::string updates;
    auto add = [&](const std::string& column, bool update) {
        columns += (columns.empty() ? "" : ", ") + column;
        marks += marks.empty() ? "?" : ", ?";
        if (update) updates += (updates.empty() ? "" : ", ") + column + "=excluded." + column;
    };
    for (const auto& [column, update] : kStlFileColumns) add(column, update);
    for (const std::string& column : extra_columns) add(column, true);
    return "INSERT INTO stl_files (" + columns + ") VALUES (" + marks +
           ") ON CONFLICT(filepath) DO UPDATE SET " + updates;
}

void _upsert_stl_file(core::sqlite::Connection& conn, const std::string& fp,
                      const std::optional<std::string>& fh, const Json& meta,
                      const std::optional<std::string>& tname, const FileStatus& stat,
                      const std::string& folder_path) {
    Params values = _stl_file_values(fp, fh, meta, tname, stat, folder_path);
    // These two follow the 27 base values in the order of the names given to _stl_file_upsert_sql
    // below, which makes 29 marks and 29 values.
    values.push_back(Value(_build_mesh_errors(meta)));
    values.push_back(sql_value_or(meta, "voxel_grid", Value(0)));
    // Built on the first call and reused, which works because the text depends on no argument.
    static const std::string sql = _stl_file_upsert_sql({"mesh_errors", "voxel_grid"});
    conn.execute(sql, values);
}

}  // namespace scanner::orchestrator
