/*
 * Matches the records of an archive with the print_log rows of its file, both given newest first
 * and addressed by index. pair_records does the matching; record_for_row searches its result
 * backwards, from row to record, and replaced_by_later_upload judges a record that was left
 * without a row.
 */
#include "routes/prints/print_pairing.h"

#include <deque>
#include <nlohmann/json.hpp>
#include <unordered_map>

namespace routes::prints {

namespace {

// Such a row can be paired only through its version; the pairing by position passes over it.
bool owns_version(const PrintRowKey& row) { return row.embedded && row.gcode_version > 0; }

}  // namespace

// Versions are matched first, so that position can only use rows left over. With record versions
// 3, 0, 1 and rows holding version 3, no version, version 2, record 0 gets row 0, record 1 gets
// row 1 by position, and record 2 stays without a row.
std::vector<std::optional<std::size_t>> pair_records(const nlohmann::ordered_json& records,
                                                     const std::vector<PrintRowKey>& rows) {
    std::vector<std::optional<std::size_t>> pairs(records.size());
    std::vector<bool> taken(rows.size(), false);
    std::unordered_map<std::int64_t, std::deque<std::size_t>> rows_by_version;
    for (std::size_t j = 0; j < rows.size(); ++j) {
        // Indices are queued in row order, so among rows of the same version the newest is given
        // out first.
        if (owns_version(rows[j])) rows_by_version[rows[j].gcode_version].push_back(j);
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::int64_t version = record_version(records[i]);
        const auto candidates = rows_by_version.find(version);
        if (version == 0 || candidates == rows_by_version.end() || candidates->second.empty()) {
            continue;
        }
        pairs[i] = candidates->second.front();
        taken[*pairs[i]] = true;
        candidates->second.pop_front();
    }
    for (std::size_t i = 0; i < records.size() && i < rows.size(); ++i) {
        if (record_version(records[i]) != 0 || taken[i] || owns_version(rows[i])) continue;
        pairs[i] = i;
        taken[i] = true;
    }
    return pairs;
}

bool replaced_by_later_upload(const nlohmann::ordered_json& record,
                              const std::vector<PrintRowKey>& rows) {
    const std::int64_t version = record_version(record);
    const auto printed_at = record.find("printed_at");
    if (version == 0 || printed_at == record.end() || !printed_at->is_string()) return false;
    const std::string& record_time = printed_at->get_ref<const std::string&>();
    for (const PrintRowKey& row : rows) {
        // The row's time is cut to 19 characters to drop the fraction: a row at 10:00:00.250000
        // and a record at 10:00:00 then compare equal. Uncut, the longer text would sort after the
        // record.
        if (owns_version(row) && row.gcode_version > version &&
            row.printed_at.substr(0, 19) <= record_time) {
            return true;
        }
    }
    return false;
}

std::size_t record_for_row(const nlohmann::ordered_json& records,
                           const std::vector<PrintRowKey>& rows, std::optional<std::size_t> row) {
    if (!row) return 0;
    const auto pairs = pair_records(records, rows);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i] == row) return i;
    }
    const std::int64_t own_version = rows[*row].gcode_version;
    // Reached, for example, when two embedded rows hold version 2 but only one record does: the
    // newer row is paired with it, and the older one finds the same record here.
    for (std::size_t i = 0; own_version > 0 && i < records.size(); ++i) {
        if (record_version(records[i]) == own_version) return i;
    }
    return 0;
}

}  // namespace routes::prints
