// What the auto-tag routes read alike: the file columns the auto-tagger
// looks at, and the stored category and tag names with their ids.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sqlite.h"

namespace routes::auto_tag {

// "SELECT s.id, s.filename, ... s.tmf_objects FROM stl_files s": the eleven
// columns the auto-tagger reads; callers append joins and conditions.
extern const char* const kFileColumnsSelect;

// Each row as an object of its columns, for suggest_for_file.
std::vector<nlohmann::ordered_json> file_rows(core::sqlite::Connection& conn,
                                              const std::string& sql,
                                              const core::sqlite::Params& params = {});

using NameIds = std::unordered_map<std::string, std::int64_t>;

// Name -> id of every row of "categories" or "tags", names exactly as stored.
NameIds name_ids(core::sqlite::Connection& conn, const char* table);

}  // namespace routes::auto_tag
