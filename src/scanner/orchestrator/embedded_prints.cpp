#include "scanner/orchestrator/embedded_prints.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/config.h"
#include "core/threemf_embed.h"
#include "scanner/logging.h"
#include "scanner/orchestrator/row_upsert.h"

namespace scanner::orchestrator {

namespace {

using core::sqlite::Params;
using core::sqlite::Value;

constexpr const char* kInsertPrintSql =
    "INSERT INTO print_log (file_id, status, printed_at, printer_model, slicer, slicer_version, "
    "nozzle_diameter, filament_type, filament_color, filament_weight_g, filament_length_mm, "
    "estimated_time_min, layer_height_gcode, total_layers, wall_loops, infill_pattern, "
    "support_enabled, bed_type, nozzle_temp, notes, embedded_in_3mf) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)";

Value printed_at_of(const Json& record) { return sql_value_or(record, "printed_at", Value("")); }

bool has_print_at(core::sqlite::Connection& conn, std::int64_t file_id, const Value& printed_at) {
    return !conn.execute("SELECT id FROM print_log WHERE file_id = ? AND printed_at = ?",
                         {Value(static_cast<long long>(file_id)), printed_at})
                .empty();
}

// Whether a row of the file already holds this record: one with the same
// printed_at, or an embedded row that the record's G-code version belongs
// to. The upload stamps its record with the upload's own time while the row
// keeps the time the print was logged, so only the version ties them: the
// row mirrors its newest version, and a version below that, made since the
// print was logged, is an earlier upload of the same print. A record from
// before the print was logged (an archive copied in from elsewhere) is no
// upload of it. The row's time runs to the microsecond and the record's to
// the second, so they are compared at the second.
bool file_holds_record(core::sqlite::Connection& conn, std::int64_t file_id, const Json& record) {
    const Value printed_at = printed_at_of(record);
    if (has_print_at(conn, file_id, printed_at)) return true;
    const std::int64_t version = core::threemf_embed::record_version(record);
    const Value version_value(static_cast<long long>(version));
    return version > 0 &&
           !conn.execute(
                    "SELECT id FROM print_log WHERE file_id = ? AND embedded_in_3mf != 0 "
                    "AND (gcode_version = ? "
                    "OR (gcode_version > ? AND substr(printed_at, 1, 19) <= ?)) LIMIT 1",
                    {Value(static_cast<long long>(file_id)), version_value, version_value,
                     printed_at})
                .empty();
}

struct RecoveryCandidate {
    std::int64_t id;
    std::string filepath;
};

std::vector<RecoveryCandidate> recovery_candidates(core::sqlite::Connection& conn,
                                                   const std::string& folder_path) {
    std::vector<RecoveryCandidate> candidates;
    for (const auto& row : conn.execute(
             "SELECT id, filepath FROM stl_files WHERE file_type = '3mf' AND library_folder = ? "
             "AND NOT EXISTS (SELECT 1 FROM print_log WHERE print_log.file_id = stl_files.id)",
             {Value(folder_path)})) {
        candidates.push_back({row["id"].as_int(), row["filepath"].as_text()});
    }
    return candidates;
}

// Runs insert for one record; false when the record itself is bad (not an
// object, a list or object as a value, a null printed_at). Database
// failures reach the caller.
template <class F>
bool insert_unless_bad(F&& insert) {
    try {
        return insert();
    } catch (const std::invalid_argument&) {
    } catch (const core::sqlite::IntegrityError&) {
    } catch (const nlohmann::json::exception&) {
    }
    return false;
}

// Inserts every good record of the list. The number of rows inserted.
int insert_all(core::sqlite::Connection& conn, std::int64_t file_id, const Json& prints) {
    int inserted = 0;
    for (const Json& record : prints) {
        if (insert_unless_bad([&] {
                insert_embedded_print(conn, file_id, record);
                return true;
            })) {
            ++inserted;
        }
    }
    return inserted;
}

// The embedded prints of one archive, or an empty list.
Json prints_of(const std::string& path, const PrintLogReader& read_print_log) {
    try {
        std::optional<Json> log = read_print_log(path);
        if (!log || !log->is_object()) return Json::array();
        auto it = log->find("prints");
        return it != log->end() && it->is_array() ? *it : Json::array();
    } catch (const std::exception&) {
        return Json::array();
    }
}

}  // namespace

void insert_embedded_print(core::sqlite::Connection& conn, std::int64_t file_id,
                           const Json& record) {
    if (!record.is_object()) throw std::invalid_argument("a print record is not an object");
    auto support = record.find("support_enabled");
    bool support_enabled = support != record.end() && core::config::is_truthy(*support);
    Params values{
        Value(static_cast<long long>(file_id)),
        sql_value_or(record, "status", Value("printed")),
        printed_at_of(record),
        sql_value_or(record, "printer_model", Value("")),
        sql_value_or(record, "slicer", Value("")),
        sql_value_or(record, "slicer_version", Value("")),
        sql_value_or(record, "nozzle_diameter", Value(0)),
        sql_value_or(record, "filament_type", Value("")),
        sql_value_or(record, "filament_color", Value("")),
        sql_value_or(record, "filament_weight_g", Value(0)),
        sql_value_or(record, "filament_length_mm", Value(0)),
        sql_value_or(record, "estimated_time_min", Value(0)),
        sql_value_or(record, "layer_height", Value(0)),
        sql_value_or(record, "total_layers", Value(0)),
        sql_value_or(record, "wall_loops", Value(0)),
        sql_value_or(record, "infill_pattern", Value("")),
        Value(support_enabled ? 1 : 0),
        sql_value_or(record, "bed_type", Value("")),
        sql_value_or(record, "nozzle_temp", Value(0)),
        sql_value_or(record, "notes", Value("")),
    };
    conn.execute(kInsertPrintSql, values);
}

int import_embedded_prints(core::sqlite::Connection& conn, std::int64_t file_id,
                           const Json& prints) {
    int inserted = 0;
    for (const Json& record : prints) {
        if (insert_unless_bad([&] {
                if (record.is_object() && file_holds_record(conn, file_id, record)) {
                    return false;
                }
                insert_embedded_print(conn, file_id, record);
                return true;
            })) {
            ++inserted;
        }
    }
    return inserted;
}

void recover_embedded_print_logs(core::sqlite::Connection& conn, const std::string& folder_path,
                                 const PrintLogReader& read_print_log) {
    try {
        int recovered = 0;
        for (const RecoveryCandidate& candidate : recovery_candidates(conn, folder_path)) {
            try {
                Json prints = prints_of(candidate.filepath, read_print_log);
                if (!prints.empty() && insert_all(conn, candidate.id, prints) > 0) ++recovered;
            } catch (const std::exception&) {
                // One archive that fails is passed over; the others go on.
            }
        }
        if (recovered > 0) {
            conn.commit();
            logging::_print("  │ quillmoor-app Recovery: " + std::to_string(recovered) +
                            " Dateien mit Druckdaten nachgetragen");
        }
    } catch (const std::exception& error) {
        logging::_print(std::string("  │ ⚠ quillmoor-app Recovery-Fehler: ") + error.what());
    }
}

}  // namespace scanner::orchestrator
