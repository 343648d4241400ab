// The type of a model file as its name's ending tells it, compared
// lower-cased: the one table behind discovery, placeholder rows, error
// records and the browser's counts.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace scanner {

// The endings a library scan indexes, in the order discovery searches them.
inline constexpr std::array<std::string_view, 6> kModelEndings = {".stl",  ".3mf", ".obj",
                                                                  ".step", ".stp", ".f3d"};

// "gcode" for ".gcode.3mf" and ".gcode", else "3mf", "obj", "step", "stp",
// "f3d" or "stl"; nothing for any other ending.
std::optional<std::string_view> file_type_by_ending(std::string_view name);

// True when the lower-cased text is one of kModelEndings.
bool is_model_ending(std::string_view lower_ending);

}  // namespace scanner
