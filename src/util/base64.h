// Base64 as Python's base64 module: encoding, and lenient decoding like
// b64decode without validation (characters outside the alphabet are skipped).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util {

std::string b64encode(std::string_view bytes);

// Characters outside A-Z a-z 0-9 + / are dropped before decoding; returns
// nothing where Python raises (incorrect padding).
std::optional<std::string> b64decode_lenient(std::string_view text);

}  // namespace util
