// Trashing indexed files: the records (with a snapshot of each file's user
// metadata) are written to the trash journal, then the files are moved, the
// manifest is saved once and the files' rows are removed in one transaction.
// When the save or the clean-up fails, the files go back to their places; a
// kill at any point is settled at the next start from the journal. No file
// is left in the trash without a record, and no row names a file that is gone.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/sqlite.h"

namespace routes::trash {

using Json = nlohmann::ordered_json;

// The columns of an stl_files row that trashing reads.
struct TrashRow {
    std::int64_t id = 0;
    std::string filepath;
    std::string filename;
    std::string directory;
    std::string library_folder;  // "" for NULL
    std::int64_t filesize = 0;   // 0 for NULL
};

// The row of file_id, or nothing.
std::optional<TrashRow> read_trash_row(core::sqlite::Connection& conn, std::int64_t file_id);
// The row whose filepath is path, or nothing.
std::optional<TrashRow> read_trash_row_at(core::sqlite::Connection& conn, const std::string& path);

struct TrashError {
    std::int64_t file_id = 0;
    std::string reason;
    std::exception_ptr failure;  // what a step threw, where one did
};

struct TrashOutcome {
    std::vector<std::int64_t> trashed;  // committed, in the order of the rows
    std::vector<TrashError> errors;
};

// Where a record's "filesize" comes from: the row alone, or the disk when the
// row holds 0.
enum class SizeSource { row, row_or_disk };

// The record of the row's file at trash_path (in the trash or about to be),
// with size as "filesize", the snapshot of the row's user data read on conn,
// and the content hash of the file where it is now, at current_place.
Json trash_record_for_row(core::sqlite::Connection& conn, const TrashRow& row,
                          const std::filesystem::path& trash_path, std::int64_t size,
                          const std::filesystem::path& current_place);

// The record for moving the row's file into the trash: its destination is
// free on the disk and not in reserved (which then holds it), its folder is
// made, the snapshot read on conn. Nothing when the file is not there. Moves
// nothing and touches no manifest: the caller holds the lock.
std::optional<Json> plan_trash_record(core::sqlite::Connection& conn, const TrashRow& row,
                                      SizeSource size_source,
                                      std::set<std::filesystem::path>& reserved);

// Trashes the rows' files under the manifest lock, with the recoveries.
TrashOutcome trash_rows(const std::vector<TrashRow>& rows, SizeSource size_source);

// POST /api/files/trash/batch: {"status", "trashed", "errors"}.
Json api_trash_batch(const std::vector<std::int64_t>& file_ids);

}  // namespace routes::trash
