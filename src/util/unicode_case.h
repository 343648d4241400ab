// Lower-casing as Python's str.lower() does it: the full Unicode mapping,
// where İ becomes "i" with a combining dot and a capital sigma at the end of
// a word becomes the final sigma; every other character maps one to one.
#pragma once

#include <string>
#include <string_view>

namespace util {

std::u32string to_lower(std::u32string_view text);

// The same on UTF-8 bytes; invalid sequences become U+FFFD first.
std::string to_lower_utf8(std::string_view text);

// The same, but bytes that are no UTF-8 stay as they are, so names the file
// system gives as raw bytes keep distinct, byte-ordered sort keys.
std::string to_lower_utf8_keeping_invalid(std::string_view text);

}  // namespace util
