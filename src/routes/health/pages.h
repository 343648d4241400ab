// The pages of the web interface: the main page with a version suffix on its
// script and style references (so browsers fetch new copies after an
// update), and the debug monitor page while debug mode is on.
#pragma once

#include <string>
#include <string_view>

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::health {

// GET /
http::Response serve_index(http::Request& req);
// GET /debug
http::Response serve_debug(http::Request& req);

// The main page text with every double-quoted "/static/....css" or
// "/static/....js" reference followed by the version suffix.
std::string _add_version_suffixes(std::string_view page, std::string_view suffix);

}  // namespace routes::health
