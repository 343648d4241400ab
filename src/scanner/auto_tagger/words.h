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

}  // namespace scanner::auto_tagger
