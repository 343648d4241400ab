// UTF-8 helpers: decoding untrusted bytes the way Python's
// bytes.decode("utf-8", errors="replace") does, and code point counting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// Valid UTF-8 with each invalid sequence replaced by U+FFFD (Python's rules
// for the length of a maximal invalid subpart).
std::string decode_utf8_replace(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Number of code points in valid UTF-8 text (Python's len(str)).
std::size_t utf8_length(std::string_view text);

// Appends code point cp as UTF-8. Surrogates and values above U+10FFFF have
// no UTF-8 form and are appended as U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// The code points of the bytes, each invalid sequence as U+FFFD.
std::u32string to_code_points(std::string_view bytes);

// The UTF-8 form of the code points (see append_utf8).
std::string to_utf8(std::u32string_view text);

// One step of decoding: the code point that starts at bytes[pos] and the
// number of bytes it takes. An invalid sequence gives valid == false, cp ==
// U+FFFD and the length of its maximal invalid subpart (at least 1).
struct CodePoint {
    char32_t cp;
    std::size_t length;
    bool valid;
};
CodePoint next_code_point(std::string_view bytes, std::size_t pos);

}  // namespace util
