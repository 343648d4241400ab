/*
 * Returns the bridge to its starting state, waiting for G-code matches before anything is cleared.
 */
#include "core/ipc_bridge.h"

namespace core::ipc_bridge {

void reset_bridge_state() {
    wait_for_gcode_matches();
    reset_requests();
    reset_relayed_state();
    clear_log_channels();
    reset_gcode_notifications();
}

}  // namespace core::ipc_bridge
