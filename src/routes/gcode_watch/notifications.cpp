/*
 * Passes the bridge's notification queue to the web interface and its dismissals back, keeping no
 * state of its own.
 */
#include "routes/gcode_watch/notifications.h"

#include <nlohmann/json.hpp>

#include "core/ipc_bridge/gcode_notifications.h"
#include "http/request.h"
#include "http/response.h"

namespace routes::gcode_watch {

http::Response api_gcode_pending(http::Request&) {
    // The bridge hands out copies: adding a member never touches its queue.
    nlohmann::ordered_json records = core::ipc_bridge::get_gcode_notifications();
    for (auto& record : records) {
        // The original "file_type" stays beside the copy. A record without one gets null, so the
        // member is present in each record.
        record["target_file_type"] = record.value("file_type", nlohmann::ordered_json());
    }
    return http::Response::json(records);
}

http::Response api_gcode_dismiss(http::Request& req) {
    const auto& body = req.body();
    // The hours arrive as a whole number and are widened to the double passed on here.
    core::ipc_bridge::dismiss_gcode_notification(
        body["notification_id"].get<std::int64_t>(),
        static_cast<double>(body["ignore_hours"].get<std::int64_t>()));
    return http::Response::json(nlohmann::ordered_json{{"success", true}});
}

}  // namespace routes::gcode_watch
