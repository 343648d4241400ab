#include "scanner/orchestrator/row_upsert.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/config.h"
#include "util/json_text.h"
#include "util/number_format.h"
#include "util/time_text.h"

namespace scanner::orchestrator {

namespace {

using core::sqlite::Params;
using core::sqlite::Value;

constexpr const char* kUpsertSql =
    "INSERT INTO stl_files (filepath, filename, directory, library_folder, filesize, file_hash, "
    "is_binary, file_type, triangle_count, vertex_count, object_count, bbox_x, bbox_y, bbox_z, "
    "center_x, center_y, center_z, tmf_title, tmf_author, tmf_description, tmf_objects, "
    "tmf_profiles, thumbnail_path, file_created_at, file_modified_at, indexed_at, "
    "geometry_parsed, mesh_errors, voxel_grid) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?) "
    "ON CONFLICT(filepath) DO UPDATE SET filesize=excluded.filesize, "
    "file_hash=excluded.file_hash, is_binary=excluded.is_binary, "
    "file_type=excluded.file_type, triangle_count=excluded.triangle_count, "
    "vertex_count=excluded.vertex_count, object_count=excluded.object_count, "
    "bbox_x=excluded.bbox_x, bbox_y=excluded.bbox_y, bbox_z=excluded.bbox_z, "
    "center_x=excluded.center_x, center_y=excluded.center_y, center_z=excluded.center_z, "
    "tmf_title=excluded.tmf_title, tmf_author=excluded.tmf_author, "
    "tmf_description=excluded.tmf_description, tmf_objects=excluded.tmf_objects, "
    "tmf_profiles=excluded.tmf_profiles, thumbnail_path=excluded.thumbnail_path, "
    "library_folder=excluded.library_folder, file_modified_at=excluded.file_modified_at, "
    "indexed_at=excluded.indexed_at, geometry_parsed=excluded.geometry_parsed, "
    "mesh_errors=excluded.mesh_errors, voxel_grid=excluded.voxel_grid";

Value json_text_or_empty_list(const Json& meta, const char* key) {
    auto it = meta.find(key);
    return Value(util::json_dumps(it == meta.end() ? Json::array() : *it));
}

// Element i of a three-number record key, rounded to 3 decimals.
Value rounded_element(const Json& meta, const char* key, std::size_t i) {
    return Value(util::python_round(meta.at(key).at(i).get<double>(), 3));
}

Value optional_text(const std::optional<std::string>& text) {
    return text ? Value(*text) : Value();
}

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
        case Json::value_t::number_unsigned:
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
    Json summary = Json::object();
    summary["non_manifold"] = non_manifold;
    summary["flipped"] = flipped;
    summary["degenerate"] = degenerate;
    return util::json_dumps(summary);
}

void _upsert_stl_file(core::sqlite::Connection& conn, const std::string& fp,
                      const std::optional<std::string>& fh, const Json& meta,
                      const std::optional<std::string>& tname, const FileStatus& stat,
                      const std::string& folder_path) {
    const std::filesystem::path path(fp);
    Params values{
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
        Value(_build_mesh_errors(meta)),
        sql_value_or(meta, "voxel_grid", Value(0)),
    };
    conn.execute(kUpsertSql, values);
}

}  // namespace scanner::orchestrator
