/*
 * Assembles the HTTP application from the table of route groups and the layers that all requests
 * share. create_app has each group fill a router of its own, starts the metrics collector, and
 * then sets up the application and includes the routers in table order. It reads the thumbnail and
 * static folders from the configuration, so core::config::init must have run before it.
 */
#include "api/server.h"

#include <mutex>
#include <string>

#include "core/config.h"
#include "http/access.h"
#include "http/application.h"
#include "http/router.h"
#include "routes/auto_tag.h"
#include "routes/browse.h"
#include "routes/duplicates.h"
#include "routes/files.h"
#include "routes/folders.h"
#include "routes/gcode_watch.h"
#include "routes/health.h"
#include "routes/health/metrics_collector.h"
#include "routes/icons.h"
#include "routes/library.h"
#include "routes/metadata.h"
#include "routes/prints.h"
#include "routes/scanner_routes.h"
#include "routes/settings.h"
#include "routes/slicers.h"
#include "routes/tags.h"
#include "routes/transfer.h"
#include "routes/trash.h"

namespace api {

namespace {

// Compares the text as it stands; the address is neither parsed nor looked up.
bool is_local_text(const std::string& address) {
    return address == "127.0.0.1" || address == "::1" || address == "localhost";
}

}  // namespace

// The table is built on the first call and stays the same afterwards, so create_app may call this
// repeatedly and index into it.
const std::vector<RouteGroup>& route_groups() {
    static const std::vector<RouteGroup> groups = {
        {"health_router", routes::health::add_routes},
        // Transfer, update and shutdown: routes of their own, kept where
        // they stood inside the health group (no path of one is another's).
        {"transfer_router", routes::transfer::add_routes},
        {"browse_router", routes::browse::add_routes},
        {"library_router", routes::library::add_routes},
        {"scanner_router", routes::scanner_routes::add_routes},
        {"files_router", routes::files::add_routes},
        {"duplicates_router", routes::duplicates::add_routes},
        {"trash_router", routes::trash::add_routes},
        {"tags_router", routes::tags::add_routes},
        {"metadata_router", routes::metadata::add_routes},
        {"folders_router", routes::folders::add_routes},
        {"prints_router", routes::prints::add_routes},
        {"slicers_router", routes::slicers::add_routes},
        {"settings_router", routes::settings::add_routes},
        {"auto_tag_router", routes::auto_tag::add_routes},
        {"icons_router", routes::icons::add_routes},
        {"gcode_watch_router", routes::gcode_watch::add_routes},
    };
    return groups;
}

void record_external_client(const std::string& address) {
    // An empty address must not be stored: it would count as set and keep out the first real one.
    if (address.empty() || is_local_text(address)) return;
    // Test and store as one step, so that exactly the first address stays.
    static std::mutex lock;
    std::lock_guard guard(lock);
    // Each of the two configuration calls holds its own lock only for itself; the guard above
    // joins them.
    if (!core::config::external_access_ip()) core::config::set_external_access_ip(address);
}

std::unique_ptr<http::Application> create_app() {
    std::vector<http::Router> routers(route_groups().size());
    for (std::size_t i = 0; i < routers.size(); ++i) route_groups()[i].add_routes(routers[i]);
    // A route module that throws in the loop above leaves create_app before the collector has been
    // started.
    routes::health::start_metrics_collector();

    auto app =
        std::make_unique<http::Application>(std::string(kAppTitle), std::string(kAppVersion));
    app->enable_cors();
    app->set_access_policy(http::AccessPolicy(http::configured_access_token));
    app->set_client_recorder(record_external_client);
    app->mount("/thumbnails", core::config::THUMB_DIR(), "thumbnails");
    // init_paths creates the thumbnail folder but not this one, so a missing web interface, only
    // warned of there, ends the start-up here.
    app->mount("/static", core::config::STATIC_DIR(), "static");
    for (const http::Router& router : routers) app->include(router);
    return app;
}

}  // namespace api
