// The whole system installed into a temporary prefix and started through its
// launcher, as the user starts it: launcher start to the first 200 of
// /api/health and POST /api/shutdown to the launcher's exit (both need the
// real API), and, measurable with stand-ins too, launcher start to
// brimlow-core and its three children running and SIGTERM to the exit.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <string>

#include "e2e/installed_system.h"

namespace {

using e2e::InstalledSystem;

const e2e::Json kConfig = {{"watcher_interval", 1}};

enum class Up { all_processes_running, first_health_answer };
enum class Stop { sigterm, shutdown_route };

// The system installed; the benchmark skipped when waiting for `up` needs the
// API and the build lacks it.
bool ready_to_measure(benchmark::State& state, const InstalledSystem& system, bool needs_api) {
    if (!needs_api || system.is_real("brimlow-api")) return true;
    state.SkipWithError(("not measurable yet: " + system.missing("brimlow-api")).c_str());
    return false;
}

// Starts the system and waits until it is up; false (the benchmark skipped)
// when it does not come up.
bool start_until_up(benchmark::State& state, InstalledSystem& system, Up up) {
    system.start();
    if (up == Up::all_processes_running) {
        if (system.wait_for_tree()) return true;
        state.SkipWithError("the process tree did not come up");
        return false;
    }
    const auto health = system.wait_for_health();
    if (health && health->status == 200) return true;
    state.SkipWithError(health && e2e::route_missing(*health)
                            ? "not measurable yet: GET /api/health is not built yet"
                            : "no 200 from GET /api/health");
    return false;
}

// Asks the system to stop; false (the benchmark skipped) when the request failed.
bool request_stop(benchmark::State& state, InstalledSystem& system, Stop stop) {
    if (stop == Stop::sigterm) return ::kill(system.launcher().pid(), SIGTERM) == 0;
    const auto answer = e2e::http_post(system.port(), "/api/shutdown", e2e::Json::object());
    if (answer && answer->status == 200) return true;
    state.SkipWithError("POST /api/shutdown did not answer 200");
    return false;
}

bool ended_cleanly(benchmark::State& state, InstalledSystem& system) {
    const auto end = system.wait_for_launcher_end();
    if (end.status == 0 && end.left.empty()) return true;
    state.SkipWithError("the system did not stop cleanly");
    return false;
}

void BM_LauncherStartUntil(benchmark::State& state, Up up) {
    InstalledSystem system;
    if (!ready_to_measure(state, system, up == Up::first_health_answer)) return;
    system.write_config(kConfig);
    for (auto _ : state) {
        if (!start_until_up(state, system, up)) break;
        state.SetIterationTime(e2e::seconds_since(system.started_at()));
        if (!request_stop(state, system, Stop::sigterm) || !ended_cleanly(state, system)) break;
    }
}

void BM_StopToLauncherExit(benchmark::State& state, Stop stop) {
    InstalledSystem system;
    const bool needs_api = stop == Stop::shutdown_route;
    if (!ready_to_measure(state, system, needs_api)) return;
    system.write_config(kConfig);
    for (auto _ : state) {
        if (!start_until_up(state, system,
                            needs_api ? Up::first_health_answer : Up::all_processes_running)) {
            break;
        }
        const auto sent = std::chrono::steady_clock::now();
        if (!request_stop(state, system, stop) || !ended_cleanly(state, system)) break;
        state.SetIterationTime(e2e::seconds_since(sent));
    }
}

// Each run starts and stops a whole system; a few runs give the figure.
BENCHMARK_CAPTURE(BM_LauncherStartUntil, all_processes_running, Up::all_processes_running)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LauncherStartUntil, first_health_200, Up::first_health_answer)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StopToLauncherExit, sigterm, Stop::sigterm)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StopToLauncherExit, shutdown_route, Stop::shutdown_route)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
