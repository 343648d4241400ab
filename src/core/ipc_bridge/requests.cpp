/*
 * Sends requests to the parent process as small JSON events and settles what happens when no
 * connection is set. The requests go through _send_evt, which returns false without a connection
 * and otherwise reports the result of the send. Path locks have a second route: without a
 * connection they go to a table installed in this process. The setters install the connection and
 * the two hooks, and reset_requests takes them out again.
 */
#include "core/ipc_bridge/requests.h"

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/config.h"
#include "core/ipc_bridge/text_form.h"
#include "platform/paths.h"

namespace core::ipc_bridge {

namespace {

std::shared_ptr<ipc::ParentConnection> g_parent_conn;
// Guards the two hooks below.
std::mutex g_hooks_mutex;
std::function<Json()> g_default_folders_source;
std::function<void(const std::vector<std::string>&, bool)> g_local_path_locks;

Json existing_default_gcode_folders() {
    Json folders = Json::array();
    const std::pair<const char*, std::filesystem::path> known[] = {
        {"Downloads", platform::downloads_dir()},
        {"Desktop", platform::desktop_dir()},
        {"Documents", platform::documents_dir()},
    };
    for (const auto& [name, path] : known) {
        std::error_code error;
        // With the error_code overload, a folder that is missing or cannot be examined is left out
        // instead of throwing. The test runs on each call, so a folder created later is found next
        // time.
        if (std::filesystem::is_directory(path, error)) {
            folders.push_back(Json{{"name", name}, {"path", path.string()}});
        }
    }
    return folders;
}

Json paths_event(const char* evt, const std::vector<std::string>& paths) {
    Json message{{"evt", evt}, {"paths", Json::array()}};
    for (const auto& path : paths) message["paths"].push_back(path);
    return message;
}

void lock_locally(const std::vector<std::string>& paths, bool lock) {
    std::function<void(const std::vector<std::string>&, bool)> table;
    {
        std::lock_guard guard(g_hooks_mutex);
        // The hook is copied under the lock and called after its release, so it may take its time
        // or call the setters itself without a deadlock.
        table = g_local_path_locks;
    }
    if (table) table(paths, lock);
}

}  // namespace

Json default_gcode_folders() {
    std::function<Json()> source;
    {
        std::lock_guard guard(g_hooks_mutex);
        source = g_default_folders_source;
    }
    // An installed source replaces the built-in list completely, even when it returns no folders.
    return source ? source() : existing_default_gcode_folders();
}

void set_parent_connection(std::shared_ptr<ipc::ParentConnection> conn) {
    g_parent_conn = std::move(conn);
}

std::shared_ptr<ipc::ParentConnection> parent_connection() { return g_parent_conn; }

bool _send_evt(const Json& msg) {
    // The local copy keeps the connection alive until the send is over.
    std::shared_ptr<ipc::ParentConnection> conn = g_parent_conn;
    return conn && conn->send(msg);
}

bool start_scan(std::string_view folder_path) {
    return _send_evt(Json{{"evt", "scan_request"}, {"folder", folder_path}});
}

bool start_scan_all(const Json& folders) {
    Json paths = Json::array();
    if (folders.is_array()) {
        for (const Json& entry : folders) {
            if (entry.is_object()) {
                auto path = entry.find("path");
                // An object without "path" still takes its place as an empty text: [{"path":
                // "/a"}, {}] gives ["/a", ""]. If folders is not an array, the request goes out
                // with an empty list.
                paths.push_back(path != entry.end() ? *path : Json(""));
            } else {
                paths.push_back(text_form(entry));
            }
        }
    }
    return _send_evt(Json{{"evt", "scan_request"}, {"folders", paths}});
}

bool cancel_scan(std::string_view folder_path) {
    return _send_evt(Json{{"evt", "cancel_scan"}, {"folder", folder_path}});
}

bool start_watcher() {
    // The event is the same as in stop_watcher and does not say which of the two was asked for.
    // The result is true whether or not the event was sent.
    _send_evt(Json{{"evt", "config_changed"}});
    return true;
}

bool stop_watcher() {
    _send_evt(Json{{"evt", "config_changed"}});
    return true;
}

void notify_config_changed() { _send_evt(Json{{"evt", "config_changed"}}); }

void send_heartbeat() { _send_evt(Json{{"evt", "heartbeat"}}); }

void send_gcode_folders_config() {
    Json cfg = config::load_config();
    // A missing setting counts as enabled. The value is passed on as it is stored, not turned into
    // true or false.
    Json enabled = cfg.contains("gcode_watch_enabled") ? cfg["gcode_watch_enabled"] : Json(true);
    Json folders = Json::array();
    // When watching is off, the event is still sent, with an empty folder list.
    if (config::is_truthy(enabled)) {
        // Default folders come before the custom ones, and a folder in both lists is sent twice.
        // at() throws if an entry has no "path", so an installed source must supply it.
        for (const Json& folder : default_gcode_folders()) folders.push_back(folder.at("path"));
        Json custom = cfg.value("gcode_watch_folders", Json::array());
        if (custom.is_array()) {
            for (const Json& folder : custom) folders.push_back(folder);
        }
    }
    _send_evt(Json{{"evt", "set_gcode_folders"}, {"folders", folders}, {"enabled", enabled}});
}

void lock_watcher_paths(const std::vector<std::string>& paths) {
    // The route depends only on whether a connection is set; a failed send does not fall back to
    // the local table.
    if (g_parent_conn) {
        _send_evt(paths_event("watcher_lock_paths", paths));
    } else {
        lock_locally(paths, true);
    }
}

void unlock_watcher_paths(const std::vector<std::string>& paths) {
    if (g_parent_conn) {
        _send_evt(paths_event("watcher_unlock_paths", paths));
    } else {
        lock_locally(paths, false);
    }
}

void set_gcode_default_folders_source(std::function<Json()> source) {
    std::lock_guard guard(g_hooks_mutex);
    g_default_folders_source = std::move(source);
}

void set_local_path_locks(std::function<void(const std::vector<std::string>&, bool)> table) {
    std::lock_guard guard(g_hooks_mutex);
    g_local_path_locks = std::move(table);
}

// Afterwards requests return to the behaviour without a connection: sends give false, path locks
// do nothing and the default folders come from the platform again.
void reset_requests() {
    g_parent_conn.reset();
    std::lock_guard guard(g_hooks_mutex);
    g_default_folders_source = nullptr;
    g_local_path_locks = nullptr;
}

}  // namespace core::ipc_bridge
