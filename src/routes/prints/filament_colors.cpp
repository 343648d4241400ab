/*
 * Finds a colour name for a filament from its identifier and the colour the G-code states. The
 * identifier is looked up in a table loaded from a JSON file on first use, and its name is kept
 * only while the stated colour lies near the table's reference colour. Otherwise the fixed names
 * are tried, and the name stays empty if none fits. A colour file that is missing or malformed
 * acts as an empty table, so the fixed names still work.
 */
#include "routes/prints/filament_colors.h"

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "util/json_text.h"
#include "util/utf8.h"

namespace routes::prints {

namespace {

using Json = nlohmann::ordered_json;

// The colour file is ours, beside the program; a bound all the same.
constexpr std::uintmax_t kMaxColorFile = 16u << 20;

// Guards the pointer, not the table: the table is const once published, so a caller holding its
// shared_ptr reads it without the lock, even while a reload puts another in its place.
std::mutex table_mutex;
std::shared_ptr<const FilamentColorTable> loaded_table;

std::filesystem::path color_file_path() {
    return core::config::APP_DIR() / "core" / "bambu_colors.json";
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // The size is checked before reading, so an oversized file never reaches memory.
    if (ec || size > kMaxColorFile) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::optional<FilamentColorTable> table_of(const Json& document) {
    if (!document.is_object()) return std::nullopt;
    FilamentColorTable table;
    for (const auto& [id, entry] : document.items()) {
        // One faulty entry discards the whole table, so a half-read file never gives names for
        // some identifiers only.
        if (!entry.is_object()) return std::nullopt;
        const auto name = entry.find("name");
        const auto hex = entry.find("hex");
        if (name == entry.end() || hex == entry.end()) return std::nullopt;
        if (!name->is_string() || !hex->is_string()) return std::nullopt;
        table[id] = {name->get<std::string>(), hex->get<std::string>()};
    }
    return table;
}

// Takes a whole code point, so a non-ASCII character gives -1 once instead of being judged byte by
// byte.
int hex_digit(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// Upper case as far as it can matter for a "#RRGGBB" key: ASCII letters,
// and the one ligature whose upper case is hexadecimal (U+FB00 -> "FF").
std::string upper_for_lookup(std::string_view text) {
    std::string upper;
    for (std::size_t pos = 0; pos < text.size();) {
        const util::CodePoint step = util::next_code_point(text, pos);
        // "#", the ligature and "0000" become "#FF0000", which is found as "Rot".
        if (step.cp == 0xFB00) {
            upper += "FF";
        } else if (step.cp >= 'a' && step.cp <= 'z') {
            upper += static_cast<char>(step.cp - 'a' + 'A');
        } else {
            upper.append(text.substr(pos, step.length));
        }
        pos += step.length;
    }
    return upper;
}

}  // namespace

std::optional<std::string_view> _HEX_NAMES(std::string_view upper_hex) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> names = {{
        {"#FFFFFF", "Weiss"},
        {"#000000", "Schwarz"},
        {"#FF0000", "Rot"},
        {"#00FF00", "Gruen"},
        {"#0000FF", "Blau"},
        {"#FFFF00", "Gelb"},
        {"#FF6600", "Orange"},
        {"#808080", "Grau"},
        {"#FF69B4", "Pink"},
    }};
    // The comparison is exact, so callers pass upper case. The returned view points to a literal
    // and stays valid.
    for (const auto& [key, name] : names) {
        if (key == upper_hex) return name;
    }
    return std::nullopt;
}

FilamentColorTable _load_bambu_colors() {
    const std::filesystem::path path = color_file_path();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return {};
    const auto bytes = read_small_file(path);
    if (!bytes || !util::is_valid_utf8(*bytes) || bytes->starts_with("\xEF\xBB\xBF")) return {};
    const Json document = util::json_loads(*bytes);
    if (document.is_discarded()) return {};
    return table_of(document).value_or(FilamentColorTable{});
}

// The first lock must end before the load, which takes the same non-recursive mutex. Two threads
// may both load the file at first use; the later table stays, and each caller gets a usable one.
std::shared_ptr<const FilamentColorTable> BAMBU_FILAMENT_COLORS() {
    {
        const std::lock_guard lock(table_mutex);
        if (loaded_table) return loaded_table;
    }
    load_bambu_filament_colors();
    const std::lock_guard lock(table_mutex);
    return loaded_table;
}

void load_bambu_filament_colors() {
    // The file is read before the lock is taken, so other threads wait only for the pointer to
    // change.
    auto table = std::make_shared<const FilamentColorTable>(_load_bambu_colors());
    const std::lock_guard lock(table_mutex);
    loaded_table = std::move(table);
}

std::optional<Rgb> _hex_to_rgb(std::string_view h) {
    while (h.starts_with('#')) h.remove_prefix(1);
    std::array<int, 6> digits{};
    std::size_t count = 0;
    bool hexadecimal = true;
    for (std::size_t pos = 0; pos < h.size() && count < digits.size(); ++count) {
        const util::CodePoint step = util::next_code_point(h, pos);
        digits[count] = hex_digit(step.cp);
        // Counting goes on after a bad character because the length is judged first: "xyz" is too
        // short and gives black, while "12345G" gives none.
        if (digits[count] < 0) hexadecimal = false;
        pos += step.length;
    }
    if (count < digits.size()) return Rgb{};
    if (!hexadecimal) return std::nullopt;
    // Characters after the sixth are ignored: "#FF6A13FF" gives 255, 106, 19.
    return Rgb{digits[0] * 16 + digits[1], digits[2] * 16 + digits[3], digits[4] * 16 + digits[5]};
}

std::optional<double> _color_distance(std::string_view hex1, std::string_view hex2) {
    const auto first = _hex_to_rgb(hex1);
    const auto second = _hex_to_rgb(hex2);
    // None is kept apart from a large distance, so the caller must test it before comparing.
    if (!first || !second) return std::nullopt;
    const double dr = first->r - second->r;
    const double dg = first->g - second->g;
    const double db = first->b - second->b;
    return std::sqrt(dr * dr + dg * dg + db * db);
}

// The table's name wins if the identifier is known and the colour is close. "#FF1E28" against a
// reference of "#FF0000" differs by 30 and 40, a distance of exactly 50, and still keeps the name.
FilamentColor _resolve_filament_color(std::string_view tray_info_idx, std::string_view hex_color) {
    if (!tray_info_idx.empty()) {
        const auto table = BAMBU_FILAMENT_COLORS();
        const auto entry = table->find(std::string(tray_info_idx));
        if (entry != table->end()) {
            // With no stated colour there is nothing to compare, so the reference colour is
            // returned along with its name.
            if (hex_color.empty()) return entry->second;
            const auto distance = _color_distance(hex_color, entry->second.hex);
            if (distance && *distance <= _COLOR_MATCH_THRESHOLD) {
                return {entry->second.name, std::string(hex_color)};
            }
        }
    }
    // Reached without an identifier, with an unknown one, or when the stated colour is too far
    // from the reference or not hexadecimal.
    if (hex_color.empty()) return {"", ""};
    const auto name = _HEX_NAMES(upper_for_lookup(hex_color));
    return {std::string(name.value_or("")), std::string(hex_color)};
}

}  // namespace routes::prints
