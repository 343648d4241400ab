// Namespace stripping of 3MF model XML: declarations and prefixes removed so
// that the 3MF renderer sees plain tags and attributes.
#pragma once

#include <string>
#include <string_view>

namespace scanner::threemf {

// The text (valid UTF-8) with, in this order of effect: every namespace
// declaration in double quotes removed with the white space before it; the
// prefix removed from every start and end tag; every prefixed attribute
// name reduced to its local name behind a single blank. One linear pass;
// white space and word characters in Python's Unicode sense.
std::string strip_namespaces(std::string_view text);

// A model member's bytes as the readers take them: a leading byte order
// mark dropped, invalid UTF-8 replaced (U+FFFD), namespaces stripped.
std::string stripped_model_text(std::string_view bytes);

}  // namespace scanner::threemf
