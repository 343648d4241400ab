/*
 * Binds the settings addresses to their functions. Those that return JSON directly are wrapped by
 * json_answer; the rest have small handlers here that adapt the request or build the reply.
 */
#include "routes/settings.h"

#include <nlohmann/json.hpp>

#include "http/binder.h"
#include "http/router.h"
#include "routes/settings/languages.h"
#include "routes/settings/restart.h"
#include "routes/settings/settings_store.h"
#include "routes/settings/shortcut.h"

namespace routes::settings {

namespace {

// Passes on just the keys the client really sent, so a field that is in the bound body without
// having been sent does not reach the stored settings.
http::Response save_settings(http::Request& req) {
    http::Json present = http::Json::object();
    for (const auto& [key, value] : req.body().items()) {
        if (req.body_sent(key)) present[key] = value;
    }
    return http::Response::json(api_save_settings(present));
}

http::Response setup_complete(http::Request&) {
    api_setup_complete();
    return http::Response::json({{"ok", true}});
}

http::Response restart(http::Request&) {
    // Called before the reply is built, so it has to return for the client to get an answer.
    start_restart();
    return http::Response::json({{"restarting", true}});
}

}  // namespace

void add_routes(http::Router& router) {
    router.get("/api/languages", http::json_answer(api_get_languages));
    router.get("/api/settings", http::json_answer(api_get_settings));
    router.post("/api/settings", save_settings).body(SaveSettingsBody());
    router.post("/api/create-shortcut", http::json_answer(api_create_shortcut));
    router.post("/api/setup-complete", setup_complete);
    router.post("/api/restart", restart);
}

}  // namespace routes::settings
