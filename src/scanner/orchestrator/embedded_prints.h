// Print records that a 3MF archive carries in its embedded print log, copied
// into print_log as rows marked embedded_in_3mf: at the moment a processed
// result is written, and by the recovery for every 3MF file of a scanned
// folder that has no print row at all.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/sqlite.h"

namespace scanner::orchestrator {

using Json = nlohmann::ordered_json;

// Inserts the print_log row of one print record (an object) for file_id;
// throws when the record is not an object or a member has no SQL value.
void insert_embedded_print(core::sqlite::Connection& conn, std::int64_t file_id,
                           const Json& record);

// Imports the records of a processed file's _qm_prints list, passing over a
// record that a row of the file already holds (the same printed_at, or the
// embedded row of the record's G-code version or of a later one, logged no
// later than the record: a print is one row however often its G-code was
// uploaded) and skipping a bad record without losing the others. Returns
// the number of rows inserted.
int import_embedded_prints(core::sqlite::Connection& conn, std::int64_t file_id,
                           const Json& prints);

using PrintLogReader = std::function<std::optional<Json>(const std::string& path)>;

// The recovery: for every 3MF row of the folder without any print_log row,
// the records of its archive's print log become rows; commits when any file
// got rows and prints its line. Reports its own failures; never throws.
void recover_embedded_print_logs(core::sqlite::Connection& conn, const std::string& folder_path,
                                 const PrintLogReader& read_print_log);

}  // namespace scanner::orchestrator
