// Dropping one directory with everything below it from the index: its file
// rows with their tag, category and print-log rows, its pins, and then the
// thumbnails no remaining row holds. Files on disk and the registered
// library folders stay as they are.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace routes::library {

// "\" turned into "/", trailing "/" removed except in "/", "" and a drive
// root ("X:/").
std::string _normalize_path_for_compare(std::string_view path);

// "REPLACE(<column>, char(92), '/')"; column is a fixed column expression.
std::string _normalized_sql_path_expr(std::string_view column);

// Counts the rows of the directory, starts _directory_cleanup in the
// background and answers {"status": "removed", "path", "files_removed"}.
// Throws http::HttpError 400 "Pfad ist erforderlich" for an empty path.
nlohmann::ordered_json api_remove_directory(const std::string& path);

// The removal itself, in one transaction, thumbnails after the commit;
// reports its outcome by a console line and never throws.
void _directory_cleanup(const std::string& dirpath);

}  // namespace routes::library
