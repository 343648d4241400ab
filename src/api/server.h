// The API process's HTTP application: the first-client recorder, the
// cross-origin layer, the access check, the folders "/thumbnails" and
// "/static", and the seventeen route groups in their fixed order. Each route
// module fills its own group through its add_routes.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

namespace http {
class Application;
class Router;
}  // namespace http

namespace api {

inline constexpr std::string_view kAppTitle = "Brimlow";
// The web application's version (not the system version core::config::APP_VERSION).
inline constexpr std::string_view kAppVersion = "6.4.0";

struct RouteGroup {
    std::string_view name;  // "health_router", ...
    void (*add_routes)(http::Router& router);
};

// The route groups in the order the application includes them.
const std::vector<RouteGroup>& route_groups();

// Records the first client address that is not "127.0.0.1", "::1" or
// "localhost" as the configuration's external access address; later ones
// change nothing. Safe from many threads at once.
void record_external_client(const std::string& address);

// Builds the application once the configuration paths are fixed. Throws
// std::runtime_error "Directory '<folder>' does not exist" when the
// thumbnail or static folder is missing, or what a route module throws.
std::unique_ptr<http::Application> create_app();

}  // namespace api
