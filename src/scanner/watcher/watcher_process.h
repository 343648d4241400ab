// The work of the brimlow-watcher program: its start-up, the commands the
// supervisor sends ("config_changed", "set_gcode_folders", "lock_paths",
// "unlock_paths", "shutdown"), the process's path-lock table with its
// 30-second locks, the log line function of the whole process, and the two
// poll threads (library folders, G-code folders).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc.h"
#include "scanner/watcher/library_poller.h"
#include "scanner/watcher/path_locks.h"
#include "scanner/watcher/watcher_channel.h"

namespace scanner::watcher::process {

// Seconds that one "lock_paths" keeps a path locked.
inline constexpr double _MOVING_LOCK_TTL = 30.0;

// What brings the library poller's next poll forward ("config_changed").
PollWake& library_poll_wake();

// The connection to the supervisor, or none; set once at start-up before any
// thread that reads it runs.
void set_parent_connection(core::ipc::ParentConnection* conn);
core::ipc::ParentConnection* parent_connection();

// One "log" event of channel "watcher" with the message as given; without a
// connection the message goes to standard error (standard output is the
// channel's). Never fails because of the channel.
void _watcher_log(std::string_view msg, std::string_view level = "info");

// The channel as the poll threads use it: the connection's send, the log
// function above and the connection's state.
WatcherChannel process_channel();

// The path-lock table (_moving_paths) of this process.
PathLockTable& moving_paths();
void _lock_paths(const std::vector<std::string>& paths);
void _unlock_paths(const std::vector<std::string>& paths);
bool _is_moving_path(const std::string& path);

// The connection's on_command: runs the command named by "cmd" (exact,
// case-sensitive); anything else is ignored. No command is acknowledged.
void _handle_command(const nlohmann::ordered_json& msg);

// Runs the whole program: logging, lowered priority, the database set-up,
// the connection, "ready", the two poll threads, the metrics thread and the
// command loop until "shutdown" or the end of standard input. Returns 0;
// failures are thrown to the caller. The threads are not waited for.
int run_watcher_process();

// The brimlow-watcher program: run_watcher_process, a failure that escapes
// reported as "Watcher process failed", then the process ended at once with
// the status (scanner_process::end_process): the poll threads are not waited
// for, and no static object is destroyed under them.
[[noreturn]] void run_watcher_program();

}  // namespace scanner::watcher::process
