/*
 * Turns header text of sliced G-code into keys, values and numbers. Small scanners cut lines and
 * pairs, the parsers convert text to integers or doubles, and settings_record uses Converters and
 * the free helpers to build the JSON record from a filled HeaderMap. The scanners return views
 * into their argument, so that text must outlive the results. Numbers that are malformed or too
 * large end as none or as a default, not as an exception.
 */
#include "routes/prints/gcode_header.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/unicode_class.h"

namespace routes::prints::gcode_header {

namespace {

using Json = nlohmann::ordered_json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the white-space character at pos, 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return 0;
    const util::CodePoint step = util::code_point_at(text, pos);
    // The length is in bytes, since a Unicode space may take several; callers add it to their
    // position.
    return util::is_unicode_space(step.cp) ? step.length : 0;
}

// The number of the first run of digits directly followed by unit.
std::optional<std::int64_t> first_number_before(std::string_view text, char unit) {
    for (std::size_t pos = 0; pos < text.size();) {
        if (!is_digit(text[pos])) {
            ++pos;
            continue;
        }
        const std::size_t end = skip_digits(text, pos);
        // In "1h 25m" the run "1" is passed over for 'm' because 'h' follows it, and 25 is
        // returned. A number too large for 64 bits counts as found, with the value 0.
        if (end < text.size() && text[end] == unit) {
            return parse_digits(text.substr(pos, end - pos)).value_or(0);
        }
        pos = end;
    }
    return std::nullopt;
}

// Whether the text at pos is "\s+on\s+".
bool on_word_at(std::string_view text, std::size_t pos) {
    if (space_at(text, pos) == 0) return false;
    pos = skip_spaces(text, pos);
    // skip_spaces never goes beyond the end, so substr cannot throw here. The space after the word
    // is needed, or "one" would match too.
    return text.substr(pos).starts_with("on") && space_at(text, pos + 2) > 0;
}

// Checks the form before strtod sees the text, because strtod also takes "inf", "nan", hexadecimal
// numbers and a number followed by other text. "5." and ".5" pass; "." and "1e" do not.
bool is_decimal_text(std::string_view text) {
    std::size_t pos = 0;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const std::size_t whole_end = skip_digits(text, pos);
    std::size_t digits = whole_end - pos;
    pos = whole_end;
    if (pos < text.size() && text[pos] == '.') {
        const std::size_t fraction_end = skip_digits(text, pos + 1);
        // The point itself is taken off; digits counts both sides so that one digit on either is
        // enough.
        digits += fraction_end - pos - 1;
        pos = fraction_end;
    }
    if (digits == 0) return false;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
        const std::size_t exponent_end = skip_digits(text, pos);
        if (exponent_end == pos) return false;
        pos = exponent_end;
    }
    return pos == text.size();
}

}  // namespace

// Ends at the first other character or at the end of the text, where space_at gives 0.
std::size_t skip_spaces(std::string_view text, std::size_t pos) {
    while (const std::size_t length = space_at(text, pos)) pos += length;
    return pos;
}

std::size_t skip_digits(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    return pos;
}

std::string_view strip(std::string_view text) { return util::strip_unicode_space(text); }

// Quotes are removed from each end on its own, however many there are and whether or not they pair
// up.
std::string_view strip_quotes(std::string_view text) {
    while (text.starts_with('"')) text.remove_prefix(1);
    while (text.ends_with('"')) text.remove_suffix(1);
    return text;
}

std::string_view before_first(std::string_view text, std::string_view separator) {
    // Without the separator find gives npos, and substr then returns the whole text.
    return text.substr(0, text.find(separator));
}

// Empty pieces are kept: "a;;b" gives "a", "" and "b", and empty text gives one empty piece. The
// separator must not be empty, since it would be found at 0 each time and the loop would not end.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    for (std::size_t at; (at = text.find(separator)) != std::string_view::npos;) {
        pieces.push_back(text.substr(0, at));
        text.remove_prefix(at + separator.size());
    }
    pieces.push_back(text);
    return pieces;
}

std::string_view first_entry(std::string_view text, std::string_view separator) {
    // Text without the separator is returned as it came, surrounding spaces included; only a cut
    // entry is stripped.
    if (text.find(separator) == std::string_view::npos) return text;
    return strip(before_first(text, separator));
}

std::optional<KeyValue> match_assignment(std::string_view body) {
    std::size_t pos = 0;
    while (pos < body.size()) {
        const util::CodePoint step = util::code_point_at(body, pos);
        if (!util::is_word_char(step.cp)) break;
        pos += step.length;
    }
    // The key must begin at the first character, so text with a leading space gives no match.
    if (pos == 0) return std::nullopt;
    const std::string_view key = body.substr(0, pos);
    pos = skip_spaces(body, pos);
    // At least one character must follow the sign: "key=" is no match, while "key= " gives an
    // empty value.
    if (pos >= body.size() || body[pos] != '=' || pos + 1 >= body.size()) return std::nullopt;
    return KeyValue{key, strip(body.substr(pos + 1))};
}

std::optional<KeyValue> match_pair(std::string_view piece, std::string_view separators) {
    // The lazy key ends at the first separator after the first character;
    // the value needs at least one character after it.
    if (piece.empty()) return std::nullopt;
    // The first character belongs to the key even if it is a separator: ":a:b" split at ":" gives
    // ":a" and "b". Its full byte length is skipped so that the search starts on a character
    // boundary.
    const std::size_t first_length = util::code_point_at(piece, 0).length;
    const std::size_t at = piece.find_first_of(separators, first_length);
    if (at == std::string_view::npos || at + 1 >= piece.size()) return std::nullopt;
    return KeyValue{strip(piece.substr(0, at)), strip(piece.substr(at + 1))};
}

bool starts_with_slicer_name(std::string_view body, std::span<const std::string_view> names) {
    for (const std::string_view name : names) {
        // The first name that fits decides, even when no space follows it. If one name begins
        // another, the longer one must therefore come first in names.
        if (body.starts_with(name)) return space_at(body, name.size()) > 0;
    }
    return false;
}

// Returns what stands between the prefix and the word "on": "generated by Slicer 2.1 on Monday"
// gives "Slicer 2.1". Without that word the whole rest is taken.
std::optional<std::string_view> match_generated_by(std::string_view body) {
    constexpr std::string_view kPrefix = "generated by ";
    if (!body.starts_with(kPrefix)) return std::nullopt;
    const std::string_view rest = body.substr(kPrefix.size());
    if (rest.empty()) return std::nullopt;
    // The first character is taken unseen, so "on" cannot match before the name has begun.
    std::size_t pos = util::code_point_at(rest, 0).length;
    while (pos < rest.size()) {
        if (space_at(rest, pos) > 0) {
            if (on_word_at(rest, pos)) break;
            pos = skip_spaces(rest, pos);  // every start inside this run meets the same word
        } else {
            pos += util::code_point_at(rest, pos).length;
        }
    }
    return strip(rest.substr(0, pos));
}

std::optional<std::int64_t> parse_digits(std::string_view digits) {
    std::int64_t value = 0;
    for (const char c : digits) {
        // Tested before multiplying, with room for any last digit. The bound is
        // 922337203685477579, so the highest accepted number is 9223372036854775799, slightly
        // below the type's maximum. The text must hold digits only; empty text gives 0.
        if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Each unit is searched for separately and a missing one counts as 0: "1h 25m" gives 60 + 25 = 85.
std::int64_t hours_and_minutes(std::string_view text) {
    const std::int64_t hours = first_number_before(text, 'h').value_or(0);
    const std::int64_t minutes = first_number_before(text, 'm').value_or(0);
    // The limit is divided instead of multiplying the hours, so the test itself cannot overflow.
    if (hours > (std::numeric_limits<std::int64_t>::max() - minutes) / 60) return 0;
    return hours * 60 + minutes;
}

// Reads the R value of a progress line at 0 percent: "M73 P0 R85" gives 85. None means another
// kind of line, while a number too large gives 0.
std::optional<std::int64_t> m73_remaining_minutes(std::string_view line) {
    if (!line.starts_with("M73")) return std::nullopt;
    std::size_t pos = 3;
    if (space_at(line, pos) == 0) return std::nullopt;
    pos = skip_spaces(line, pos);
    if (!line.substr(pos).starts_with("P0")) return std::nullopt;
    pos += 2;
    // The space ends the number, so "P05" is not taken for "P0".
    if (space_at(line, pos) == 0) return std::nullopt;
    pos = skip_spaces(line, pos);
    if (pos >= line.size() || line[pos] != 'R') return std::nullopt;
    const std::size_t end = skip_digits(line, pos + 1);
    if (end == pos + 1) return std::nullopt;
    return parse_digits(line.substr(pos + 1, end - pos - 1)).value_or(0);
}

std::optional<double> parse_decimal(std::string_view text) {
    text = strip(text);
    if (!is_decimal_text(text)) return std::nullopt;
    // strtod needs a terminating zero, which a view does not guarantee.
    const std::string copy(text);
    const double value = std::strtod(copy.c_str(), nullptr);
    // An exponent that is too large, as in "1e999", gives infinity and is refused.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parse_truncated(std::string_view text) {
    const auto value = parse_decimal(text);
    if (!value) return std::nullopt;
    // Cuts toward zero: "2.9" gives 2 and "-2.9" gives -2.
    const double truncated = std::trunc(*value);
    // 2^63 is exact as a double; every double below it converts.
    constexpr double kLimit = 9223372036854775808.0;
    // Converting a double outside the range is undefined. The lower bound itself, -2^63, fits and
    // is let through.
    if (truncated >= kLimit || truncated < -kLimit) return std::nullopt;
    return static_cast<std::int64_t>(truncated);
}

// C++ division cuts toward zero, so a negative a with a remainder needs one less: -7 / 2 gives -3
// and becomes -4. The correction holds for a positive b only, and b must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t quotient = a / b;
    return (a % b != 0 && a < 0) ? quotient - 1 : quotient;
}

// A null pointer means that the key is absent, which callers treat differently from a value they
// cannot read. The pointer refers into config_ and must not outlive its entry.
const std::string* Converters::find(std::string_view key) const {
    const auto it = config_.find(key);
    return it == config_.end() ? nullptr : &it->second;
}

std::string_view Converters::number_text(const std::string& value) const {
    // The plain set reads the first entry of a comma list, "0.4,0.6" as 0.4. For another set the
    // whole text must be a number, so such a list ends in the default.
    return set_ == Set::plain ? before_first(value, ",") : std::string_view(value);
}

std::string Converters::_str(std::string_view key, std::string_view def) const {
    const std::string* value = find(key);
    std::string_view text = strip_quotes(strip(value ? std::string_view(*value) : def));
    if (set_ == Set::plain && text.find(';') != std::string_view::npos) {
        // The quotes are stripped twice because the first pass sees only the outer ones:
        // "PLA";"PETG" loses its ends, is cut to PLA" and then loses the last quote.
        text = strip_quotes(strip(before_first(text, ";")));
    }
    return std::string(text);
}

Json Converters::_float(std::string_view key, std::int64_t def) const {
    const std::string* value = find(key);
    // A missing key gives the default as a double, an unreadable value gives it as an integer. The
    // two look different in JSON, 0.0 and 0.
    if (value == nullptr) return static_cast<double>(def);
    const auto number = parse_decimal(number_text(*value));
    if (!number) return def;
    return *number;
}

std::int64_t Converters::_int(std::string_view key, std::int64_t def) const {
    const std::string* value = find(key);
    if (value == nullptr) return def;
    return parse_truncated(number_text(*value)).value_or(def);
}

// The JSON type keeps insertion order, so the order of these lines is the order of the record's
// members. Values whose source differs between callers arrive ready in own.
Json settings_record(const HeaderMap& config, const Converters& c, const OwnValues& own) {
    Json meta = Json::object();
    meta["printer_model"] = c._str("printer_model");
    meta["slicer_version"] = value_or(config, kSlicerVersionLine, "");
    meta["nozzle_diameter"] = c._float("nozzle_diameter");
    meta["filament_type"] = own.filament_type;
    meta["filament_vendor"] = own.filament_vendor;
    meta["filament_profile"] = own.filament_profile;
    meta["filament_cost"] = first_number(config, "filament_cost");
    meta["filament_color"] = own.filament_color;
    meta["filament_length_mm"] = c._float("total filament length [mm]");
    meta["filament_weight_g"] = own.filament_weight_g;
    meta["estimated_time_min"] = own.estimated_time_min;
    // The second key is the default of the first, so it is used when the first is missing or
    // unreadable.
    meta["total_layers"] = c._int("total layer number", c._int("total_layer_num"));
    meta["max_z_height"] = c._float("max_z_height");
    meta["layer_height_gcode"] = c._float("layer_height");
    meta["wall_loops"] = c._int("wall_loops");
    meta["infill_pattern"] = c._str("sparse_infill_pattern");
    meta["support_enabled"] = support_flag(c._str("enable_support"));
    meta["bed_type"] = c._str("curr_bed_type");
    meta["print_profile"] = c._str("print_settings_id");
    meta["outer_wall_speed"] = c._float("outer_wall_speed");
    meta["inner_wall_speed"] = c._float("inner_wall_speed");
    meta["travel_speed"] = c._float("travel_speed");
    meta["retraction_length"] = c._float("retraction_length");
    meta["acceleration"] = c._float("default_acceleration");
    // The free helpers cut at the first comma whatever set c uses, so a list of temperatures gives
    // its first entry.
    meta["nozzle_temp"] = first_integer(config, "nozzle_temperature");
    meta["object_count"] = 0;
    meta["_filament_id"] = own.filament_id;
    return meta;
}

// The result views the map's entry or def itself, so both must outlive it.
std::string_view value_or(const HeaderMap& config, std::string_view key, std::string_view def) {
    const auto it = config.find(key);
    return it == config.end() ? def : std::string_view(it->second);
}

Json first_number(const HeaderMap& config, std::string_view key) {
    // A missing key reads as "0" and gives the double 0.0; text that is no number gives the
    // integer 0.
    const auto number = parse_decimal(before_first(value_or(config, key, "0"), ","));
    if (!number) return 0;
    return *number;
}

std::int64_t first_integer(const HeaderMap& config, std::string_view key) {
    return parse_truncated(before_first(value_or(config, key, "0"), ",")).value_or(0);
}

int support_flag(std::string_view enable_support) {
    // The comparison is exact: text other than these three forms counts as enabled.
    return (enable_support == "0" || enable_support == "false" || enable_support.empty()) ? 0 : 1;
}

std::string_view before_at(std::string_view text) {
    if (text.find('@') == std::string_view::npos) return text;
    // "Draft @Printer" gives "Draft"; text without the sign is returned unstripped.
    return strip(before_first(text, "@"));
}

void for_each_line(std::string_view text, const std::function<void(std::string_view)>& on_line) {
    for (std::size_t at; (at = text.find('\n')) != std::string_view::npos;) {
        on_line(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    // Runs once more after the last line break, so empty text gives one empty line and text ending
    // in a break gives a final empty one. A carriage return stays at the end of its line.
    on_line(text);
}

}  // namespace routes::prints::gcode_header
