/*
 * Builds the record of one print from parsed G-code settings and hands it, with the G-code and an
 * optional picture, to the archive writer. print_entry fills the record from the kCopied table;
 * embed_into_model then passes that same record on by reference, so the entry has to be built
 * first.
 */
#include "routes/prints/print_entry.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "core/config.h"

namespace routes::prints {

namespace {

using Json = nlohmann::ordered_json;

// Decides the default of a member the settings lack: "" for text, 0 for a number. It does not
// check or convert a value that is there.
enum class Kind { text, number };

// One copy step. The two names differ only for the layer height, which is read from
// "layer_height_gcode" and stored as "layer_height"; add_gcode_layer_height gives readers the
// first name back.
struct CopiedMember {
    std::string_view key;     // in the print record
    std::string_view source;  // in the settings record
    Kind kind;
};

// Members 3 to 27 of the record, after printed_at and status; notes follows.
constexpr CopiedMember kCopied[] = {
    {"printer_model", "printer_model", Kind::text},
    {"slicer", "slicer", Kind::text},
    {"slicer_version", "slicer_version", Kind::text},
    {"nozzle_diameter", "nozzle_diameter", Kind::number},
    {"filament_type", "filament_type", Kind::text},
    {"filament_color", "filament_color", Kind::text},
    {"filament_color_name", "filament_color_name", Kind::text},
    {"filament_weight_g", "filament_weight_g", Kind::number},
    {"filament_length_mm", "filament_length_mm", Kind::number},
    {"estimated_time_min", "estimated_time_min", Kind::number},
    {"layer_height", "layer_height_gcode", Kind::number},
    {"total_layers", "total_layers", Kind::number},
    {"wall_loops", "wall_loops", Kind::number},
    {"infill_pattern", "infill_pattern", Kind::text},
    {"support_enabled", "support_enabled", Kind::number},
    {"bed_type", "bed_type", Kind::text},
    {"nozzle_temp", "nozzle_temp", Kind::number},
    {"print_profile", "print_profile", Kind::text},
    {"outer_wall_speed", "outer_wall_speed", Kind::number},
    {"inner_wall_speed", "inner_wall_speed", Kind::number},
    {"travel_speed", "travel_speed", Kind::number},
    {"retraction_length", "retraction_length", Kind::number},
    {"acceleration", "acceleration", Kind::number},
    {"max_z_height", "max_z_height", Kind::number},
    {"object_count", "object_count", Kind::number},
};

}  // namespace

Json print_entry(const Json& meta, const std::string& printed_at) {
    Json entry = Json::object();
    // ordered_json keeps insertion order, so the order of these assignments and of kCopied is the
    // order of members in the record.
    entry["printed_at"] = printed_at;
    entry["status"] = "printed";
    for (const CopiedMember& member : kCopied) {
        const auto found = meta.find(member.source);
        if (found != meta.end()) {
            // The value is copied as it is, whatever its JSON type: a member present as null stays
            // null and gets no default.
            entry[member.key] = *found;
        } else if (member.kind == Kind::text) {
            entry[member.key] = "";
        } else {
            entry[member.key] = 0;
        }
    }
    entry["notes"] = "";
    return entry;
}

core::threemf_embed::EmbedResult embed_into_model(const std::string& threemf_path,
                                                  std::string_view gcode,
                                                  const std::optional<std::string>& picture,
                                                  Json& entry) {
    std::error_code ec;
    // An error while looking for the file also counts as no archive, because the error_code
    // overload returns false instead of throwing.
    if (!std::filesystem::exists(threemf_path, ec)) return {};
    std::optional<std::string_view> plate;
    // The view borrows the caller's string, which outlives the call below; without a picture,
    // plate stays empty.
    if (picture) plate = *picture;
    return core::threemf_embed::embed_print_data(threemf_path, gcode, plate, entry,
                                                 core::config::APP_VERSION);
}

}  // namespace routes::prints
