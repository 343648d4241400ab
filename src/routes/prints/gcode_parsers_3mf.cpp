// The reader of a slicer's 3MF archive: plate picture, G-code header,
// plate JSON and slice info, in that order.

#include <array>
#include <string_view>

#include "core/config.h"
#include "core/tee.h"
#include "core/threemf_embed.h"
#include "core/zip_archive.h"
#include "routes/prints/filament_colors.h"
#include "routes/prints/gcode_header.h"
#include "routes/prints/gcode_parsers.h"
#include "util/json_text.h"
#include "util/unicode_class.h"
#include "util/utf8.h"

namespace routes::prints {

namespace {

using Json = nlohmann::ordered_json;
using core::zip_archive::Failure;
using core::zip_archive::ZipError;
using core::zip_archive::ZipReader;
using namespace gcode_header;

// Only the head of the G-code member holds the slicer's header comments.
constexpr std::size_t kGcodeHeadBytes = 200000;
constexpr std::string_view kSliceInfo = "Metadata/slice_info.config";
// Order is preference: plate_picture returns the first of these that the archive holds, so
// "Metadata/top_1.png" is read only when "Metadata/plate_1.png" is absent.
constexpr std::array<std::string_view, 2> kPlatePictures = {"Metadata/plate_1.png",
                                                            "Metadata/top_1.png"};
constexpr std::array<std::string_view, 4> kSlicersIn3mf = {"BambuStudio", "OrcaSlicer",
                                                           "PrusaSlicer", "Cura"};

// Walks the names in the order zip.names() gives them, so with several matches the earliest wins.
// The index returned is the one the zip.read calls take. Both the settings and read_gcode_member
// pick their G-code member through here, which keeps them on the same one.
std::optional<std::size_t> first_member(const ZipReader& zip, bool (*wanted)(std::string_view)) {
    const auto& names = zip.names();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (wanted(names[i])) return i;
    }
    return std::nullopt;
}

bool is_gcode_name(std::string_view name) { return util::ascii_lower(name).ends_with(".gcode"); }

// The ending ".json" must be lower case, while "plate" may stand anywhere in the name and in any
// letter case: "Metadata/Plate_1.json" matches, "Metadata/plate_1.JSON" does not.
bool is_plate_json_name(std::string_view name) {
    return name.ends_with(".json") && util::ascii_lower(name).find("plate") != std::string::npos;
}

std::optional<std::string> plate_picture(const ZipReader& zip) {
    for (const std::string_view name : kPlatePictures) {
        if (const auto index = zip.find(name)) {
            return zip.read(*index, core::threemf_embed::kMaxPictureMember);
        }
    }
    return std::nullopt;
}

// Builds one map from the "; " comment lines. A later line replaces an earlier one with the same
// key, for assignments and for pairs alike.
HeaderMap header_map(std::string_view text) {
    HeaderMap config;
    for_each_line(text, [&](std::string_view line) {
        if (!line.starts_with("; ")) return;
        const std::string_view comment = line.substr(2);
        // An assignment takes the whole line, so a value that itself contains "; " or ":" is not
        // cut up by the pair split below.
        if (const auto assignment = match_assignment(comment)) {
            config[std::string(assignment->key)] = assignment->value;
            return;
        }
        // One line can carry several pairs: "; a: 1; b: 2" loses its first two characters and
        // splits into "a: 1" and "b: 2", each stored under its own key.
        for (const std::string_view piece : split(comment, "; ")) {
            if (const auto pair = match_pair(strip(piece), ":")) {
                config[std::string(pair->key)] = pair->value;
            }
        }
        if (starts_with_slicer_name(comment, kSlicersIn3mf)) {
            config[std::string(kSlicerVersionLine)] = strip(comment);
        }
    });
    return config;
}

std::int64_t estimated_minutes(const HeaderMap& config, const Converters& c) {
    const std::int64_t minutes = hours_and_minutes(value_or(config, "total estimated time", ""));
    if (minutes != 0) return minutes;
    // Reached only when the stated time is missing or comes to zero. "prediction" is divided by
    // 60, so 3725 gives 62.
    return floor_div(c._int("prediction", 0), 60);
}

// The sliced_3mf converters and first_entry go together here: a setting that lists several
// filaments is reduced to its first. The weight and time are taken without that step.
Json header_record(const HeaderMap& config) {
    const Converters c(config, Converters::Set::sliced_3mf);
    OwnValues own;
    own.filament_type = first_entry(c._str("filament_type"));
    own.filament_vendor = strip_quotes(first_entry(c._str("filament_vendor")));
    own.filament_profile = before_at(strip_quotes(first_entry(c._str("filament_settings_id"))));
    own.filament_color = first_entry(value_or(config, "filament_colour", ""));
    own.filament_weight_g = c._float("total filament weight [g]");
    own.estimated_time_min = estimated_minutes(config, c);
    own.filament_id = first_entry(value_or(config, "filament_ids", ""));
    return settings_record(config, c, own);
}

// Python's len() of a JSON value; GcodeParseError where len() fails.
std::int64_t length_of(const Json& value) {
    if (value.is_array() || value.is_object()) return static_cast<std::int64_t>(value.size());
    if (value.is_string()) {
        // Counts code points, not bytes, as Python does: a two-byte "é" counts as 1.
        return static_cast<std::int64_t>(util::utf8_length(value.get_ref<const std::string&>()));
    }
    throw GcodeParseError("\"bbox_objects\" of the plate JSON has no length");
}

// The first filament colour as text, when the list has one.
std::optional<std::string> first_color(const Json& colors) {
    if (colors.is_array() && !colors.empty() && colors.front().is_string()) {
        return colors.front().get<std::string>();
    }
    if (colors.is_string() && !colors.get_ref<const std::string&>().empty()) {
        const std::string& text = colors.get_ref<const std::string&>();
        return text.substr(0, util::next_code_point(text, 0).length);
    }
    return std::nullopt;
}

// Object count and first colour of the first plate JSON; a member that is not
// JSON, or a colour list without a first text, ends this step.
void apply_plate_json(const ZipReader& zip, Json& meta) {
    const auto index = first_member(zip, is_plate_json_name);
    if (!index) return;
    std::string bytes = zip.read(*index, core::threemf_embed::kMaxJsonMember);
    // The three-byte UTF-8 byte order mark is removed so that the text handed to json_loads starts
    // with the JSON itself.
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
    // Invalid bytes end this step quietly, whereas the G-code head and slice_info.config are
    // decoded with replacement characters.
    if (!util::is_valid_utf8(bytes)) return;
    const Json plate = util::json_loads(bytes);
    if (plate.is_discarded()) return;
    // GcodeParseError is not a ZipError, so this passes the catch in _parse_gcode_3mf and reaches
    // its caller instead of giving a partial record.
    if (!plate.is_object()) throw GcodeParseError("the plate JSON is not an object");
    const auto boxes = plate.find("bbox_objects");
    // Set before the colours are looked at, so the count stays even when the colour list is
    // missing or empty. A plate without "bbox_objects" counts 0.
    meta["object_count"] = boxes == plate.end() ? 0 : length_of(*boxes);
    const auto colors = plate.find("filament_colors");
    if (colors == plate.end() || !core::config::is_truthy(*colors)) return;
    // Replaces the colour from the G-code header; resolve_color in turn prefers this value to the
    // one from slice_info.config.
    if (const auto color = first_color(*colors)) meta["filament_color"] = *color;
}

// The quoted value of the first `attribute="..."` with at least one character.
std::optional<std::string_view> quoted_attribute(std::string_view line,
                                                 std::string_view attribute) {
    const std::string opening = std::string(attribute) + "=\"";
    // An empty value does not end the search: in color="" color="#FF0000" the first match has
    // close equal to start, and the next one gives #FF0000.
    for (std::size_t at = line.find(opening); at != std::string_view::npos;
         at = line.find(opening, at + 1)) {
        const std::size_t start = at + opening.size();
        const std::size_t close = line.find('"', start);
        if (close != std::string_view::npos && close > start) {
            return line.substr(start, close - start);
        }
    }
    return std::nullopt;
}

// Starts with the header's filament id and no colour; read_slice_info then overwrites only what it
// finds.
struct SliceInfo {
    std::string tray_id;
    std::string color;
};

// Tray id and colour of the first "tray_info_idx" line of slice_info.config.
void read_slice_info(const ZipReader& zip, SliceInfo& info) {
    const auto index = zip.find(kSliceInfo);
    if (!index) return;
    const std::string text =
        util::decode_utf8_replace(zip.read(*index, core::threemf_embed::kMaxJsonMember));
    bool found = false;
    for_each_line(text, [&](std::string_view line) {
        // The callback cannot stop for_each_line, so the flag makes it ignore the lines after the
        // first match, even when that line lacked a usable attribute.
        if (found || line.find("tray_info_idx") == std::string_view::npos) return;
        found = true;
        if (const auto tray = quoted_attribute(line, "tray_info_idx")) info.tray_id = *tray;
        if (const auto color = quoted_attribute(line, "color")) info.color = *color;
    });
}

// A non-empty colour already in the record goes before the slice info's. It is looked up with the
// tray id, and where the lookup gives no hex the colour that went in is kept.
void resolve_color(Json& meta, const SliceInfo& info) {
    std::string hex = info.color;
    const auto stated = meta.find("filament_color");
    if (stated != meta.end() && stated->is_string() &&
        !stated->get_ref<const std::string&>().empty()) {
        hex = stated->get<std::string>();
    }
    const FilamentColor resolved = _resolve_filament_color(info.tray_id, hex);
    meta["filament_color"] = resolved.hex.empty() ? hex : resolved.hex;
    meta["filament_color_name"] = resolved.name;
    meta["filament_tray_id"] = info.tray_id;
}

// Fills the caller's result step by step, so a ZipError thrown midway leaves the earlier steps'
// values in place.
void parse_archive(const std::filesystem::path& filepath, GcodeParse& result) {
    const ZipReader zip(filepath);
    result.picture = plate_picture(zip);
    if (const auto gcode = first_member(zip, is_gcode_name)) {
        // The cut at the byte limit can fall inside a multi-byte character, so decoding has to
        // replace bad bytes rather than fail.
        const std::string head =
            util::decode_utf8_replace(zip.read_prefix(*gcode, kGcodeHeadBytes));
        // Assigns the whole record, so it must run before apply_plate_json, whose members it would
        // otherwise wipe out.
        result.meta = header_record(header_map(head));
    }
    apply_plate_json(zip, result.meta);
    SliceInfo info;
    // Without a G-code member there is no header record, and the tray id then starts empty.
    if (const auto id = result.meta.find("_filament_id"); id != result.meta.end()) {
        info.tray_id = id->get<std::string>();
    }
    read_slice_info(zip, info);
    resolve_color(result.meta, info);
}

}  // namespace

// Has no catch of its own: unlike _parse_gcode_3mf, every ZipError, also one from opening the
// archive, goes to the caller.
std::optional<std::string> read_gcode_member(const std::filesystem::path& filepath) {
    const ZipReader zip(filepath);
    const auto gcode = first_member(zip, is_gcode_name);
    if (!gcode) return std::nullopt;
    return zip.read(*gcode, core::threemf_embed::kMaxGcodeMember);
}

GcodeParse _parse_gcode_3mf(const std::filesystem::path& filepath) {
    // Declared outside the try block so that what parse_archive gathered before a failure can
    // still be returned.
    GcodeParse result;
    try {
        parse_archive(filepath, result);
    } catch (const ZipError& error) {
        // Only this kind of failure is passed on; the others become a line on standard error.
        if (error.failure() == Failure::undecodable) throw;
        core::tee::write_stderr_line(std::string("  ⚠ GCode parse error: ") + error.what());
    }
    return result;
}

}  // namespace routes::prints
