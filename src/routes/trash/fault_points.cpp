/*
 * Interrupts an operation at a named point, through a hook shared under a mutex or, without one,
 * by an environment variable.
 */
#include "routes/trash/fault_points.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <utility>

namespace routes::trash {

namespace {

std::mutex g_hook_mutex;
FaultHook g_hook;

}  // namespace

void fault_point(std::string_view point) {
    FaultHook hook;
    {
        // The hook runs on a copy, outside the lock, so it may itself call set_fault_hook.
        const std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
    }
    if (hook) {
        hook(point);
        return;
    }
    const char* kill_at = std::getenv("BRIMLOW_KILL_AT");
    if (kill_at != nullptr && point == kill_at) ::kill(::getpid(), SIGKILL);
}

void set_fault_hook(FaultHook hook) {
    const std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(hook);
}

}  // namespace routes::trash
