/*
 * Pins the print record that is built from parsed G-code metadata and a timestamp. The metadata is
 * left sparse on purpose, so one call shows values carried over, a member renamed, a member left
 * out and the defaults for the rest. The result is checked first by its keys and then as text.
 */
#include "routes/prints/print_entry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "routes/prints/record_keys.h"
#include "util/json_text.h"

namespace {

using Json = nlohmann::ordered_json;

TEST(PrintEntry, MembersInOrderWithTheirTypes) {
    // layer_height_gcode must come out as layer_height, 0.3 here, and filament_vendor must not
    // appear at all.
    const Json meta = {{"printer_model", "MK3S"},  {"layer_height_gcode", 0.3},
                       {"nozzle_diameter", 0.4},   {"filament_vendor", "kept out"},
                       {"estimated_time_min", 70}, {"object_count", 2}};
    const Json entry = routes::prints::print_entry(meta, "2026-12-17T10:08:39");
    // The comparison is between vectors, so a member in the wrong place fails just like a missing
    // one.
    const std::vector<std::string> expected_keys = {"printed_at",          "status",
                                                    "printer_model",       "slicer",
                                                    "slicer_version",      "nozzle_diameter",
                                                    "filament_type",       "filament_color",
                                                    "filament_color_name", "filament_weight_g",
                                                    "filament_length_mm",  "estimated_time_min",
                                                    "layer_height",        "total_layers",
                                                    "wall_loops",          "infill_pattern",
                                                    "support_enabled",     "bed_type",
                                                    "nozzle_temp",         "print_profile",
                                                    "outer_wall_speed",    "inner_wall_speed",
                                                    "travel_speed",        "retraction_length",
                                                    "acceleration",        "max_z_height",
                                                    "object_count",        "notes"};
    EXPECT_EQ(prints_test::keys_of(entry), expected_keys);
    // Comparing text is stricter than comparing Json values, where 0 and 0.0 are equal. It pins
    // the defaults as "" for text and a plain 0 for numbers, with support_enabled as 0 and not
    // false.
    EXPECT_EQ(
        util::json_dumps(entry),
        R"({"printed_at": "2026-12-17T10:08:39", "status": "printed", "printer_model": "MK3S", )"
        R"("slicer": "", "slicer_version": "", "nozzle_diameter": 0.4, "filament_type": "", )"
        R"("filament_color": "", "filament_color_name": "", "filament_weight_g": 0, )"
        R"("filament_length_mm": 0, "estimated_time_min": 70, "layer_height": 0.3, )"
        R"("total_layers": 0, "wall_loops": 0, "infill_pattern": "", "support_enabled": 0, )"
        R"("bed_type": "", "nozzle_temp": 0, "print_profile": "", "outer_wall_speed": 0, )"
        R"("inner_wall_speed": 0, "travel_speed": 0, "retraction_length": 0, )"
        R"("acceleration": 0, "max_z_height": 0, "object_count": 2, "notes": ""})");
}

}  // namespace
