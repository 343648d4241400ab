// Named points inside the operations that move files into and out of the
// trash folders, inside the moves of library files and their start-up
// settlement, and inside the LAN import, where a test stops an operation
// the way a kill would: its hook throws SimulatedKill, which no recovery of
// the operation catches, so what is on disk stays as it was at that point for
// the start-up reconcile. A whole program is killed at a point instead when
// its environment names the point in BRIMLOW_KILL_AT (end-to-end tests).
#pragma once

#include <functional>
#include <string_view>

namespace routes::trash {

// Thrown by a test's hook; deliberately no std::exception.
struct SimulatedKill {};

using FaultHook = std::function<void(std::string_view point)>;

// Calls the hook, when one is set, with the point's name; else sends this
// process SIGKILL when BRIMLOW_KILL_AT names the point.
void fault_point(std::string_view point);

// Sets the hook (tests); an empty one removes it.
void set_fault_hook(FaultHook hook);

}  // namespace routes::trash
