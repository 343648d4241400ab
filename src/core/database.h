// The library database "stl_index.db" shared by the API, scanner and watcher
// processes: configured connections (get_db), sessions and the write retry,
// the schema with its set-up and upgrades (init_db), and the file change log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/sqlite.h"

namespace core::database {

using sqlite::Connection;

// A new connection to DB_PATH: WAL mode and a 256 MiB memory map on the
// first connection of the process, then foreign keys, a 15 s busy wait, an
// 8000 KiB page cache and in-memory temporary storage. Errors propagate.
Connection get_db();

namespace detail {
// A connection of get_db's configuration for one session. Opening one costs
// far more than a query (the schema is read anew), so a session takes an
// idle one of this process when there is one. Its end rolls back what the
// block left uncommitted and keeps the connection for the next session; a
// block that failed, or ran a PRAGMA, has its connection closed.
class SessionLease {
  public:
    SessionLease();
    ~SessionLease();
    SessionLease(const SessionLease&) = delete;
    SessionLease& operator=(const SessionLease&) = delete;
    Connection& connection() { return *conn_; }
    void failed() { failed_ = true; }

  private:
    std::optional<Connection> conn_;
    std::uint64_t generation_ = 0;  // of the pool when the connection was taken
    bool failed_ = false;
};
}  // namespace detail

// Another process changed the planner's statistics (a scan ran ANALYZE).
// SQLite reads them only when a connection opens, so a connection opened
// before kept planning with the old ones: the idle session connections are
// closed now, those in use at their session's end, and the next sessions
// open connections that read the new statistics.
void renew_session_connections();

// Runs block with a connection of its own and ends it afterwards, also when
// block throws: what the block did not commit is rolled back. Never commits:
// a block that writes calls commit() itself. Every session starts with
// get_db's settings, whatever PRAGMAs an earlier session ran.
template <class F>
decltype(auto) db_session(F&& block) {
    detail::SessionLease lease;
    try {
        return std::forward<F>(block)(lease.connection());
    } catch (...) {
        lease.failed();
        throw;
    }
}

namespace detail {
void write_retry(const std::function<void(Connection&)>& attempt, int max_retries,
                 std::chrono::duration<double> retry_delay);
}

// Runs fn (which does the whole write including its commit) with a fresh
// connection per attempt and returns its result. An attempt that meets
// "database is locked" is retried after retry_delay x attempt number, with a
// line on standard error, up to max_retries attempts (at least 1); the last
// lock error, other operational errors and every other error reach the caller.
template <class F>
auto db_write_retry(F&& fn, int max_retries = 3,
                    std::chrono::duration<double> retry_delay = std::chrono::milliseconds(500)) {
    using Result = std::decay_t<std::invoke_result_t<F&, Connection&>>;
    if constexpr (std::is_void_v<Result>) {
        detail::write_retry([&](Connection& conn) { fn(conn); }, max_retries, retry_delay);
    } else {
        std::optional<Result> result;
        detail::write_retry([&](Connection& conn) { result.emplace(fn(conn)); }, max_retries,
                            retry_delay);
        return std::move(*result);
    }
}

// Brings the database to the current layout, whatever state it finds: creates
// it, migrates the oldest layout, adds later columns and fills the default
// category keywords, and gathers the planner's statistics when they are stale.
// Idempotent; safe when several processes run it at once.
void init_db();

// The conditions every listing adds and the partial index on them, word for
// word as the statements write them: the index serves a statement only then.
inline constexpr const char* kListedFiles = "hidden = 0 AND file_type != 'gcode'";
inline constexpr const char* kWithoutThumbnail = "thumbnail_path IS NULL OR thumbnail_path = ''";

// indexed_at, or NULL where it holds the text "now" in any letter case: the
// date functions read that text as the current time, which an index may not
// hold (a write of such a row would fail). The indexes of the indexing week
// and day take it as the date functions' argument; a statement that groups by
// the same expression reads them in order. Where no row holds "now" (see
// indexed_at_holds_now), the expression equals indexed_at for the date
// functions.
#define BRIMLOW_INDEXED_AT_IS_NOW \
    "indexed_at IN ('now', 'Now', 'nOw', 'noW', 'NOw', 'NoW', 'nOW', 'NOW')"
#define BRIMLOW_INDEXED_AT_WITHOUT_NOW \
    "CASE WHEN " BRIMLOW_INDEXED_AT_IS_NOW " THEN NULL ELSE indexed_at END"
inline constexpr const char* kIndexedAtWithoutNow = BRIMLOW_INDEXED_AT_WITHOUT_NOW;

// Whether a file row's indexed_at holds the text "now" in any letter case.
bool indexed_at_holds_now(Connection& conn);

// Whether the query planner's statistics of the file table are missing or
// were gathered when it held a tenth more or fewer rows than now.
bool planner_statistics_stale(Connection& conn);

void refresh_planner_statistics(Connection& conn);

// The same, only when the statistics are stale: an unchanged rescan or a
// start-up with current statistics pays a count, not an ANALYZE.
void refresh_stale_planner_statistics(Connection& conn);

// Records one event per file id (null ids skipped) on the caller's
// connection, inside the caller's transaction; never commits.
void log_file_changes(Connection& conn, const std::vector<std::optional<std::int64_t>>& file_ids,
                      std::string_view action);
void log_file_changes(Connection& conn, const std::vector<std::int64_t>& file_ids,
                      std::string_view action);

// Deletes events older than max_age_days; the caller commits.
void prune_file_change_log(Connection& conn, int max_age_days = 7);

// The column names of a table, in table order.
std::vector<std::string> column_names(Connection& conn, std::string_view table);

// Makes the next get_db apply the once-per-process settings again and closes
// the idle session connections (tests).
void reset_persistent_settings();

}  // namespace core::database
