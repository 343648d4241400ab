// Which print_log row an embedded print record of a model's archive belongs
// to. A record that names its G-code version belongs to the embedded row of
// that version; only a record without a version is paired by position (the
// n-th newest record with the n-th newest row). The print history, the
// metadata view and the interface's edits all go through this one rule.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/threemf_embed.h"

namespace routes::prints {

// What the pairing needs of a print_log row.
struct PrintRowKey {
    std::int64_t id = 0;
    bool embedded = false;           // embedded_in_3mf non-zero
    std::int64_t gcode_version = 0;  // 0 for NULL
    std::string printed_at;          // as the row holds it, to the microsecond
};

// A record's "gcode_version" when it is a positive integer, else 0.
using core::threemf_embed::record_version;

// For each record (newest first) the index of its row (rows newest first by
// printed_at), or none. No row is given to two records.
std::vector<std::optional<std::size_t>> pair_records(const nlohmann::ordered_json& records,
                                                     const std::vector<PrintRowKey>& rows);

// Whether a record that no row pairs with is the G-code of an earlier upload
// of a print: an embedded row holds a later version and was logged no later
// than the record (compared at the second, as the record is stamped). Such a
// record stays an earlier version of that print, not a print of its own; a
// record from before every such row (an archive copied in) is none. The
// scanner's import passes over the same records (file_holds_record).
bool replaced_by_later_upload(const nlohmann::ordered_json& record,
                              const std::vector<PrintRowKey>& rows);

// The record the metadata view shows for rows[row]: its paired record; else
// the record of the row's own G-code version; else the newest record.
// records must not be empty; row may be none (a print no longer listed).
std::size_t record_for_row(const nlohmann::ordered_json& records,
                           const std::vector<PrintRowKey>& rows, std::optional<std::size_t> row);

}  // namespace routes::prints
