// The row of one library file by its id, for the routes that act on one file:
// the columns they name, or the 404 "Datei nicht gefunden" every such route
// answers for an id that has no row.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/sqlite.h"

namespace routes {

// "SELECT <columns> FROM stl_files WHERE id = ?" in a session of its own.
// `columns` is the caller's constant list ("filepath, filename"), never a
// request value. Throws http::HttpError 404 when the row is not there.
core::sqlite::Row library_file_or_404(std::int64_t file_id, std::string_view columns);

}  // namespace routes
