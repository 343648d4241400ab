/*
 * Supplies the watcher tests with model files, a recording channel and a prepared library
 * database. Files are written with a chosen size and modification time, and rows can be stored to
 * match them, so a test controls whether disk and database agree. ChannelCapture keeps what is
 * sent or logged through its channel behind one mutex and hands out copies. The LibraryTest
 * helpers each open their own database session, and those that write commit before the session
 * ends.
 */
#include "scanner/watcher/watcher_fixture.h"

#include <fstream>

#include "core/config.h"
#include "core/database.h"
#include "core/library_devices.h"
#include "scanner/orchestrator/file_status.h"

namespace watcher_test {

using core::database::Connection;
using core::sqlite::Value;

// Writes size bytes of 'x', creating parent folders as needed. The stream is a temporary that
// closes at the end of its statement, so the time is set after the last write and is not
// overwritten by it.
void write_model(const fs::path& path, std::size_t size, double mtime) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    set_mtime(path, mtime);
}

void set_mtime(const fs::path& path, double mtime) {
    using namespace std::chrono;
    // Fractions of a second are kept as far as the clock's tick allows: 1000.5 becomes 1000
    // seconds and a half, not 1000.
    const auto since_epoch = duration_cast<fs::file_time_type::duration>(duration<double>(mtime));
    const auto system_time =
        system_clock::time_point(duration_cast<system_clock::duration>(since_epoch));
    // The file clock may count from another epoch than the system clock, so the time point is
    // converted with from_sys rather than built from the raw count.
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(system_time));
}

// The three callbacks hold this, so the capture must outlive every copy of the channel. Each takes
// the mutex, which lets a watcher thread call them while the test reads.
scanner::watcher::WatcherChannel ChannelCapture::channel() {
    return {
        .send =
            [this](const Json& event) {
                std::lock_guard guard(mutex_);
                // Events are recorded whatever connected_ says; honouring that flag is left to the
                // caller.
                events_.push_back(event);
            },
        .log =
            [this](std::string_view line) {
                std::lock_guard guard(mutex_);
                lines_.emplace_back(line);
            },
        .connected =
            [this] {
                std::lock_guard guard(mutex_);
                return connected_;
            },
    };
}

std::vector<Json> ChannelCapture::events() const {
    std::lock_guard guard(mutex_);
    return events_;
}

// Takes no lock itself, since events() locks and returns a copy to filter. An event without an
// "evt" key counts as having an empty name.
std::vector<Json> ChannelCapture::events_named(const std::string& evt) const {
    std::vector<Json> named;
    for (const Json& event : events()) {
        if (event.value("evt", "") == evt) named.push_back(event);
    }
    return named;
}

std::vector<std::string> ChannelCapture::lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
}

// Both lists are emptied under one lock; connected_ keeps its value.
void ChannelCapture::clear() {
    std::lock_guard guard(mutex_);
    events_.clear();
    lines_.clear();
}

LibraryTest::LibraryTest() {
    // Keeps the output of init_db out of the test log. The capture ends before the test body runs,
    // because googletest allows only one stderr capture at a time.
    testing::internal::CaptureStderr();
    core::database::init_db();
    testing::internal::GetCapturedStderr();
    fs::create_directories(library());
}

std::string LibraryTest::db_path() const { return core::config::DB_PATH().string(); }
std::string LibraryTest::thumb_dir() const { return core::config::THUMB_DIR().string(); }

void LibraryTest::write_config(const Json& cfg) const {
    data_.write_config(cfg.dump());
    core::config::reload_config();
}

// Returns the new row's id. An empty thumbnail is stored as NULL, not as an empty string.
std::int64_t LibraryTest::add_row(const fs::path& path, const std::string& thumbnail) {
    return core::database::db_session([&](Connection& conn) {
        conn.execute(
            "INSERT INTO stl_files (filepath, filename, directory, thumbnail_path, library_folder) "
            "VALUES (?, ?, ?, ?, ?)",
            {path.string(), path.filename().string(), path.parent_path().string(),
             thumbnail.empty() ? Value() : Value(thumbnail), library().string()});
        const std::int64_t id = conn.last_insert_rowid();
        // Committed before describe_file, which updates this row through a session of its own.
        conn.commit();
        // A path that is not on disk keeps the columns describe_file would fill at their defaults,
        // which suits tests of vanished files.
        if (fs::exists(path)) describe_file(path);
        return id;
    });
}

// Makes the row agree with the file as it is now, using read_file_status and file_time_text for
// the stored values. The hash is a fixed text, not computed from the content. Without a matching
// row the update changes nothing and reports no error.
void LibraryTest::describe_file(const fs::path& path) {
    namespace orch = scanner::orchestrator;
    const orch::FileStatus status = orch::read_file_status(path.string());
    core::database::db_session([&](Connection& conn) {
        conn.execute(
            "UPDATE stl_files SET file_hash = 'indexed', filesize = ?, file_modified_at = ? "
            "WHERE filepath = ?",
            {Value(static_cast<long long>(status.size)),
             Value(orch::file_time_text(status.modified)), Value(path.string())});
        conn.commit();
    });
}

// Adds one row to each of the four tables that dependent_rows counts, so the count rises from 0 to
// 4.
void LibraryTest::add_user_data(std::int64_t id) {
    core::database::db_session([&](Connection& conn) {
        const Value file(static_cast<long long>(id));
        conn.execute("INSERT OR IGNORE INTO tags (name) VALUES ('Favorit')");
        // Takes whichever tag comes first, not necessarily the one above, which only ensures that
        // there is one. The category insert has no such step and adds nothing if categories is
        // empty.
        conn.execute("INSERT INTO file_tags (file_id, tag_id) SELECT ?, id FROM tags LIMIT 1",
                     {file});
        conn.execute(
            "INSERT INTO file_categories (file_id, category_id) SELECT ?, id FROM categories "
            "LIMIT 1",
            {file});
        conn.execute("INSERT INTO print_log (file_id, printed_at) VALUES (?, '2025-01-01')",
                     {file});
        conn.execute("INSERT INTO pending_prints (file_id) VALUES (?)", {file});
        conn.commit();
    });
}

bool LibraryTest::has_row(const fs::path& path) const {
    return core::database::db_session([&](Connection& conn) {
        return !conn.execute("SELECT 1 FROM stl_files WHERE filepath = ?", {path.string()}).empty();
    });
}

int LibraryTest::dependent_rows(std::int64_t id) const {
    return core::database::db_session([&](Connection& conn) {
        int count = 0;
        // A table name cannot be a bound parameter, so it is joined into the text from this fixed
        // list; the id is bound. COUNT(*) yields a row even for no matches, so front() is valid.
        for (const char* table : {"file_tags", "file_categories", "print_log", "pending_prints"}) {
            count += static_cast<int>(
                conn.execute(std::string("SELECT COUNT(*) FROM ") + table + " WHERE file_id = ?",
                             {static_cast<long long>(id)})
                    .front()[0]
                    .as_int());
        }
        return count;
    });
}

void LibraryTest::record_library_devices() const {
    core::database::db_session([&](Connection& conn) {
        // MAX over an empty table is NULL; COALESCE turns that into 0.
        const std::int64_t newest =
            conn.execute("SELECT COALESCE(MAX(id), 0) FROM stl_files").front()[0].as_int();
        core::library_devices::record_devices(conn, library().string(), newest);
        conn.commit();
    });
}

// Ids come in the order the deletions were logged, not sorted by file id.
std::vector<std::int64_t> LibraryTest::deleted_ids() const {
    return core::database::db_session([&](Connection& conn) {
        std::vector<std::int64_t> ids;
        for (const auto& row : conn.execute(
                 "SELECT file_id FROM file_change_log WHERE action = 'deleted' ORDER BY id")) {
            ids.push_back(row[0].as_int());
        }
        return ids;
    });
}

}  // namespace watcher_test
