// Trashing indexed files: each file is moved into the trash with a record
// (and a snapshot of its user metadata), the manifest is saved once, and the
// files' rows are removed in one transaction. When the save or the clean-up
// fails, the files go back to their places: no file is left in the trash
// without a record, and no row names a file that is gone.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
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

struct TrashError {
    std::int64_t file_id = 0;
    std::string reason;
};

struct TrashOutcome {
    std::vector<std::int64_t> trashed;  // committed, in the order of the rows
    std::vector<TrashError> errors;
};

// Where a record's "filesize" comes from: the row alone, or the disk when the
// row holds 0.
enum class SizeSource { row, row_or_disk };

// Moves the row's file into the trash and appends its record (with the
// snapshot read on conn) to records_accumulator; nothing when the file is not
// there. Takes no lock and touches no manifest: the caller holds the lock.
std::optional<Json> _trash_file_record(core::sqlite::Connection& conn, const TrashRow& row,
                                       Json& records_accumulator,
                                       SizeSource size_source = SizeSource::row_or_disk);

// Trashes the rows' files under the manifest lock, with the recoveries.
TrashOutcome trash_rows(const std::vector<TrashRow>& rows, SizeSource size_source);

// POST /api/files/trash/batch: {"status", "trashed", "errors"}.
Json api_trash_batch(const std::vector<std::int64_t>& file_ids);

}  // namespace routes::trash
