/*
 * Answers with one log channel as JSON, either the whole buffer as one array or a stream of
 * server-sent events. Both handlers pass the same check before they read the buffer. The stream
 * first sends the entries read when the request came in, then keeps asking the bridge for what
 * follows the last id written, so that id and a poll counter are what it carries from poll to
 * poll. A failed write or wait ends it.
 */
#include "routes/health/debug_log.h"

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/ipc_bridge/log_channels.h"
#include "http/events.h"
#include "http/request.h"
#include "http/response.h"
#include "routes/health/debug_metrics.h"
#include "util/json_text.h"

namespace routes::health {

namespace {

using core::ipc_bridge::LogEntry;

constexpr std::array<std::string_view, 4> kChannels = {"scanner", "server", "api", "watcher"};
constexpr auto kPollInterval = std::chrono::milliseconds(300);
// 50 polls of 300 ms put about 15 s between two keep-alives, plus the time spent reading and
// writing.
constexpr int kPollsPerPing = 50;
// Enough padding that proxies and browsers pass the stream on at once.
constexpr std::size_t kOpeningPadding = 2048;

// The channel of the request after both checks, channel first.
std::string checked_channel(const http::Request& req) {
    const std::string& channel = req.path_text("channel");
    bool known = false;
    for (std::string_view name : kChannels) known = known || name == channel;
    if (!known) throw http::HttpError(400, "Unknown channel: " + channel);
    // Comes second, so an unknown channel answers 400 even while debug mode is off.
    require_debug_mode();
    return channel;
}

// Writes each entry's block; false once the client has gone.
bool send_entries(http::StreamWriter& out, const std::vector<LogEntry>& entries,
                  std::int64_t& last_id) {
    for (const LogEntry& entry : entries) {
        if (!out.write(http::event_data(util::json_dumps_utf8(core::ipc_bridge::to_json(entry))))) {
            return false;
        }
        // Moves on only after the write succeeded; as a reference it also sets where the caller's
        // next poll starts.
        last_id = entry.id;
    }
    return true;
}

}  // namespace

http::Response api_debug_log_snapshot(http::Request& req) {
    const std::string channel = checked_channel(req);
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const LogEntry& entry : core::ipc_bridge::get_log_entries(channel, 0)) {
        entries.push_back(core::ipc_bridge::to_json(entry));
    }
    return http::Response::json(entries);
}

http::Response api_debug_log_stream(http::Request& req) {
    const std::string channel = checked_channel(req);
    std::vector<LogEntry> initial = core::ipc_bridge::get_log_entries(channel, 0);
    // The callback owns its channel name and entries and so needs nothing of the request.
    http::Response answer = http::Response::events([channel, initial = std::move(initial)](
                                                       http::StreamWriter& out) {
        // With an empty buffer this stays 0, and the first poll asks for the whole buffer again.
        std::int64_t last_id = 0;
        if (!out.write(http::event_comment(std::string(kOpeningPadding, ' ')))) return;
        if (!send_entries(out, initial, last_id)) return;
        for (int polls = 0; out.wait(kPollInterval);) {
            if (!send_entries(out, core::ipc_bridge::get_log_entries(channel, last_id), last_id)) {
                return;
            }
            // Polls that sent entries count too, so a busy channel also gets its pings.
            if (++polls >= kPollsPerPing) {
                if (!out.write(http::event_comment("ping"))) return;
                polls = 0;
            }
        }
    });
    // Tells nginx not to buffer this answer; otherwise it could hold entries back.
    answer.set_header("X-Accel-Buffering", "no");
    return answer;
}

}  // namespace routes::health
