// The user metadata of a file saved with its trash record (tags, categories,
// rating, favourite flag, notes, colour label) and its re-application to the
// row of the restored file, finding tags and categories by id, then by name.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/sqlite.h"

namespace routes::trash {

using Json = nlohmann::ordered_json;

// {"tags", "categories", "rating", "favorite", "notes", "color_label"} of the
// row, read on conn; null when the row does not exist. Database errors throw.
Json read_metadata_snapshot(core::sqlite::Connection& conn, std::int64_t file_id);

// The snapshot of source_file_id read on conn, or null (no id, no row, or a
// failure, which writes the console line and leaves the trashing to go on).
Json snapshot_or_null(core::sqlite::Connection& conn, std::optional<std::int64_t> source_file_id);

// The same on a session of its own, whose failure to open is caught alike.
Json snapshot_in_own_session(std::optional<std::int64_t> source_file_id);

// Sets the snapshot's user fields on the row and links its tags and
// categories that still resolve; one commit. Returns {"tags": n,
// "categories": n}, the resolved entries. Database errors throw.
Json _apply_metadata_snapshot(std::int64_t file_id, const Json& snapshot);

// The id of the saved tag (by id first, then by non-empty name), or nothing.
std::optional<std::int64_t> _resolve_tag_id(core::sqlite::Connection& conn,
                                            std::optional<std::int64_t> saved_id,
                                            const std::optional<std::string>& saved_name);
std::optional<std::int64_t> _resolve_cat_id(core::sqlite::Connection& conn,
                                            std::optional<std::int64_t> saved_id,
                                            const std::optional<std::string>& saved_name);

}  // namespace routes::trash
