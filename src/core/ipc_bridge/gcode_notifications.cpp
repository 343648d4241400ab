/*
 * Matches detected G-code paths to the library away from the caller's thread and keeps the results
 * as a bounded list of records. queue_gcode_detected hands an event to a single worker thread,
 * which runs _handle_gcode_detected: that checks the ignore list and the records held, reads the
 * database and appends a record. Listing, dismissing and removing work on the same records under
 * g_gcode_lock. The worker has a second mutex for its own queue, and neither lock is held during
 * the database read.
 */
#include "core/ipc_bridge/gcode_notifications.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "core/ipc/child_log.h"
#include "core/ipc_bridge/gcode_matching.h"
#include "core/ipc_bridge/text_form.h"
#include "util/clock.h"

namespace core::ipc_bridge {

namespace {

std::mutex g_gcode_lock;
std::deque<Json> g_gcode_notifications;
std::vector<std::pair<std::string, double>> g_gcode_ignored;  // path, until (epoch seconds)
std::int64_t g_gcode_next_id = 0;                             // changed by the matcher thread alone

// "gcode_detected" events wait here for the matcher thread, so that the
// listener never waits for the database.
class GcodeWorker {
  public:
    ~GcodeWorker() {
        {
            // The flag is set under the mutex so that the worker cannot miss it between testing
            // its condition and going to sleep. A message in progress is finished before join
            // returns; those still queued are dropped.
            std::lock_guard guard(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void enqueue(Json msg) {
        std::lock_guard guard(mutex_);
        pending_.push_back(std::move(msg));
        // The thread starts with the first message. The test runs under the mutex, so two callers
        // cannot both start one.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        // The worker and the callers of wait_idle share this condition variable, so waking just
        // one thread could wake the wrong one.
        changed_.notify_all();
    }

    void wait_idle() {
        std::unique_lock guard(mutex_);
        // A message leaves the queue before it is handled, so an empty queue alone does not mean
        // that the work is done; busy_ covers that gap.
        changed_.wait(guard, [this] { return pending_.empty() && !busy_; });
    }

  private:
    void run() {
        ipc::name_this_thread("gcode-matcher");
        std::unique_lock guard(mutex_);
        for (;;) {
            changed_.wait(guard, [this] { return ending_ || !pending_.empty(); });
            if (ending_) return;
            Json msg = std::move(pending_.front());
            pending_.pop_front();
            busy_ = true;
            // Released while the message is handled, so that enqueue does not have to wait for the
            // database.
            guard.unlock();
            try {
                _handle_gcode_detected(msg);
            } catch (...) {
                // An exception that left the thread function would end the process. It is logged
                // instead, and the loop goes on to clear busy_ and take the next message.
                ipc::log(ipc::LogLevel::error, "ipc", "on_command callback error",
                         ipc::current_exception_trace());
            }
            guard.lock();
            busy_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Json> pending_;
    bool busy_ = false;
    bool ending_ = false;
    std::thread thread_;
};

GcodeWorker& gcode_worker() {
    // Built on first use, which the language makes safe across threads. Its destructor joins the
    // thread at exit.
    static GcodeWorker worker;
    return worker;
}

Json column(const sqlite::Row& row, const char* name) { return row[name].to_json(); }

// A value that is not text, such as NULL, becomes an empty string. As a file name that gives an
// empty key, which matches nothing.
std::string text_column(const sqlite::Row& row, const char* name) {
    const sqlite::Value& value = row[name];
    return value.type() == sqlite::Value::Type::Text ? value.as_text() : "";
}

// The inner join leaves out pending prints without a row in stl_files. A failed read gives
// nullopt, which the matcher treats like no match, so the library is still tried.
std::optional<std::vector<PendingPrintRow>> read_pending_prints(sqlite::Connection& conn) {
    try {
        std::vector<PendingPrintRow> rows;
        for (const sqlite::Row& row :
             conn.execute("SELECT pp.id, pp.file_id, sf.filename, sf.file_type, sf.thumbnail_path "
                          "FROM pending_prints pp "
                          "JOIN stl_files sf ON pp.file_id = sf.id")) {
            rows.push_back({row["id"].as_int(), row["file_id"].as_int(),
                            text_column(row, "filename"), column(row, "file_type"),
                            column(row, "thumbnail_path")});
        }
        return rows;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::vector<LibraryRow>> read_library(sqlite::Connection& conn) {
    try {
        std::vector<LibraryRow> rows;
        // In SQL a NULL file_type makes this condition NULL, so such rows are left out along with
        // the G-code files.
        for (const sqlite::Row& row :
             conn.execute("SELECT id, filename, filepath, file_type, thumbnail_path FROM stl_files "
                          "WHERE file_type != 'gcode'")) {
            rows.push_back({row["id"].as_int(), text_column(row, "filename"),
                            text_column(row, "filepath"), column(row, "file_type"),
                            column(row, "thumbnail_path")});
        }
        return rows;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

Json _match_gcode_to_library(std::string_view gcode_path) {
    Json match = database::db_session([&](sqlite::Connection& conn) {
        // Matched in two passes so that the library is read only when no pending print fits.
        Json by_pending = match_gcode_rows(gcode_path, read_pending_prints(conn), std::nullopt);
        if (by_pending["match_type"] != "none") return by_pending;
        return match_gcode_rows(gcode_path, std::nullopt, read_library(conn));
    });
    // Numbered after the session, so a database error uses up no id. The id is put in first
    // because ordered_json keeps insertion order.
    Json record{{"id", ++g_gcode_next_id}};
    record.update(match);
    return record;
}

void _handle_gcode_detected(const Json& msg) {
    auto found = msg.find("path");
    if (found == msg.end() || !config::is_truthy(*found)) return;
    std::string path = text_form(*found);
    {
        // This scope ends before the match so that readers are not held up by the database. The
        // duplicate check still holds at the append as long as the worker thread is the only
        // caller.
        std::lock_guard guard(g_gcode_lock);
        double now = util::epoch_seconds();
        for (const auto& [ignored, until] : g_gcode_ignored) {
            // An entry past its time no longer blocks, even if it has not been removed yet.
            if (ignored == path && now < until) return;
        }
        for (const Json& record : g_gcode_notifications) {
            if (record["gcode_path"] == path) return;
        }
    }
    Json record = _match_gcode_to_library(path);
    std::lock_guard guard(g_gcode_lock);
    // New records go to the back and surplus ones leave at the front, so the 201st pushes out the
    // oldest.
    g_gcode_notifications.push_back(std::move(record));
    while (g_gcode_notifications.size() > kMaxGcodeNotifications) g_gcode_notifications.pop_front();
}

void dismiss_gcode_notification(std::int64_t notification_id, double ignore_hours) {
    std::lock_guard guard(g_gcode_lock);
    // The path must be read before the record is erased, because the ignore list is keyed by path.
    // An unknown id leaves it unset, and then nothing is ignored.
    std::optional<std::string> path;
    for (const Json& record : g_gcode_notifications) {
        if (record["id"] == notification_id) {
            path = record["gcode_path"].get<std::string>();
            break;
        }
    }
    std::erase_if(g_gcode_notifications,
                  [&](const Json& record) { return record["id"] == notification_id; });
    // Zero or negative hours dismiss the record without ignoring its path. The default of 24 hours
    // ends 86400 seconds from now.
    if (path && ignore_hours > 0) {
        double until = util::epoch_seconds() + ignore_hours * 3600;
        // The old entry goes first, so a path has at most one and the latest dismissal sets its
        // end time.
        std::erase_if(g_gcode_ignored, [&](const auto& entry) { return entry.first == *path; });
        g_gcode_ignored.emplace_back(*path, until);
    }
    double now = util::epoch_seconds();
    std::erase_if(g_gcode_ignored, [now](const auto& entry) { return entry.second <= now; });
}

Json get_gcode_notifications() {
    std::lock_guard guard(g_gcode_lock);
    Json copy = Json::array();
    for (const Json& record : g_gcode_notifications) copy.push_back(record);
    return copy;
}

// The path is not put on the ignore list, so a later detection can add it again.
void remove_gcode_notification_by_path(std::string_view gcode_path) {
    std::lock_guard guard(g_gcode_lock);
    std::erase_if(g_gcode_notifications,
                  [&](const Json& record) { return record["gcode_path"] == gcode_path; });
}

void wait_for_gcode_matches() { gcode_worker().wait_idle(); }

void queue_gcode_detected(const Json& msg) { gcode_worker().enqueue(msg); }

// The worker's queue is not touched. Call wait_for_gcode_matches first if events may still be
// waiting, or they add records after the reset.
void reset_gcode_notifications() {
    std::lock_guard guard(g_gcode_lock);
    g_gcode_notifications.clear();
    g_gcode_ignored.clear();
    g_gcode_next_id = 0;
}

}  // namespace core::ipc_bridge
