// Word extraction of the auto-tagger: a file name, one folder name or a 3MF
// title cut into the lower-case words that are looked up in the keyword map.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace scanner::auto_tagger {

// The words of `text` in their order, repetitions kept: a final ".stl",
// ".3mf" or ".obj" (any case) removed, a blank put between an ASCII
// lower-case and a following ASCII upper-case letter, the text split at runs
// of separators (white space, _ - ( ) [ ] . , ; : ! ? / \ + ~ = # @), each
// piece lower-cased; pieces shorter than two characters, made of digits
// only, or "v" and decimal digits (a version) are dropped. Invalid UTF-8
// becomes U+FFFD first.
std::vector<std::string> _extract_words(std::string_view text);

// The last two names of a folder path, parent first ("\\" read as "/",
// trailing separators ignored); a path of one name gives that name alone.
std::vector<std::string> last_two_folder_names(std::string_view directory);

// The steps of the cut, for other word cutters of file names:
// removes a final ".stl", ".3mf" or ".obj" in any case (also just before one
// final line feed, as the pattern's end anchor does);
void remove_model_extension(std::u32string& text);
// puts a blank between an ASCII lower-case and a following upper-case letter;
std::u32string split_camel_case(std::u32string_view text);
// white space and _ - ( ) [ ] . , ; : ! ? / \ + ~ = # @.
bool is_word_separator(char32_t cp);

}  // namespace scanner::auto_tagger
