// The print record that a model's 3MF archive keeps for every embedded print
// ("quillmoor-app/print_log.json"), built from the settings record of the
// G-code parsers. The upload and the G-code import build it the same way.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/threemf_embed.h"

namespace routes::prints {

// The 28 members of a print record in their order: printed_at, status
// "printed", the parsed settings (a missing text member "", a missing
// number the integer 0; the G-code layer height as "layer_height"), empty
// "slicer" and "notes". embed_print_data appends "gcode_version".
nlohmann::ordered_json print_entry(const nlohmann::ordered_json& meta,
                                   const std::string& printed_at);

// Embeds the G-code, the picture and the print record into the model's
// archive when the archive exists; {false, 0} when it does not.
core::threemf_embed::EmbedResult embed_into_model(const std::string& threemf_path,
                                                  std::string_view gcode,
                                                  const std::optional<std::string>& picture,
                                                  nlohmann::ordered_json& entry);

}  // namespace routes::prints
