// The content hash a trash record carries ("file_hash", the scanner's hash of
// the whole file) and the tests built on it at start-up: whether the file
// that a restore cut short left at its destination is still the trashed one,
// and whether a file beside another is a redundant copy of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "core/sqlite.h"

namespace routes::trash {

// The hash of the file at path: the stored one of the row file_id while the
// row still describes the file (as a scan decides: same size and
// modification time), else read from the file. Null when the file cannot be
// read; a record without a hash is judged by size and time instead.
nlohmann::ordered_json content_hash_for_record(core::sqlite::Connection& conn,
                                               std::optional<std::int64_t> file_id,
                                               const std::filesystem::path& path);

// The same on a session of its own.
nlohmann::ordered_json content_hash_in_own_session(std::optional<std::int64_t> file_id,
                                                   const std::filesystem::path& path);

// Whether the file at path has the content the record's "file_hash" names;
// nothing when the record has none (written before records kept it, or of a
// file that could not be read). False when the file cannot be read.
std::optional<bool> has_recorded_content(const nlohmann::ordered_json& record,
                                         const std::filesystem::path& path);

// Whether copy is a redundant copy of kept, a move cut short between its copy
// and its unlink: both regular files of one size and time with the same
// content hash, which is the record's "file_hash" when it has one. Size and
// time alone would also match another file that only looks alike.
bool is_copy_of(const nlohmann::ordered_json& record, const std::filesystem::path& copy,
                const std::filesystem::path& kept);

}  // namespace routes::trash
