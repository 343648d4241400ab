// The API process's side of the supervisor brimlow-core, whole: requests to
// the supervisor, the state it relays, the log channels and the G-code
// notifications. Code that needs one of them includes its own header under
// core/ipc_bridge/; this header adds the reset of all of them.
#pragma once

#include "core/ipc_bridge/gcode_matching.h"
#include "core/ipc_bridge/gcode_notifications.h"
#include "core/ipc_bridge/log_channels.h"
#include "core/ipc_bridge/relayed_state.h"
#include "core/ipc_bridge/requests.h"

namespace core::ipc_bridge {

// Back to the state at start (tests): waits for the G-code matcher, then
// resets every part of the bridge.
void reset_bridge_state();

}  // namespace core::ipc_bridge
