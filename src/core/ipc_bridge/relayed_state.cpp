/*
 * Sorts each relayed message by its kind and folds it into the scan state, the watcher flag, the
 * process figures or the supervisor statuses, or passes it on to the log channels or the G-code
 * queue. handle_supervisor_event is the entry point, and the on_ handlers do the work for single
 * kinds. Each JSON store has its own mutex and is handed out as a copy, so readers hold no
 * reference into state that a later message changes. Messages are merged by member, so those they
 * do not name keep their values.
 */
#include "core/ipc_bridge/relayed_state.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "core/config.h"
#include "core/database.h"
#include "core/ipc_bridge/gcode_notifications.h"
#include "core/ipc_bridge/log_channels.h"
#include "core/ipc_bridge/text_form.h"

namespace core::ipc_bridge {

namespace {

// Used at start and again on reset, so that readers find these members before the first scan has
// reported.
Json initial_scan_state() {
    return Json{{"running", false},
                {"phase", "idle"},
                {"folder", ""},
                {"total_files", 0},
                {"processed", 0},
                {"current_file", ""},
                {"errors", 0},
                {"discovery_duration", 0},
                {"processing_duration", 0},
                {"queue", Json::array()},
                {"queue_total", 0},
                {"queue_done", 0},
                {"perf_summary", nullptr}};
}

std::mutex g_scan_state_lock;
Json g_scan_state = initial_scan_state();
std::atomic<bool> g_watcher_running{false};
std::mutex g_metrics_lock;
Json g_process_metrics = Json::object();
std::mutex g_status_lock;
Json g_supervisor_status = Json::object();

}  // namespace

void update_scan_state(const Json& state_dict) {
    std::lock_guard guard(g_scan_state_lock);
    // Only the top level is merged: a new "queue" replaces the old array whole.
    for (const auto& [key, value] : state_dict.items()) g_scan_state[key] = value;
}

Json get_scan_progress() {
    std::lock_guard guard(g_scan_state_lock);
    return g_scan_state;
}

void set_watcher_status(bool running) { g_watcher_running = running; }

bool is_watcher_running() { return g_watcher_running; }

Json get_process_metrics() {
    std::lock_guard guard(g_metrics_lock);
    return g_process_metrics;
}

Json get_supervisor_status() {
    std::lock_guard guard(g_status_lock);
    return g_supervisor_status;
}

namespace {

// The fallback stands in for a missing member only. One that is present, even as null, goes
// through text_form.
std::string member_text(const Json& msg, const char* key, const char* fallback) {
    auto found = msg.find(key);
    if (found == msg.end()) return fallback;
    return text_form(*found);
}

void on_progress(const Json& msg) {
    Json state = msg;
    // "evt" names the message and is not part of the progress, so it must not end up in the scan
    // state.
    state.erase("evt");
    update_scan_state(state);
}

void on_service_status(const Json& msg) {
    std::string service = member_text(msg, "service", "");
    std::string status = member_text(msg, "status", "");
    // A crashed scanner cannot report its own end, so the scan is marked as stopped here;
    // otherwise "running" could stay true. Other scanner statuses change nothing.
    if (service == "scanner" && status == "crashed") {
        update_scan_state(Json{{"running", false}, {"phase", "idle"}});
    } else if (service == "watcher") {
        // Only "crashed" clears the flag; any other status, even a missing one, sets it.
        set_watcher_status(status != "crashed");
    }
}

void on_status(const Json& msg) {
    if (member_text(msg, "source", "") == "watcher") {
        set_watcher_status(member_text(msg, "state", "") != "stopped");
    }
}

void on_process_metrics(const Json& msg) {
    std::lock_guard guard(g_metrics_lock);
    for (const char* name : {"api", "scanner", "watcher"}) {
        auto found = msg.find(name);
        // A process that is absent from the message, or whose value is not an object, keeps its
        // previous figures.
        if (found != msg.end() && found->is_object()) g_process_metrics[name] = *found;
    }
}

void on_supervisor_status(const Json& msg) {
    auto found = msg.find("processes");
    Json processes = found != msg.end() ? *found : Json::object();
    // Checked before the lock and the first write, so a bad message leaves the statuses untouched.
    // An array would otherwise be stored under its indexes.
    if (!processes.is_object()) throw std::invalid_argument("\"processes\" is not an object");
    std::lock_guard guard(g_status_lock);
    for (const auto& [name, status] : processes.items()) g_supervisor_status[name] = status;
}

}  // namespace

void handle_supervisor_event(const Json& msg) {
    if (!msg.is_object()) return;
    auto evt = msg.find("evt");
    // An "evt" that is missing, null or empty falls back to "cmd", so {"evt": "", "cmd": "log"} is
    // handled as "log". A name that is not text ends the dispatch.
    Json name = evt != msg.end() && config::is_truthy(*evt) ? *evt : msg.value("cmd", Json());
    if (!name.is_string()) return;
    const std::string& kind = name.get_ref<const std::string&>();
    if (kind == "progress" || kind == "scan_state" || kind == "scan_progress") {
        on_progress(msg);
    } else if (kind == "log") {
        push_log(member_text(msg, "channel", "scanner"), member_text(msg, "msg", ""),
                 member_text(msg, "level", "info"));
    } else if (kind == "scan_complete") {
        // Just two members change, so the counts of the finished scan can still be read.
        update_scan_state(Json{{"running", false}, {"phase", "done"}});
        // The scan's end gathered new planner statistics in the scanner's
        // process; this process's connections see them only when reopened.
        core::database::renew_session_connections();
    } else if (kind == "service_status") {
        on_service_status(msg);
    } else if (kind == "status") {
        on_status(msg);
    } else if (kind == "process_metrics") {
        on_process_metrics(msg);
    } else if (kind == "supervisor_status") {
        on_supervisor_status(msg);
    } else if (kind == "gcode_detected") {
        queue_gcode_detected(msg);
    }
}

// The locks are taken one after the other and not nested, so no lock order has to be kept. Log
// channels and G-code notifications have resets of their own.
void reset_relayed_state() {
    {
        std::lock_guard guard(g_scan_state_lock);
        g_scan_state = initial_scan_state();
    }
    g_watcher_running = false;
    {
        std::lock_guard guard(g_metrics_lock);
        g_process_metrics = Json::object();
    }
    std::lock_guard guard(g_status_lock);
    g_supervisor_status = Json::object();
}

}  // namespace core::ipc_bridge
