// Category pictures from the Iconify service: downloaded once, tested,
// stored as "<category id>.svg" in the icon cache folder and served from
// there with headers that keep any active content from running.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace http {
class Response;
}

namespace routes::icons {

// Downloads the picture (no redirect, at most 50000 bytes), stores it and
// marks the category: {"icon": "cached:<id>"}. HttpError 400/404/502 with the
// texts of the failed check; nothing changes then.
nlohmann::ordered_json api_save_icon(std::int64_t category_id, const std::string& svg_url);

// The stored picture as image/svg+xml, cacheable for a day, under a
// Content-Security-Policy that lets no script run; HttpError 404
// "Icon nicht gefunden" without one.
http::Response api_serve_icon(std::int64_t category_id);

}  // namespace routes::icons
