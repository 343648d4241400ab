// Base64 as Python's base64 module: encoding, and lenient decoding like
// b64decode without validation (characters outside the alphabet are skipped).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util {

// Standard alphabet with "=" padding, no line breaks.
std::string b64encode(std::string_view bytes);

// Characters outside A-Z a-z 0-9 + / are dropped before decoding; returns
// nothing where Python raises: incorrect padding (data characters ending in
// an incomplete group without its "=" characters), or bytes beyond ASCII
// (Python refuses such text). As Python does, decoding ends at the first
// group completed by "=", whatever follows it, and an "=" that cannot
// complete a group is skipped.
std::optional<std::string> b64decode_lenient(std::string_view text);

}  // namespace util
