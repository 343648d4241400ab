// Small readings of print_log and stl_files rows that every print route
// shares: SQL values read as Python reads them, JSON values bound as SQL
// values, the pairing keys of a file's rows, and the addresses of plate
// pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "routes/prints/print_pairing.h"

namespace routes::prints {

// Python's truth value of a column: NULL, 0 and "" are false.
bool is_truthy(const core::sqlite::Value& value);

// An integer column's value, 0 for NULL and for text.
std::int64_t number_or_zero(const core::sqlite::Value& value);

// The version to ask the archive's readers for: a recorded version beyond
// any number an archive can store asks, like every version it does not
// hold, for the newest (0).
int archive_version(std::int64_t recorded_version);

// A stl_files.file_type of exactly "3mf".
bool is_3mf_type(const core::sqlite::Value& file_type);

// A scalar JSON value as the value bound to a statement (true -> 1).
core::sqlite::Value sql_value(const nlohmann::ordered_json& value);

// The print_log columns that take the settings record's member of the same
// name, in the order the print statements list them.
struct SettingsColumn {
    std::string_view name;
    bool text;
};
inline constexpr SettingsColumn kSettingsColumns[] = {
    {"printer_model", true},      {"slicer_version", true},      {"nozzle_diameter", false},
    {"filament_type", true},      {"filament_color", true},      {"filament_length_mm", false},
    {"filament_weight_g", false}, {"estimated_time_min", false}, {"total_layers", false},
    {"max_z_height", false},      {"layer_height_gcode", false}, {"wall_loops", false},
    {"infill_pattern", true},     {"support_enabled", false},    {"bed_type", true},
    {"print_profile", true},      {"outer_wall_speed", false},   {"inner_wall_speed", false},
    {"travel_speed", false},      {"retraction_length", false},  {"acceleration", false},
    {"nozzle_temp", false},       {"object_count", false},
};

// The column's value from the settings record: the member as bound, or ""
// for a missing text and the integer 0 for a missing number.
core::sqlite::Value settings_value(const nlohmann::ordered_json& meta,
                                   const SettingsColumn& column);

// "/api/prints/<id>/plate-preview"
std::string print_plate_url(std::int64_t print_id);

// "/api/files/<id>/plate-preview/<place>": an archive record by its place, newest first.
std::string file_plate_url(std::int64_t file_id, std::size_t place);

// The pairing keys of rows that hold id, embedded_in_3mf, gcode_version and
// printed_at.
std::vector<PrintRowKey> row_keys(const std::vector<core::sqlite::Row>& rows);

// The "prints" list of print data, newest first; empty when there is none
// (or its value is false in Python's sense).
// Throws std::runtime_error when it is not a list of objects.
nlohmann::ordered_json newest_first(const nlohmann::ordered_json& print_data);

// Adds "layer_height_gcode" from "layer_height" where only that is there.
void add_gcode_layer_height(nlohmann::ordered_json& record);

}  // namespace routes::prints
