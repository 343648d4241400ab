// Filament colour names for the print log: the optional table of filament
// identifiers read once from "<APP_DIR>/core/bambu_colors.json", nine fixed
// German names of plain colours, and the rule that decides which name fits
// the colour a sliced G-code file really carries.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace routes::prints {

struct FilamentColor {
    std::string name;
    std::string hex;
};

// Filament identifier -> (colour name, reference colour).
using FilamentColorTable = std::unordered_map<std::string, FilamentColor>;

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
    bool operator==(const Rgb&) const = default;
};

// The largest RGB distance at which the table's name is kept (inclusive).
inline constexpr int _COLOR_MATCH_THRESHOLD = 50;

// The colour name of an upper-case "#RRGGBB" text among the nine fixed
// colours, or none.
std::optional<std::string_view> _HEX_NAMES(std::string_view upper_hex);

// The table in "<APP_DIR>/core/bambu_colors.json": all members or none (a
// missing, unreadable or malformed file, or one member without text "name"
// and "hex", gives an empty table). Never throws, prints nothing.
FilamentColorTable _load_bambu_colors();

// The table this process loaded on first use (after config::init_paths).
std::shared_ptr<const FilamentColorTable> BAMBU_FILAMENT_COLORS();
// Reads the file again (tests, and the module's start).
void load_bambu_filament_colors();

// Leading "#"s dropped, the first six characters read as three hex pairs;
// fewer than six characters give black. A pair that is not two hexadecimal
// digits gives none.
std::optional<Rgb> _hex_to_rgb(std::string_view h);

// Euclidean RGB distance, or none when either text is not hexadecimal.
std::optional<double> _color_distance(std::string_view hex1, std::string_view hex2);

// (colour name, colour) for a filament identifier and the colour the G-code
// states; either may be empty. Never throws: a colour that is not
// hexadecimal simply does not match the table.
FilamentColor _resolve_filament_color(std::string_view tray_info_idx, std::string_view hex_color);

}  // namespace routes::prints
