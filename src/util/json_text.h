// JSON text in the exact form the other implementation of this system wrote
// with Python's json.dumps: compact form with ", " and ": " separators and
// non-ASCII escaped, or the indented form with raw UTF-8. Member order is kept.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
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

// The deepest nesting of arrays and objects taken from strict JSON that comes
// from outside the process (channel lines, renderer output, files): copying,
// printing or comparing a value recurses once per level, so deeper text is
// refused as not JSON before any value is built. json_loads, which reads what
// Python's json reads (archive members, request bodies), stops at Python's
// own limit instead.
inline constexpr int kMaxJsonDepth = 512;

// Whether no array or object in the text lies deeper than max_depth; brackets
// inside strings do not count. One pass over the bytes; the text need not be
// JSON.
bool json_depth_within(std::string_view text, int max_depth = kMaxJsonDepth);

// Strict JSON from outside the process: a discarded value when the text is
// not JSON or nests deeper than kMaxJsonDepth.
nlohmann::ordered_json json_parse_bounded(std::string_view text);

// json.loads(text): JSON plus the NaN, Infinity and -Infinity that Python
// writes and reads; a discarded value when the text is not JSON or nests
// lists and objects deeper than Python's json can (990 levels here). Integers
// beyond 64 bits, which Python reads exactly, become wide integers.
nlohmann::ordered_json json_loads(std::string_view text);

// An integer literal beyond 64 bits kept as its digits (a binary value of
// this subtype), so that what was read is written back unchanged by the dump
// functions above; it is no number to nlohmann and no SQL value.
inline constexpr std::uint8_t kWideIntegerSubtype = 0x57;
nlohmann::ordered_json wide_integer(std::string_view literal);
// The literal of a wide integer; nothing for any other value.
std::optional<std::string_view> wide_integer_literal(const nlohmann::ordered_json& value);

// Python's repr(float): shortest round-trip digits, ".0" for integral values,
// exponent form ("1e-05", "1e+16") where Python uses it, "NaN"/"Infinity".
std::string python_float_repr(double value);

}  // namespace util
