#include "routes/scanner_routes/scan_events.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "core/ipc_bridge/relayed_state.h"
#include "http/events.h"
#include "http/response.h"
#include "util/json_text.h"

namespace routes::scanner_routes {

namespace {

// Enough padding that proxies and browsers pass the stream on at once.
constexpr std::size_t kScanEventsPadding = 2048;

bool send_scan_event(http::StreamWriter& out, const nlohmann::ordered_json& state,
                     std::string_view name) {
    return out.write(http::event_block(util::json_dumps_utf8(state), name, ""));
}

}  // namespace

http::Response api_scan_events(http::Request&) {
    http::Response answer = http::Response::events([](http::StreamWriter& out) {
        // The count is read before the state: an end that comes between the
        // two is sent with the next look, after the state that it ended.
        std::uint64_t completes = core::ipc_bridge::scan_complete_count();
        nlohmann::ordered_json shown = core::ipc_bridge::get_scan_progress();
        if (!out.write(http::event_comment(std::string(kScanEventsPadding, ' ')))) return;
        if (!send_scan_event(out, shown, "progress")) return;
        for (int quiet = 0; out.wait(kScanEventsPoll);) {
            const std::uint64_t now_completes = core::ipc_bridge::scan_complete_count();
            nlohmann::ordered_json state = core::ipc_bridge::get_scan_progress();
            bool sent = false;
            if (state != shown) {
                if (!send_scan_event(out, state, "progress")) return;
                shown = std::move(state);
                sent = true;
            }
            if (now_completes != completes) {
                if (!send_scan_event(out, shown, "scan_complete")) return;
                completes = now_completes;
                sent = true;
            }
            quiet = sent ? 0 : quiet + 1;
            if (quiet >= kScanEventsPollsPerPing) {
                if (!out.write(http::event_comment("ping"))) return;
                quiet = 0;
            }
        }
    });
    answer.set_header("X-Accel-Buffering", "no");
    return answer;
}

}  // namespace routes::scanner_routes
