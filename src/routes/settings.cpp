#include "routes/settings.h"

#include <nlohmann/json.hpp>

#include "http/router.h"
#include "routes/settings/settings_store.h"

namespace routes::settings {

namespace {

http::Response get_settings(http::Request&) { return http::Response::json(api_get_settings()); }

http::Response save_settings(http::Request& req) {
    http::Json present = http::Json::object();
    for (const auto& [key, value] : req.body().items()) {
        if (req.body_sent(key)) present[key] = value;
    }
    return http::Response::json(api_save_settings(present));
}

}  // namespace

void add_routes(http::Router& router) {
    router.get("/api/settings", get_settings);
    router.post("/api/settings", save_settings).body(SaveSettingsBody());
}

}  // namespace routes::settings
