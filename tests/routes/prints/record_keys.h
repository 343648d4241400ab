// The member order of the record both G-code parsers return.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace prints_test {

// Being a vector, the list fixes the order as well as the names, so moving an entry matters as
// much as removing one.
inline const std::vector<std::string> kRecordKeys = {
    "printer_model",      "slicer_version",     "nozzle_diameter",    "filament_type",
    "filament_vendor",    "filament_profile",   "filament_cost",      "filament_color",
    "filament_length_mm", "filament_weight_g",  "estimated_time_min", "total_layers",
    "max_z_height",       "layer_height_gcode", "wall_loops",         "infill_pattern",
    "support_enabled",    "bed_type",           "print_profile",      "outer_wall_speed",
    "inner_wall_speed",   "travel_speed",       "retraction_length",  "acceleration",
    "nozzle_temp",        "object_count",       "_filament_id",       "filament_color_name",
    "filament_tray_id"};

// Returns the names in the order they were inserted, which ordered_json keeps. A plain
// nlohmann::json would sort them, and a comparison could no longer reveal a wrong order.
inline std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

}  // namespace prints_test
