// The G-code notifications of the API process: each detected G-code path is
// matched to the library on a worker thread of its own, and the records wait
// in a bounded queue until the user takes or dismisses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace core::ipc_bridge {

using Json = nlohmann::ordered_json;

// The notification record for a detected G-code path, read from the
// database. Throws when the database cannot be opened.
Json _match_gcode_to_library(std::string_view gcode_path);
// Queues the match of the event's "path" unless it is empty, ignored or
// queued already. The queue keeps the newest kMaxGcodeNotifications.
void _handle_gcode_detected(const Json& msg);
constexpr std::size_t kMaxGcodeNotifications = 200;

void dismiss_gcode_notification(std::int64_t notification_id, double ignore_hours = 24);
Json get_gcode_notifications();
void remove_gcode_notification_by_path(std::string_view gcode_path);

// Blocks until every "gcode_detected" handed to the dispatch has been handled.
void wait_for_gcode_matches();

// Hands a "gcode_detected" event to the matcher thread.
void queue_gcode_detected(const Json& msg);

// Empties the queue and the ignore list, numbers from 1 again (tests).
void reset_gcode_notifications();

}  // namespace core::ipc_bridge
