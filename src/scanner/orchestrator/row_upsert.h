// The write of one processed model file into its stl_files row: insert for a
// new path, otherwise an update of the scan's 25 data columns that leaves the
// name, folder, creation time and every user-owned column as they are.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/sqlite.h"
#include "scanner/orchestrator/file_status.h"

namespace scanner::orchestrator {

using Json = nlohmann::ordered_json;

// "" when the three mesh-check counters are zero or missing, else
// {"non_manifold": n, "flipped": n, "degenerate": n} as JSON text.
std::string _build_mesh_errors(const Json& meta);

// Inserts or updates the row of fp inside the connection's open transaction;
// never commits. Throws (and changes nothing) when meta lacks triangle_count,
// bbox or center, and on database errors.
void _upsert_stl_file(core::sqlite::Connection& conn, const std::string& fp,
                      const std::optional<std::string>& fh, const Json& meta,
                      const std::optional<std::string>& tname, const FileStatus& stat,
                      const std::string& folder_path);

// A JSON value as an SQL value: numbers, texts and null as they are, true
// and false as 1 and 0. Throws std::invalid_argument for lists and objects.
core::sqlite::Value sql_value(const Json& value);
// sql_value of record[key], or fallback when the record has no such key.
core::sqlite::Value sql_value_or(const Json& record, const char* key, core::sqlite::Value fallback);

}  // namespace scanner::orchestrator
