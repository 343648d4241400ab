/*
 * Binds the paths of the health, statistics, toolbox and debug routes to their handlers. It holds
 * no logic or state; add_routes fills the router it is given, and the handlers come from the
 * headers included here.
 */
#include "routes/health.h"

#include "http/access.h"
#include "http/router.h"
#include "routes/health/command_center.h"
#include "routes/health/debug_log.h"
#include "routes/health/debug_metrics.h"
#include "routes/health/library_check.h"
#include "routes/health/pages.h"
#include "routes/health/statistics.h"
#include "routes/health/status.h"
#include "routes/health/thumb_disk.h"
#include "routes/health/thumbnail_toolbox.h"
#include "routes/health/toolbox_database.h"
#include "routes/health/welcome.h"

namespace routes::health {

// The toolbox routes keep checking and acting apart: the "-check" paths answer to GET, while the
// fix, the cleanups and the vacuum need a POST, so merely loading a URL does not start them.
void add_routes(http::Router& router) {
    router.get("/api/toolbox/thumbnail-check", api_toolbox_thumbnail_check);
    router.post("/api/toolbox/thumbnail-fix", api_toolbox_thumbnail_fix);
    router.get("/api/toolbox/db-check", api_toolbox_db_check);
    router.post("/api/toolbox/db-cleanup", api_toolbox_db_cleanup);
    router.get("/api/toolbox/library-check", api_toolbox_library_check);
    router.post("/api/toolbox/vacuum", api_toolbox_vacuum);
    router.get("/api/toolbox/thumb-disk-check", api_toolbox_thumb_disk_check);
    router.post("/api/toolbox/thumb-disk-cleanup", api_toolbox_thumb_disk_cleanup);
    router.post("/api/heartbeat", api_heartbeat);
    router.get("/", serve_index);
    router.get("/debug", serve_debug);
    // Both log routes take the channel from the path; this one has a further fixed segment,
    // "snapshot", after it.
    router.get("/api/debug/logs/{channel}/snapshot", api_debug_log_snapshot);
    router.get("/api/debug/logs/{channel}", api_debug_log_stream);
    router.get("/api/debug/metrics", api_debug_metrics);
    // The only route here that declares a query parameter; its name comes from a shared constant,
    // not from a literal.
    router.get("/api/health", api_health)
        .query(std::string(http::kChallengeParameter), http::text(), "");
    router.get("/api/defender-status", api_defender_status);
    router.get("/api/stats/kpi", api_stats_kpi);
    router.get("/api/command-center", api_command_center);
    router.get("/api/welcome-data", api_welcome_data);
    router.get("/api/stats/charts", api_stats_charts);
}

}  // namespace routes::health
