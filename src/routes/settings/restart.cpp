/*
 * Ends this process in a fixed order so that a new one can take over: the logs and the console are
 * told first, then the watcher is stopped, the write-ahead log is checkpointed, the parent
 * connection gets its event, and the process ends. A failed watcher stop or checkpoint does not
 * hold the sequence up. The installed end function is the only shared state; a mutex guards it
 * because it is set and read on different threads.
 */
#include "routes/settings/restart.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/database.h"
#include "core/ipc_bridge/log_channels.h"
#include "core/ipc_bridge/requests.h"
#include "core/tee.h"
#include "platform/process.h"

namespace routes::settings {

namespace {

constexpr auto kPause = std::chrono::milliseconds(500);

std::mutex g_exit_lock;
std::function<void()> g_restart_exit;

void checkpoint_wal() {
    try {
        core::database::db_session([](core::database::Connection& conn) {
            conn.execute("PRAGMA wal_checkpoint(TRUNCATE)");
        });
        core::tee::print_line("  ✅ WAL-Checkpoint vor Restart abgeschlossen");
    } catch (const std::exception& e) {
        core::tee::print_line(std::string("  ⚠ WAL-Checkpoint fehlgeschlagen: ") + e.what());
    }
}

// The function is copied under the lock and called after its release, so a long-running end does
// not block set_restart_exit. If none is installed, or it returns, the lines below end the
// process; std::_Exit flushes no stdio buffers, hence the fflush before it.
[[noreturn]] void end_process() {
    std::function<void()> end;
    {
        std::lock_guard lock(g_exit_lock);
        end = g_restart_exit;
    }
    if (end) end();
    platform::end_running_children();
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace

void set_restart_exit(std::function<void()> end) {
    std::lock_guard lock(g_exit_lock);
    g_restart_exit = std::move(end);
}

void _do_restart() {
    core::tee::print_line("  🔄 Server wird neugestartet...");
    core::ipc_bridge::push_log("scanner", "🔄 Server-Neustart — Scanner wird beendet", "warn");
    core::ipc_bridge::push_log("watcher", "🔄 Server-Neustart — Watcher wird beendet", "warn");
    std::this_thread::sleep_for(kPause);
    try {
        core::ipc_bridge::stop_watcher();
    } catch (...) {
        // The supervisor stops the watcher with the API process anyway.
    }
    checkpoint_wal();
    if (auto conn = core::ipc_bridge::parent_connection()) {
        conn->send(nlohmann::ordered_json{{"evt", "restart_requested"}});
    }
    std::this_thread::sleep_for(kPause);
    end_process();
}

void start_restart() { std::thread(_do_restart).detach(); }

}  // namespace routes::settings
