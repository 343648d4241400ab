// The icon search: the user's query passed on to the Iconify search API, its
// answer turned into icon identifiers with the addresses of their pictures.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace routes::icons {

// The Iconify API base address, ending in "/": the configuration's
// "iconify_prefix" when set (tests), else the public service.
std::string _ICONIFY_PREFIX();

// The UTF-8 bytes with everything but ASCII letters, digits and "_.-~/" as
// %XX (upper-case hexadecimal).
std::string percent_encode(std::string_view text);

// {"icons": [{"id", "prefix", "name", "svg_url"}, ...]}; {"icons": []} for a
// blank query or one above 100 characters; {"icons": [], "error": "offline"}
// when the service cannot be used.
nlohmann::ordered_json api_icon_search(const std::string& q, std::int64_t limit);

}  // namespace routes::icons
