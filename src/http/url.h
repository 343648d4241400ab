// Pieces of request targets: percent-decoding and query strings split into
// their name/value pairs in order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// %XX sequences decoded (a broken one stays as it is); with plus_is_space
// a "+" becomes a blank, as in query strings and url-encoded forms.
std::string percent_decode(std::string_view text, bool plus_is_space);

// "a=1&b=&c" -> {("a","1"), ("b",""), ("c","")}, each part decoded; empty
// parts are skipped.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// The query part of a request target ("/p?x=1" -> "x=1"), "" without one.
std::string_view query_of_target(std::string_view target);

}  // namespace http
