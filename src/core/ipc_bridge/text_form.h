// The text a JSON value contributes where the bridge expects a path or a
// name: a string as it is, any other value as its JSON text.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace core::ipc_bridge {

std::string text_form(const nlohmann::ordered_json& value);

}  // namespace core::ipc_bridge
