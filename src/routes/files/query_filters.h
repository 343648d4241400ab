// The filters, sort order and shared look-ups of the file listings: the full
// list, the gallery page and the position of one file all build their row set
// and order here, so they agree for the same query. Request values only ever
// travel as bound parameters; SQL text comes from fixed pieces.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite.h"

namespace routes::files {

// The filter values of a listing request; an empty text leaves a filter out.
struct FileFilters {
    std::string folder{}, directory{}, search{}, favorite{}, rating{}, tag{}, category{},
        material{}, filetype{}, new_{}, ids{}, printed{}, has_gcode{}, printer{}, nozzle{};
};

struct FileQueryParts {
    std::vector<std::string> joins;  // JOIN clauses after "FROM stl_files f", no placeholders
    std::string where_sql;           // "WHERE " + conditions; never empty
    core::sqlite::Params params;     // one value per "?" of where_sql, in order
};

// Joins, conditions and values for the filters. Throws http::HttpError 400
// "Ungültiger Filterwert für <label>" for the first of rating, tag, category
// and nozzle that does not read as a number.
FileQueryParts _build_file_query_parts(const FileFilters& filters);

// The joins joined with single blanks.
std::string join_text(const FileQueryParts& parts);

// "/" as the only separator: trailing "/" removed, except from "/" itself.
std::string _normalize_path_for_compare(std::string_view path);

struct SortSql {
    std::string column;     // from a fixed map; "f.filename" for unknown keys
    std::string direction;  // "DESC" for exactly "desc", else "ASC"
};
SortSql _get_sort_sql(std::string_view sort, std::string_view order);

// Python int() of a text (blanks around, sign, digits with single "_"
// between them); HTTP 400 with the label otherwise, and outside 64 bits.
std::int64_t _parse_int_filter(std::string_view value, std::string_view label);

// Python float() of a text (blanks, sign, digits with "_", ".", exponent,
// inf/infinity/nan); HTTP 400 with the label otherwise.
double _parse_float_filter(std::string_view value, std::string_view label);

// Print rows per file id, for files that have any; the ids are bound in
// chunks, so a page of any size works.
std::map<std::int64_t, std::int64_t> _load_print_counts(core::sqlite::Connection& conn,
                                                        const std::vector<std::int64_t>& ids);

// Runs sql_head + "(?,...)" + sql_tail for each chunk of ids and returns all
// rows, chunk after chunk.
std::vector<core::sqlite::Row> rows_for_id_chunks(core::sqlite::Connection& conn,
                                                  std::string_view sql_head,
                                                  const std::vector<std::int64_t>& ids,
                                                  std::string_view sql_tail = "");

}  // namespace routes::files
