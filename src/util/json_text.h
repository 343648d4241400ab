// JSON text in the exact form the other implementation of this system wrote
// with Python's json.dumps: compact form with ", " and ": " separators and
// non-ASCII escaped, or the indented form with raw UTF-8. Member order is kept.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace util {

// json.dumps(value): ", " / ": " separators, non-ASCII as \uXXXX (surrogate
// pairs above U+FFFF), floats as Python's repr, ints unchanged.
std::string json_dumps(const nlohmann::ordered_json& value);

// json.dumps(value, ensure_ascii=False): as above with raw UTF-8.
std::string json_dumps_utf8(const nlohmann::ordered_json& value);

// json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":")),
// the form of the HTTP answers; throws std::invalid_argument for NaN or Infinity.
std::string json_dumps_compact(const nlohmann::ordered_json& value);

// json.dumps(value, indent=indent, ensure_ascii=ensure_ascii): one member per
// line, "," at line ends and ": " after keys; empty containers stay "[]"/"{}".
std::string json_dumps_indent(const nlohmann::ordered_json& value, int indent = 2,
                              bool ensure_ascii = false);

// json.loads(text): JSON plus the NaN, Infinity and -Infinity that Python
// writes and reads; a discarded value when the text is not JSON.
nlohmann::ordered_json json_loads(std::string_view text);

// Python's repr(float): shortest round-trip digits, ".0" for integral values,
// exponent form ("1e-05", "1e+16") where Python uses it, "NaN"/"Infinity".
std::string python_float_repr(double value);

}  // namespace util
