// Character classes as Python 3.11 (Unicode 14) applies them to text:
// white space as str.isspace() and the re module's \s, word characters as
// re's \w (letters and digits of every script, and "_"), digits as
// str.isdigit() and re's \d, str.strip().
#pragma once

#include <string>
#include <string_view>

#include "util/utf8.h"

namespace util {

// The code point at pos of valid UTF-8 text, without a call for ASCII.
inline CodePoint code_point_at(std::string_view text, std::size_t pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) return {byte, 1, true};
    return next_code_point(text, pos);
}

bool is_unicode_space(char32_t cp);

bool is_word_char(char32_t cp);

// str.isdigit(): decimal digits of every script and the other digits such as
// superscripts and circled digits.
bool is_unicode_digit(char32_t cp);

// re's \d (str.isdecimal()): the decimal digits of every script, category Nd.
bool is_unicode_decimal(char32_t cp);

// Python's str.strip() without arguments on valid UTF-8 text.
std::string_view strip_unicode_space(std::string_view text);

// The text with ASCII letters lowered and every other byte kept. Where text
// is only tested for ASCII words without "k", this answers as Python's
// str.lower() does: no other character lowers to such a letter.
std::string ascii_lower(std::string_view text);

}  // namespace util
