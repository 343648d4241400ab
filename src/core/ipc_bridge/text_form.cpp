/*
 * Gives a string's own characters without quotes, and the JSON text of other values, null
 * included.
 */
#include "core/ipc_bridge/text_form.h"

#include <nlohmann/json.hpp>

#include "util/json_text.h"

namespace core::ipc_bridge {

std::string text_form(const nlohmann::ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    return util::json_dumps_utf8(value);
}

}  // namespace core::ipc_bridge
