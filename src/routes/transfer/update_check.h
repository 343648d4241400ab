// Whether the update site offers a newer version: its start page names the
// current version in a fixed German phrase. The site's base URL is the
// configuration's "update_base_url" (https; plain http only to loopback).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::transfer {

// The configured base URL without trailing "/", "" when none is set.
std::string update_base_url();

// The installed layout (<prefix>/app/ with the launcher beside it) can
// update itself; tests decide it themselves.
bool is_packaged_build();
void set_packaged_build_override(std::optional<bool> packaged);

// The first "Aktuelle Version:" phrase's version: any Unicode white space
// (the page is UTF-8), "v", at most one HTML tag, then digits and dots.
std::optional<std::string> find_version_phrase(std::string_view page);

// {"ok": true, "latest", "local", "can_auto_update"} or {"ok": false}; never throws.
nlohmann::ordered_json check_update();

// GET /api/check-update
http::Response api_check_update(http::Request& req);

}  // namespace routes::transfer
