// The API process's side of the supervisor brimlow-core: scan, watcher and
// configuration requests become events on the channel, and what the
// supervisor relays back (scan progress, process figures and statuses, log
// lines, detected G-code files) becomes in-memory state that the routes read.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc.h"

namespace core::ipc_bridge {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Requests to the supervisor

// Registers the API's endpoint; every request goes through it from then on.
void set_parent_connection(std::shared_ptr<ipc::ParentConnection> conn);
// The registered endpoint, or null (the restart and shutdown routes send
// through it themselves).
std::shared_ptr<ipc::ParentConnection> parent_connection();

// Hands the event to the endpoint: true only when its line was written.
bool _send_evt(const Json& msg);

// {"evt": "scan_request", "folder": ...}; the database and thumbnail
// arguments of the orchestrator's signature are not needed here.
bool start_scan(std::string_view folder_path = "");
// {"evt": "scan_request", "folders": [...]}: an object entry gives its "path"
// (empty text without one), any other entry its text form.
bool start_scan_all(const Json& folders);
// {"evt": "cancel_scan", "folder": ...}
bool cancel_scan(std::string_view folder_path = "");
// Both send "config_changed" and return true, sent or not.
bool start_watcher();
bool stop_watcher();
void notify_config_changed();
void send_heartbeat();
// "set_gcode_folders" from the configuration: the existing default folders,
// then "gcode_watch_folders", when "gcode_watch_enabled" (default true) holds.
void send_gcode_folders_config();
void lock_watcher_paths(const std::vector<std::string>& paths);
void unlock_watcher_paths(const std::vector<std::string>& paths);

// Where the default G-code folders come from: objects {"name", "path"} of
// the existing Downloads, Desktop and Documents folders unless replaced.
void set_gcode_default_folders_source(std::function<Json()> source);
// The in-process path-lock table that takes the locks while no endpoint is
// registered (lock true adds the paths, false removes them); without one
// such locks do nothing.
void set_local_path_locks(std::function<void(const std::vector<std::string>&, bool lock)> table);

// ---------------------------------------------------------------------------
// State relayed from the supervisor

// Merges the members into the scan-state copy.
void update_scan_state(const Json& state_dict);
// A copy of the scan state (13 members at first, then whatever progress added).
Json get_scan_progress();
void set_watcher_status(bool running);
bool is_watcher_running();
// Copies: process name -> the latest figures / status object relayed.
Json get_process_metrics();
Json get_supervisor_status();

// One dispatch for every relayed message (named by "evt", else "cmd"). Runs
// on the listener thread; G-code matching is handed to a worker of its own so
// that log and progress events never wait behind the database.
void handle_supervisor_event(const Json& msg);

// ---------------------------------------------------------------------------
// The log channels "scanner", "server", "api" and "watcher"

struct LogEntry {
    std::int64_t id = 0;  // per channel, from 1
    double ts = 0.0;      // seconds since the epoch when the entry was added
    std::string msg;      // unchanged
    std::string level;
};

Json to_json(const LogEntry& entry);

constexpr std::size_t _LOG_MAX_BYTES = 104857600;

// One channel: entries oldest first, numbered from 1, the oldest dropped while
// the accounted size (characters of the message plus 80 per entry) would
// pass max_bytes. An entry larger than max_bytes alone is still kept.
class LogChannel {
  public:
    explicit LogChannel(std::size_t max_bytes = _LOG_MAX_BYTES) : max_bytes_(max_bytes) {}
    void push(std::string_view msg_text, std::string_view level);
    // Copies of the entries with an id greater than after_id (all for 0).
    std::vector<LogEntry> entries_after(std::int64_t after_id);
    std::size_t accounted_size();
    void clear();

  private:
    std::size_t max_bytes_;
    std::mutex lock_;
    std::deque<LogEntry> entries_;
    std::int64_t counter_ = 0;
    std::size_t size_ = 0;
};

// Appends to one of the four channels (others are ignored), dropping the
// oldest entries while the channel's size (characters plus 80 per entry)
// would pass _LOG_MAX_BYTES.
void push_log(std::string_view channel, std::string_view msg_text, std::string_view level = "info");
// Copies of the entries with an id greater than after_id, oldest first.
std::vector<LogEntry> get_log_entries(std::string_view channel, std::int64_t after_id = 0);

// ---------------------------------------------------------------------------
// G-code notifications

// Lower-cased (full Unicode case mapping), runs of + - _ space . ( ) [ ]
// removed.
std::string _normalize_stem(std::string_view s);
// The key of a G-code file name without ".gcode.3mf" or ".gcode".
std::string _gcode_stem(std::string_view filename);
// The key of a library file name without its last extension.
std::string _file_stem(std::string_view filename);
// _FILE_TYPE_PRIORITY: 3mf 0, stl 1, obj 2, step/stp 3, f3d 4, else 99.
int file_type_priority(const Json& file_type);

struct MatchCandidate {
    std::int64_t file_id = 0;
    std::string file_name;
    Json file_type;       // text or null
    Json thumbnail_path;  // text or null
    std::size_t stem_len = 0;
};

// The candidate order: longer key, then type priority, then file name by
// code point.
bool candidate_before(const MatchCandidate& a, const MatchCandidate& b);

// Rows the matcher reads.
struct PendingPrintRow {
    std::int64_t id = 0;
    std::int64_t file_id = 0;
    std::string filename;
    Json file_type;
    Json thumbnail_path;
};
struct LibraryRow {
    std::int64_t id = 0;
    std::string filename;
    std::string filepath;
    Json file_type;
    Json thumbnail_path;
};

// The match over rows already read, without "id": pending prints first (the
// first matching row wins), then the library by the candidate order with up
// to four alternatives. A row set that could not be read is nothing.
Json match_gcode_rows(std::string_view gcode_path,
                      const std::optional<std::vector<PendingPrintRow>>& pending,
                      const std::optional<std::vector<LibraryRow>>& library);

// The notification record for a detected G-code path, read from the
// database. Throws when the database cannot be opened.
Json _match_gcode_to_library(std::string_view gcode_path);
// Queues the match of the event's "path" unless it is empty, ignored or
// queued already. The queue keeps the newest kMaxGcodeNotifications.
void _handle_gcode_detected(const Json& msg);
constexpr std::size_t kMaxGcodeNotifications = 200;

void dismiss_gcode_notification(std::int64_t notification_id, double ignore_hours = 24);
Json get_gcode_notifications();
void remove_gcode_notification_by_path(std::string_view gcode_path);

// Blocks until every "gcode_detected" handed to the dispatch has been handled.
void wait_for_gcode_matches();

// Back to the state at start (tests).
void reset_bridge_state();

}  // namespace core::ipc_bridge
