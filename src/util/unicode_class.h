// Character classes as Python 3.11 (Unicode 14) applies them to text:
// white space as str.isspace() and the re module's \s, word characters as
// re's \w (letters and digits of every script, and "_"), str.strip().
#pragma once

#include <string_view>

namespace util {

bool is_unicode_space(char32_t cp);

bool is_word_char(char32_t cp);

// Python's str.strip() without arguments on valid UTF-8 text.
std::string_view strip_unicode_space(std::string_view text);

}  // namespace util
