// The text a JSON value contributes where the bridge expects a path or a
// name: a string as it is, any other value as its JSON text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "util/json_text.h"

namespace core::ipc_bridge {

inline std::string text_form(const nlohmann::ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    return util::json_dumps_utf8(value);
}

}  // namespace core::ipc_bridge
