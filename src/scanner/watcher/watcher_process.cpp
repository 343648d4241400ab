/*
 * Runs the watcher child process: commands from the supervisor arrive through the starting channel
 * at _handle_command, while two detached poll threads send events and log lines back over the
 * connection. The command handler and the library poller meet in process-wide objects, the
 * path-lock table and the poll wake, and both sides log through the connection slot. The start-up
 * order matters: the database is set up first, then the connection is published, "ready" is sent
 * and the channel opened, and the poll threads start last.
 */
#include "scanner/watcher/watcher_process.h"

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/config.h"
#include "core/database.h"
#include "core/database_check.h"
#include "core/tee.h"
#include "scanner/scanner_process.h"
#include "scanner/starting_channel.h"
#include "scanner/throttling.h"
#include "scanner/watcher/gcode_watcher.h"
#include "scanner/watcher/library_poller.h"

namespace scanner::watcher::process {

namespace {

using core::ipc::ParentConnection;
using Json = nlohmann::ordered_json;

std::atomic<ParentConnection*>& connection_slot() {
    // Starts as null, which sends the lines of _watcher_log to standard error until the connection
    // is set.
    static std::atomic<ParentConnection*> conn{nullptr};
    return conn;
}

// The texts of a "paths" or "folders" member; a member that is missing or
// not a list gives none, entries that are not texts are left out.
std::vector<std::string> text_list(const Json& msg, const char* member) {
    std::vector<std::string> texts;
    auto found = msg.find(member);
    if (found == msg.end() || !found->is_array()) return texts;
    for (const Json& entry : *found) {
        if (entry.is_string()) texts.push_back(entry.get<std::string>());
    }
    return texts;
}

// Counts the entries as received, so it can exceed what text_list returns: ["a", 5] counts 2 but
// yields one text.
std::size_t list_size(const Json& msg, const char* member) {
    auto found = msg.find(member);
    return found != msg.end() && found->is_array() ? found->size() : 0;
}

// The first entry as received ("-" for an empty list), shown in the line.
std::string first_entry(const Json& msg, const char* member) {
    auto found = msg.find(member);
    if (found == msg.end() || !found->is_array() || found->empty()) return "-";
    const Json& first = found->front();
    return first.is_string() ? first.get<std::string>() : first.dump();
}

void log_path_command(const Json& msg, const char* what) {
    // Closes the bracket that `what` opens: for the paths a and b a lock command logs "  2 Pfade
    // gelockt (erster: a)".
    _watcher_log("  " + std::to_string(list_size(msg, "paths")) + what + first_entry(msg, "paths") +
                 ")");
}

bool flag_member(const Json& msg, const char* member) {
    auto found = msg.find(member);
    return found != msg.end() && core::config::is_truthy(*found);
}

void start_poll_threads(double interval) {
    // The pointers aim at the same table and wake that _handle_command uses, so a lock or a
    // changed configuration reaches the running poller. Both are function-local statics and
    // outlive this call.
    LibraryPollerSetup setup{.db_path = core::config::DB_PATH().string(),
                             .thumb_dir = core::config::THUMB_DIR().string(),
                             .locks = &moving_paths(),
                             .channel = process_channel(),
                             .judge_vanished = {},
                             .snap = {},
                             .wake = &library_poll_wake()};
    // The setup is moved into the thread's own storage, because this function returns while the
    // loop still runs.
    std::thread(_watcher_loop, std::move(setup), interval).detach();
    std::thread(_gcode_scan_loop, process_channel()).detach();
}

}  // namespace

PollWake& library_poll_wake() {
    static PollWake wake;
    return wake;
}

void set_parent_connection(ParentConnection* conn) { connection_slot() = conn; }

ParentConnection* parent_connection() { return connection_slot(); }

void _watcher_log(std::string_view msg, std::string_view level) {
    if (ParentConnection* conn = parent_connection()) {
        conn->send_log("watcher", msg, level);
        return;
    }
    core::tee::write_stderr_line(msg);
}

WatcherChannel process_channel() {
    return WatcherChannel{
        .send =
            [](const Json& event) {
                // The slot is read at each send; without a connection the event is dropped.
                if (ParentConnection* conn = parent_connection()) conn->send(event);
            },
        .log = [](std::string_view message) { _watcher_log(message); },
        .connected =
            [] {
                // Read once into a local, so that the null test and the call see the same pointer.
                ParentConnection* conn = parent_connection();
                return conn != nullptr && conn->connected();
            },
    };
}

PathLockTable& moving_paths() {
    // With a lifetime, a lock whose unlock never arrives lapses by itself: taken at second 100 it
    // still holds at 130 and is gone at a later query.
    static PathLockTable table(_MOVING_LOCK_TTL);
    return table;
}

void _lock_paths(const std::vector<std::string>& paths) { moving_paths().lock(paths); }

void _unlock_paths(const std::vector<std::string>& paths) { moving_paths().unlock(paths); }

bool _is_moving_path(const std::string& path) { return moving_paths().is_locked(path); }

void _handle_command(const Json& msg) {
    auto found = msg.find("cmd");
    // A "cmd" that is missing or not a text becomes an empty text, which matches no branch.
    const std::string cmd =
        found != msg.end() && found->is_string() ? found->get<std::string>() : "";
    if (cmd == "config_changed") {
        // Reloaded before the wake, so that the poll brought forward starts after the new
        // configuration is in.
        core::config::reload_config();
        _watcher_log("  Config neu geladen");
        // A folder just added gets its baseline now, not an interval later.
        library_poll_wake().wake();
    } else if (cmd == "set_gcode_folders") {
        _set_gcode_config(text_list(msg, "folders"), flag_member(msg, "enabled"),
                          list_size(msg, "folders"));
    } else if (cmd == "lock_paths") {
        _lock_paths(text_list(msg, "paths"));
        log_path_command(msg, " Pfade gelockt (erster: ");
    } else if (cmd == "unlock_paths") {
        _unlock_paths(text_list(msg, "paths"));
        log_path_command(msg, " Pfade entsperrt (erster: ");
    }
    // "shutdown" has already ended the listener; nothing to do here.
}

int run_watcher_process() {
    core::ipc::setup_child_logging("watcher");
    core::config::init();
    // Threads started later take over the lowered priority of this one.
    throttling::_nice_worker();
    constexpr const char* kExitLine = "Watcher process exiting.";
    StartingChannel& channel = StartingChannel::start(_handle_command, kExitLine);
    // A damaged file is the API's to move aside: never set up the schema in it.
    core::database_check::wait_for_sound_database();
    core::database::init_db();

    ParentConnection& conn = channel.connection();
    // Published before the poll threads start, since their events and log lines go through this
    // slot.
    set_parent_connection(&conn);
    // The supervisor answers "ready" by posting the last "set_gcode_folders" command again, if it
    // has one; a restarted watcher gets its folders back that way.
    conn.send_ready();
    channel.open();

    start_poll_threads(configured_interval(core::config::load_config()));
    auto metrics = core::ipc::start_metrics_thread(conn);
    channel.wait_for_end();
    core::tee::write_stderr_line(kExitLine);
    return 0;
}

void run_watcher_program() {
    namespace scanner_process = scanner::scanner_process;
    // The inner call turns the run into a status, so the process ends through end_process after a
    // reported failure as well.
    scanner_process::end_process(
        scanner_process::status_reporting_failure("Watcher process", run_watcher_process));
}

}  // namespace scanner::watcher::process
