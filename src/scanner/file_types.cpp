/*
 * Classifies a file by the ending of its name, without opening it. file_type_by_ending lower-cases
 * the name itself, while is_model_ending expects lower-cased text and compares it whole.
 */
#include "scanner/file_types.h"

#include <algorithm>
#include <string>
#include <utility>

#include "util/unicode_class.h"

namespace scanner {

std::optional<std::string_view> file_type_by_ending(std::string_view name) {
    // Longer endings first: ".gcode.3mf" before ".3mf".
    static constexpr std::pair<std::string_view, std::string_view> kEndings[] = {
        {".gcode.3mf", "gcode"}, {".gcode", "gcode"}, {".3mf", "3mf"}, {".obj", "obj"},
        {".step", "step"},       {".stp", "stp"},     {".f3d", "f3d"}, {".stl", "stl"},
    };
    const std::string lower = util::ascii_lower(name);
    for (const auto& [ending, type] : kEndings) {
        // "Part.GCODE.3MF" stops at the first row as "gcode"; with ".3mf" ahead of it, the answer
        // would be "3mf".
        if (lower.ends_with(ending)) return type;
    }
    return std::nullopt;
}

bool is_model_ending(std::string_view lower_ending) {
    return std::find(kModelEndings.begin(), kModelEndings.end(), lower_ending) !=
           kModelEndings.end();
}

}  // namespace scanner
