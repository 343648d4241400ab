// The three listings of indexed files over one filter set and one order: the
// full list with every detail, tags and categories; the light gallery cards
// with an optional total and the G-code view; and one file's position.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "routes/files/query_filters.h"

namespace routes::files {

struct ListingOrder {
    std::string sort = "name";
    std::string order = "asc";
};

// {"total", "offset", "limit", "files"} with the full records.
nlohmann::ordered_json api_files(const FileFilters& filters, const ListingOrder& order,
                                 std::int64_t offset, std::int64_t limit);

// {"total" (null when include_total is "0"), "offset", "limit", "files"}
// with card records, each with "gcode" when has_gcode is "1".
nlohmann::ordered_json api_files_page(const FileFilters& filters, const ListingOrder& order,
                                      std::int64_t offset, std::int64_t limit,
                                      const std::string& include_total);

// {"position": n}: the files before file_id in the page listing, -1 when
// the file is not in it. HTTP 400 "file_id required" for 0. NULL sort values
// count where the database orders them: first ascending, last descending.
nlohmann::ordered_json api_file_position(std::int64_t file_id, const FileFilters& filters,
                                         const ListingOrder& order);

// The statement of one page: `columns` of the rows the parts select, in
// order, with the parts' parameters followed by the limit and the offset.
std::string _page_sql(const FileQueryParts& parts, std::string_view columns,
                      const ListingOrder& order);

}  // namespace routes::files
