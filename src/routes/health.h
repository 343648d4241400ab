// The health, statistics and diagnostics routes, the transfer, update and
// shutdown routes, and the pages "/" and "/debug".
#pragma once

#include <string>
#include <string_view>

namespace http {
class Router;
}

namespace routes::health {

// Registers the module's routes on router, in their order; the application
// calls it once, in the module's place among the route groups.
void add_routes(http::Router& router);

// The main page text with every double-quoted "/static/....css" or
// "/static/....js" reference followed by the version suffix.
std::string _add_version_suffixes(std::string_view page, std::string_view suffix);

}  // namespace routes::health
