// The toolbox's library check: every configured library folder with whether
// its path exists and whether it lies in a cloud-synchronised folder.
#pragma once

#include <string>
#include <string_view>

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::health {

// True when the lower-cased path holds "onedrive", "dropbox", "google drive"
// or "icloud".
bool _is_cloud_path(std::string_view path);

// GET /api/toolbox/library-check
http::Response api_toolbox_library_check(http::Request& req);

}  // namespace routes::health
