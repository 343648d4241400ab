/*
 * Runs the database module against real SQLite files, each in a temporary data directory. The
 * tests cover how sessions pass their connections on, how a write is repeated under a lock, what
 * init_db creates and migrates, and what happens when several starts overlap. init_db reports its
 * steps on standard error, and several tests compare those lines to see which steps ran. A session
 * drops what it did not commit, so rows needed later are committed first. The expected columns and
 * index counts are fixed here and have to change together with the schema.
 */
#include "core/database.h"

#include <gtest/gtest.h>

#include <latch>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/data_dir.h"
#include "support/data_dir.h"

namespace {

using core::database::Connection;
using core::database::db_session;
using core::database::db_write_retry;
using core::database::get_db;
using core::database::init_db;
using core_test::insert_file;
using core_test::lines_of;
using core_test::open_without_wait;
using namespace std::chrono_literals;

// Compared as a whole, so the order counts too. The last three names are columns that init_db adds
// after creating the table, which is why they stand at the end; a column added later belongs after
// them.
const std::vector<std::string> kStlFilesColumns = {"id",
                                                   "filepath",
                                                   "filename",
                                                   "directory",
                                                   "library_folder",
                                                   "filesize",
                                                   "file_hash",
                                                   "is_binary",
                                                   "file_type",
                                                   "triangle_count",
                                                   "vertex_count",
                                                   "object_count",
                                                   "bbox_x",
                                                   "bbox_y",
                                                   "bbox_z",
                                                   "center_x",
                                                   "center_y",
                                                   "center_z",
                                                   "tmf_title",
                                                   "tmf_author",
                                                   "tmf_description",
                                                   "tmf_objects",
                                                   "tmf_profiles",
                                                   "thumbnail_path",
                                                   "tags",
                                                   "favorite",
                                                   "rating",
                                                   "color_label",
                                                   "notes",
                                                   "file_created_at",
                                                   "file_modified_at",
                                                   "indexed_at",
                                                   "geometry_parsed",
                                                   "voxel_grid",
                                                   "hidden",
                                                   "seen",
                                                   "mesh_errors",
                                                   "last_viewed_at"};

// The 28 columns that init_db adds to print_log after creating it with 11. Their order is the
// order of the reported lines.
const std::vector<std::string> kPrintLogUpgrades = {
    "gcode_path",         "plate_thumbnail",    "printer_model",    "slicer_version",
    "nozzle_diameter",    "filament_type",      "filament_color",   "filament_length_mm",
    "filament_weight_g",  "estimated_time_min", "total_layers",     "max_z_height",
    "layer_height_gcode", "wall_loops",         "infill_pattern",   "support_enabled",
    "bed_type",           "print_profile",      "outer_wall_speed", "inner_wall_speed",
    "travel_speed",       "retraction_length",  "acceleration",     "nozzle_temp",
    "object_count",       "metadata_json",      "embedded_in_3mf",  "gcode_version"};

// Reads each value as text, so a query for numbers casts them first, as the prune test does with
// file_id.
std::vector<std::string> first_column(const std::vector<core::sqlite::Row>& rows) {
    std::vector<std::string> values;
    for (const auto& row : rows) values.push_back(row[0].as_text());
    return values;
}

// Leaves out SQLite's own tables, such as sqlite_sequence for AUTOINCREMENT and sqlite_stat1 for
// the statistics.
std::vector<std::string> user_tables(Connection& conn) {
    return first_column(
        conn.execute("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                     "'sqlite_%' ORDER BY name"));
}

// The pattern also leaves out the automatic indexes that SQLite makes for UNIQUE columns, as their
// names start with sqlite_autoindex.
std::vector<std::string> index_names(Connection& conn) {
    return first_column(conn.execute(
        "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name"));
}

// Returns the reported steps in their order, so a test can tell a step that ran from one that was
// skipped.
std::vector<std::string> run_init_db() {
    testing::internal::CaptureStderr();
    init_db();
    return lines_of(testing::internal::GetCapturedStderr());
}

class Database : public testing::Test {
  protected:
    test_support::TempDataDir _dir;
};

TEST_F(Database, FirstConnectionAppliesEverySettingLaterOnesThePerConnectionOnes) {
    Connection first = get_db();
    // Opened while the first one is still in use, so it is a new connection and not the first one
    // handed on.
    Connection second = get_db();
    struct Case {
        const char* pragma;
        std::int64_t first;
        std::int64_t second;
    };
    // Only mmap_size differs: 268435456 bytes, or 256 MiB, on the first connection and 0 on the
    // second. A negative cache_size counts in KiB, so -8000 means about 8 MB, and temp_store 2
    // keeps temporary tables in memory.
    const Case cases[] = {
        {"PRAGMA mmap_size", 268435456, 0},    {"PRAGMA foreign_keys", 1, 1},
        {"PRAGMA busy_timeout", 15000, 15000}, {"PRAGMA cache_size", -8000, -8000},
        {"PRAGMA temp_store", 2, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(first.execute(c.pragma)[0][0].as_int(), c.first) << c.pragma;
        EXPECT_EQ(second.execute(c.pragma)[0][0].as_int(), c.second) << c.pragma;
    }
    // The journal mode is stored in the database file, so the second connection finds WAL without
    // setting it.
    EXPECT_EQ(second.execute("PRAGMA journal_mode")[0][0].as_text(), "wal");
}

TEST_F(Database, SessionNeverCommitsByItself) {
    init_db();
    // Ends without a commit. The row must be missing from the list at the end.
    db_session([](Connection& conn) { insert_file(conn, "/m/uncommitted.stl"); });
    db_session([](Connection& conn) {
        insert_file(conn, "/m/committed.stl");
        conn.commit();
    });
    EXPECT_THROW(db_session([](Connection& conn) {
                     insert_file(conn, "/m/failed.stl");
                     throw std::runtime_error("block failed");
                 }),
                 std::runtime_error);
    // The failed block left no lock behind: a writer that waits for none gets through.
    Connection conn = open_without_wait();
    // Would fail at once with a lock error if the transaction of the failed block were still open.
    insert_file(conn, "/m/after.stl");
    conn.commit();
    EXPECT_EQ(first_column(conn.execute("SELECT filepath FROM stl_files ORDER BY id")),
              (std::vector<std::string>{"/m/committed.stl", "/m/after.stl"}));
}

// A temporary table lives as long as its connection: it shows which session
// got the connection of an earlier one.
TEST_F(Database, SessionsReuseTheConnectionOfAnEndedOneButNotOfAFailedOne) {
    init_db();
    // sqlite_temp_master lists the temporary tables of its own connection only, so the marker is
    // found just when the same connection comes back.
    auto sees_marker = [] {
        return db_session([](Connection& conn) {
            return !conn.execute("SELECT name FROM sqlite_temp_master WHERE name = 'marker'")
                        .empty();
        });
    };
    db_session([](Connection& conn) { conn.execute("CREATE TEMP TABLE marker (x)"); });
    EXPECT_TRUE(sees_marker());
    db_session([](Connection& conn) {
        insert_file(conn, "/m/left-open.stl");  // ends with the transaction still open
    });
    // The row is gone and no transaction is open, so the connection was rolled back before it was
    // handed on.
    EXPECT_TRUE(db_session([](Connection& conn) {
        return conn.execute("SELECT id FROM stl_files").empty() && !conn.in_transaction();
    }));
    // This block only reads. It is therefore the exception, and not an unfinished write, that
    // keeps the connection from being used again.
    EXPECT_THROW(db_session([](Connection& conn) {
                     conn.execute("SELECT 1");
                     throw std::runtime_error("block failed");
                 }),
                 std::runtime_error);
    // The marker disappeared with its connection, so this session got another one.
    EXPECT_FALSE(sees_marker());
}

TEST_F(Database, AReusedConnectionStartsWithTheSessionSettings) {
    init_db();
    // Both settings belong to the connection and outlive a transaction. Unless they are restored,
    // the next session would run without foreign keys and give up on a lock after one millisecond.
    db_session([](Connection& conn) {
        conn.execute("PRAGMA foreign_keys=OFF");
        conn.execute("PRAGMA busy_timeout=1");
    });
    db_session([](Connection& conn) {
        EXPECT_EQ(conn.execute("PRAGMA foreign_keys")[0][0].as_int(), 1);
        EXPECT_EQ(conn.execute("PRAGMA busy_timeout")[0][0].as_int(), 15000);
    });
}

// Any PRAGMA of a session, not only the ones get_db sets, ends with it.
TEST_F(Database, ASessionThatRanAPragmaPassesNoSettingOn) {
    init_db();
    // query_only makes a connection refuse writes. If it were passed on, the insert in the next
    // session would fail.
    db_session([](Connection& conn) { conn.execute("PRAGMA query_only=ON"); });
    db_session([](Connection& conn) {
        EXPECT_EQ(conn.execute("PRAGMA query_only")[0][0].as_int(), 0);
        insert_file(conn, "/m/written.stl");
        conn.commit();
    });
}

// db_write_retry against a database that a second connection really locks.
class WriteRetry : public Database {
  protected:
    void SetUp() override {
        init_db();
        _locker.emplace(open_without_wait());
        // Takes the write lock at once without writing anything, so writes on other connections
        // find the database locked until _locker ends its transaction.
        _locker->execute("BEGIN IMMEDIATE");
    }

    // One attempt: a write that waits for no lock, then its commit.
    int write_once(Connection& conn) {
        // Counted before the write, so that failed attempts are included. The number also makes
        // the path of each attempt different.
        ++_attempts;
        // Without this each attempt would wait the session's 15 seconds for the lock before
        // failing.
        conn.execute("PRAGMA busy_timeout=0");
        insert_file(conn, "/m/retry" + std::to_string(_attempts) + ".stl");
        conn.commit();
        return _attempts;
    }

    // Optional because it can be opened only in SetUp, after init_db. As a member of the derived
    // class it is closed before the base class removes the data directory.
    std::optional<Connection> _locker;
    int _attempts = 0;
};

TEST_F(WriteRetry, GivesUpAfterTheLastAttemptWithTheLockError) {
    testing::internal::CaptureStderr();
    try {
        db_write_retry([&](Connection& conn) { return write_once(conn); }, 3, 1ms);
        FAIL() << "the lock was never released";
    } catch (const core::sqlite::OperationalError& e) {
        // The caller gets SQLite's own message and error type, not a general one about too many
        // attempts.
        EXPECT_EQ(std::string(e.what()), "database is locked");
    }
    // Three attempts print two lines: the last failure is not followed by another attempt, so it
    // goes to the caller instead.
    EXPECT_EQ(lines_of(testing::internal::GetCapturedStderr()),
              (std::vector<std::string>{"  \u26a0 DB locked (attempt 1/3), retrying...",
                                        "  \u26a0 DB locked (attempt 2/3), retrying..."}));
    EXPECT_EQ(_attempts, 3);
}

TEST_F(WriteRetry, ReturnsTheResultOnceTheLockIsReleased) {
    testing::internal::CaptureStderr();
    int result = db_write_retry(
        [&](Connection& conn) {
            // write_once counts only after this line, so _attempts is 2 when the third attempt
            // begins. Two attempts meet the lock and the third finds it released.
            if (_attempts == 2) _locker->rollback();  // the other writer finishes
            return write_once(conn);
        },
        3, 1ms);
    EXPECT_EQ(result, 3);
    EXPECT_EQ(lines_of(testing::internal::GetCapturedStderr()).size(), 2u);
    // One row only: the two failed attempts left nothing behind.
    EXPECT_EQ(open_without_wait().execute("SELECT COUNT(*) FROM stl_files")[0][0].as_int(), 1);
}

TEST_F(WriteRetry, OtherErrorsReachTheCallerAtOnce) {
    // Releases the lock, so that only the errors of the table below can occur.
    _locker->rollback();
    struct Case {
        std::string name;
        std::function<void(Connection&)> fn;
    };
    const Case cases[] = {
        {"missing table", [](Connection& c) { c.execute("INSERT INTO missing (a) VALUES (1)"); }},
        {"constraint", [](Connection& c) { c.execute("INSERT INTO tags (name) VALUES (NULL)"); }},
        {"other error", [](Connection&) { throw std::runtime_error("not the database"); }},
    };
    for (const Case& c : cases) {
        int attempts = 0;
        testing::internal::CaptureStderr();
        // None of these errors is a lock, and repeating the block would not cure them. The block
        // runs once, nothing is printed and the error comes through.
        EXPECT_ANY_THROW(db_write_retry(
            [&](Connection& conn) {
                ++attempts;
                c.fn(conn);
            },
            3, 1ms))
            << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
        EXPECT_EQ(attempts, 1) << c.name;
    }
}

TEST_F(WriteRetry, NeedsAtLeastOneAttempt) {
    // With no attempt there would be neither a result nor a lock error to hand back, so the count
    // is refused before anything runs.
    EXPECT_THROW(db_write_retry([](Connection&) {}, 0, 1ms), std::invalid_argument);
}

TEST_F(Database, InitOnAnEmptyFileCreatesTheWholeLayout) {
    // The complete output in its order. Even a new database goes through the added columns,
    // because init_db first creates the tables without them and then extends them.
    std::vector<std::string> expected_lines = {
        "  \u2713 Database initialized",
        "    + Added 'seen' column (existing files marked as seen)",
        "    + Added 'mesh_errors' column",
        "    + Added 'last_viewed_at' column",
    };
    for (const auto& column : kPrintLogUpgrades) {
        expected_lines.push_back("    + Added column: print_log." + column);
    }
    expected_lines.push_back("    + Added column: categories.keywords");
    expected_lines.push_back("    + Default keywords ensured for categories");
    EXPECT_EQ(run_init_db(), expected_lines);

    Connection conn = get_db();
    EXPECT_EQ(
        user_tables(conn),
        (std::vector<std::string>{"categories", "file_categories", "file_change_log", "file_tags",
                                  "folder_pins", "library_devices", "library_folders",
                                  "pending_prints", "print_log", "stl_files", "tags"}));
    EXPECT_EQ(core::database::column_names(conn, "stl_files"), kStlFilesColumns);
    // Eleven columns from creating the table and the 28 of kPrintLogUpgrades.
    EXPECT_EQ(core::database::column_names(conn, "print_log").size(), 11u + 28u);
    EXPECT_EQ(core::database::column_names(conn, "library_folders").back(), "position");
    std::vector<std::string> indices = index_names(conn);
    // One fewer than after a second start: idx_files_seen is still missing here, and
    // SecondRunChangesNothingButTheSeenIndex counts 40.
    EXPECT_EQ(indices.size(), 39u);
    EXPECT_EQ(std::count(indices.begin(), indices.end(), "idx_files_seen"), 0);
    EXPECT_EQ(std::count(indices.begin(), indices.end(), "idx_files_listing"), 1);

    auto categories = conn.execute("SELECT name, icon, keywords FROM categories ORDER BY id");
    ASSERT_EQ(categories.size(), 8u);
    EXPECT_EQ(categories[0]["name"].as_text(), "Mechanisch");
    EXPECT_EQ(categories[0]["icon"].as_text(), "\u2699\ufe0f");
    EXPECT_EQ(categories[4]["name"].as_text(), "Geh\u00e4use");
    EXPECT_EQ(categories[7]["name"].as_text(), "Sonstiges");
    EXPECT_EQ(categories[7]["keywords"].as_text(), "");
    // The first seven categories come with keywords and only the last, Sonstiges, has none. The
    // test of simultaneous starts counts the same seven.
    for (int i = 0; i < 7; ++i) EXPECT_NE(categories[i]["keywords"].as_text(), "");
    EXPECT_EQ(categories[6]["keywords"].as_text(),
              "prototype,prototyp,test,testdruck,benchy,calibration,kalibrierung,sample,muster,"
              "draft,entwurf");
}

TEST_F(Database, SecondRunChangesNothingButTheSeenIndex) {
    run_init_db();
    // Three edits a user could make, each with its own outcome: emptied keywords are filled with
    // the defaults again, changed ones stay, and a deleted default category comes back with its
    // icon.
    db_session([](Connection& conn) {
        conn.execute("UPDATE categories SET keywords = '' WHERE name = 'Deko'");
        conn.execute("UPDATE categories SET keywords = 'mine' WHERE name = 'Figuren'");
        conn.execute("DELETE FROM categories WHERE name = 'Sonstiges'");
        conn.commit();
    });
    // No line reports an added column: the second run finds them present and skips those steps.
    EXPECT_EQ(run_init_db(),
              (std::vector<std::string>{"  \u2713 Database initialized",
                                        "    + Default keywords ensured for categories"}));
    Connection conn = get_db();
    EXPECT_EQ(index_names(conn).size(), 40u);
    auto keywords = [&](const char* name) {
        return conn.execute("SELECT keywords FROM categories WHERE name = ?", {name})[0][0]
            .as_text();
    };
    EXPECT_TRUE(keywords("Deko").starts_with("vase,vasen,lamp"));
    EXPECT_EQ(keywords("Figuren"), "mine");
    EXPECT_EQ(conn.execute("SELECT icon FROM categories WHERE name = 'Sonstiges'")[0][0].as_text(),
              "\U0001F4CE");
}

// Without statistics the planner sorts every visible row for one gallery
// page: a start gathers them when they are missing or describe a table a
// tenth larger or smaller, and leaves current ones alone.
TEST_F(Database, StartUpGathersThePlannerStatisticsWhenTheyAreStale) {
    run_init_db();
    {
        // The inner block gives the connection back before the next start, so the start works on
        // the committed 100 rows.
        Connection conn = get_db();
        for (int i = 0; i < 100; ++i) insert_file(conn, "/lib/part_" + std::to_string(i) + ".stl");
        conn.commit();
    }
    struct Case {
        const char* name;
        const char* recorded;  // the stat of idx_files_hash before the start; null: none
        bool gathered;
    };
    // The table holds 100 rows. A record of 95 is within a tenth and is left alone, while 80 and
    // 120 lie outside and are gathered anew, as is a missing record.
    const Case cases[] = {
        {"none", nullptr, true},        {"of the same rows", "100 1", false},
        {"of 95 rows", "95 1", false},  {"of 80 rows", "80 1", true},
        {"of 120 rows", "120 1", true},
    };
    for (const Case& c : cases) {
        {
            Connection conn = get_db();
            // Removes whatever the previous case gathered, so that the planted row is the only
            // record the start can judge by.
            conn.execute("DELETE FROM sqlite_stat1");
            if (c.recorded != nullptr) {
                conn.execute("INSERT INTO sqlite_stat1 VALUES ('stl_files', 'idx_files_hash', ?)",
                             {c.recorded});
            }
            conn.commit();
        }
        run_init_db();
        Connection conn = get_db();
        const auto stat =
            conn.execute("SELECT stat FROM sqlite_stat1 WHERE idx = 'idx_files_hash'");
        ASSERT_EQ(stat.size(), 1u) << c.name;
        // Freshly gathered, the record says 100 rows and 100 rows for each distinct hash, because
        // insert_file leaves the hash of all of them null. A planted "100 1" can therefore not be
        // mistaken for it.
        EXPECT_EQ(stat[0][0].as_text(), c.gathered ? "100 100" : c.recorded) << c.name;
    }
}

// Every row a removal or a move lets go of asks whether another row still
// shows its thumbnail: a database made before that lookup had its index gets
// it at the next start.
TEST_F(Database, AThumbnailLookupReadsAnIndexAlsoInAnExistingDatabase) {
    run_init_db();
    {
        Connection conn = get_db();
        // Puts the database into the state from before the index existed; the rows stay.
        conn.execute("DROP INDEX IF EXISTS idx_files_thumbnail");
        for (int i = 0; i < 50; ++i) insert_file(conn, "/lib/part_" + std::to_string(i) + ".stl");
        conn.commit();
    }
    run_init_db();
    Connection conn = get_db();
    // Collects the detail text of all steps of the plan, so the checks do not depend on which step
    // holds the index and a failure prints the plan.
    std::string plan;
    for (const auto& step :
         conn.execute("EXPLAIN QUERY PLAN SELECT 1 FROM stl_files WHERE thumbnail_path = ? LIMIT 1",
                      {"t.png"})) {
        plan += step["detail"].as_text() + "\n";
    }
    // Covering means that the index alone answers the query and no table row is read. The second
    // check makes sure that it is searched by the thumbnail name and not read from end to end.
    EXPECT_NE(plan.find("USING COVERING INDEX"), std::string::npos) << plan;
    EXPECT_NE(plan.find("(thumbnail_path=?)"), std::string::npos) << plan;
}

TEST_F(Database, NewRowsTakeTheColumnDefaults) {
    init_db();
    db_session([](Connection& conn) {
        insert_file(conn, "/m/a.stl");
        conn.commit();
    });
    // The time of indexing differs on each run, so the query reduces it to 1 when it lies within
    // the last day. The whole row can then be compared as fixed text.
    auto row = get_db().execute(
        "SELECT file_type, object_count, geometry_parsed, seen, hidden, tmf_objects, mesh_errors, "
        "indexed_at >= datetime('now', '-1 day') AS recent FROM stl_files")[0];
    EXPECT_EQ(row.to_json().dump(),
              R"({"file_type":"stl","object_count":1,"geometry_parsed":1,"seen":1,"hidden":0,)"
              R"("tmf_objects":"[]","mesh_errors":"","recent":1})");
}

TEST_F(Database, DeletingAFileRowCascadesButKeepsItsChangeLog) {
    init_db();
    Connection conn = get_db();
    std::int64_t id = insert_file(conn, "/m/a.stl");
    conn.execute("INSERT INTO tags (name) VALUES ('t')");
    // The tag just inserted is the first in a new database and has id 1; category 1 is one of
    // those init_db creates. Foreign keys are enforced, so both must exist.
    conn.execute("INSERT INTO file_tags VALUES (?, 1)", {id});
    conn.execute("INSERT INTO file_categories VALUES (?, 1)", {id});
    conn.execute("INSERT INTO print_log (file_id, printed_at) VALUES (?, 'now')", {id});
    conn.execute("INSERT INTO pending_prints (file_id) VALUES (?)", {id});
    // Logged before the row is deleted, in the same transaction. The log entry is not tied to the
    // file row by a cascade, so it outlives the row.
    core::database::log_file_changes(conn, std::vector<std::int64_t>{id}, "deleted");
    conn.execute("DELETE FROM stl_files WHERE id = ?", {id});
    conn.commit();
    for (const char* table : {"file_tags", "file_categories", "print_log", "pending_prints"}) {
        EXPECT_EQ(conn.execute(std::string("SELECT COUNT(*) FROM ") + table)[0][0].as_int(), 0)
            << table;
    }
    EXPECT_EQ(conn.execute("SELECT COUNT(*) FROM file_change_log")[0][0].as_int(), 1);
    insert_file(conn, "/m/b.stl");
    // filepath is unique: a second row for the same file is refused with an IntegrityError and
    // does not replace the first.
    EXPECT_THROW(insert_file(conn, "/m/b.stl"), core::sqlite::IntegrityError);
}

// The oldest layout: a file table without library folders, with the columns
// hash, thumbnail and created_at, and a print_history table.
void create_old_layout(bool with_created_at) {
    // Opened directly and not through get_db, so the file holds nothing but the old tables when
    // init_db first sees it.
    auto conn = core::sqlite::Connection::open(core::config::DB_PATH(), 1000ms);
    std::string created_at = with_created_at ? ", created_at TEXT" : "";
    conn.executescript(
        "CREATE TABLE stl_files (id INTEGER PRIMARY KEY AUTOINCREMENT, filepath TEXT UNIQUE NOT "
        "NULL, filename TEXT NOT NULL, directory TEXT NOT NULL, filesize INTEGER DEFAULT 0, "
        "hash TEXT, triangle_count INTEGER DEFAULT 0, vertex_count INTEGER DEFAULT 0, thumbnail "
        "TEXT, tags TEXT DEFAULT '[]', favorite INTEGER DEFAULT 0, notes TEXT DEFAULT ''" +
        created_at +
        ");"
        "CREATE TABLE print_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_id INTEGER, "
        "printer TEXT, material TEXT, duration_min INTEGER, notes TEXT, printed_at TEXT);");
    std::string insert_sql = with_created_at
                                 ? "INSERT INTO stl_files (filepath, filename, directory, hash, "
                                   "thumbnail, created_at) VALUES (?, ?, ?, ?, ?, ?)"
                                 : "INSERT INTO stl_files (filepath, filename, directory, hash, "
                                   "thumbnail) VALUES (?, ?, ?, ?, ?)";
    // The second row has neither hash nor thumbnail, to show that null stays null through the
    // migration.
    core::sqlite::Params first = {"/lib/a/one.stl", "one.stl", "/lib/a", "hash1", "one.png"};
    core::sqlite::Params second = {"/lib/b/two.stl", "two.stl", "/lib/b", nullptr, nullptr};
    // Appends the creation time as the sixth value; the count has to match the placeholders of the
    // statement chosen above.
    if (with_created_at) {
        first.emplace_back("2020-01-02 03:04:05");
        second.emplace_back("2021-02-03 04:05:06");
    }
    conn.executemany(insert_sql, {first, second});
    // The prints refer to files 1 and 2, the ids that the two rows above get in a new table.
    conn.executemany(
        "INSERT INTO print_history (file_id, printer, material, duration_min, notes, printed_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {{1, "MK3S", "PETG", 95, "gut", "2020-03-01 10:00:00"},
         {2, "Mini", "PLA", 30, "", "2020-03-02 11:00:00"}});
    conn.commit();
}

TEST_F(Database, InitMigratesTheOldestLayout) {
    create_old_layout(true);
    std::vector<std::string> lines = run_init_db();
    // Makes sure that the lines read by index below exist.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "  \u26a0 Old DB schema detected \u2014 migrating...");
    EXPECT_EQ(lines[1], "    + Added column: stl_files.library_folder");
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "    + Migrated print_history \u2192 print_log"),
        lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  \u2713 Migration complete"), lines.end());
    // The old table already has a tags column, so adding it again would fail in SQLite. The
    // migration has to skip the columns it finds.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "    + Added column: stl_files.tags"), 0);

    Connection conn = get_db();
    EXPECT_EQ(user_tables(conn).size(), 12u);  // the eleven tables and print_history
    // The old columns are copied into new ones: hash to file_hash, thumbnail to thumbnail_path and
    // created_at to indexed_at. The library folder is taken from the directory, so /lib/a/one.stl
    // gets /lib/a.
    auto files = conn.execute(
        "SELECT file_hash, thumbnail_path, indexed_at, library_folder, hash, seen, hidden "
        "FROM stl_files ORDER BY id");
    EXPECT_EQ(
        files[0].to_json().dump(),
        R"({"file_hash":"hash1","thumbnail_path":"one.png","indexed_at":"2020-01-02 03:04:05",)"
        R"("library_folder":"/lib/a","hash":"hash1","seen":1,"hidden":0})");
    EXPECT_EQ(files[1].to_json().dump(),
              R"({"file_hash":null,"thumbnail_path":null,"indexed_at":"2021-02-03 04:05:06",)"
              R"("library_folder":"/lib/b","hash":null,"seen":1,"hidden":0})");
    // The old print table knows no status and no metadata, so moved rows show "printed" and an
    // empty object there.
    auto prints = conn.execute(
        "SELECT file_id, printer, material, duration_min, notes, printed_at, status, "
        "metadata_json FROM print_log ORDER BY id");
    ASSERT_EQ(prints.size(), 2u);
    EXPECT_EQ(prints[0].to_json().dump(),
              R"({"file_id":1,"printer":"MK3S","material":"PETG","duration_min":95,"notes":"gut",)"
              R"("printed_at":"2020-03-01 10:00:00","status":"printed","metadata_json":"{}"})");
    std::vector<std::string> columns = core::database::column_names(conn, "stl_files");
    // The old columns stay beside the new ones; the migration only adds and copies.
    for (const char* wanted : {"hash", "thumbnail", "created_at", "seen", "voxel_grid"}) {
        EXPECT_NE(std::find(columns.begin(), columns.end(), wanted), columns.end()) << wanted;
    }
    const std::vector<std::string> indices = index_names(conn);
    EXPECT_NE(std::find(indices.begin(), indices.end(), "idx_files_directory_rows"), indices.end());
    // Decided by library_folders alone: a second run migrates nothing again.
    std::vector<std::string> again = run_init_db();
    EXPECT_EQ(again.front(), "  \u2713 Database initialized");
    // print_history is still there, so a repeated migration would copy its two rows again and
    // leave four.
    EXPECT_EQ(conn.execute("SELECT COUNT(*) FROM print_log")[0][0].as_int(), 2);
}

// The indexes of the screens asked on every visit: a new database has them
// after its first start, an existing one (made before them, or of the
// oldest layout) after its next.
TEST_F(Database, EveryDatabaseGetsTheScreenIndexesAtItsStart) {
    const std::vector<std::string> screen_indexes = {
        "idx_file_cats_category",    "idx_file_tags_tag_file",       "idx_files_directory_rows",
        "idx_files_folder_visible",  "idx_files_indexed_days",       "idx_files_indexed_week",
        "idx_files_new_by_created",  "idx_files_type_size",          "idx_files_viewed",
        "idx_files_similar_figures", "idx_files_visible_by_created", "idx_files_visible_figures",
        "idx_print_log_material"};
    // Goes through the wanted names in their own order, so the result equals screen_indexes
    // exactly when all of them are absent.
    const auto missing = [&] {
        Connection conn = get_db();
        const std::vector<std::string> present = index_names(conn);
        std::vector<std::string> absent;
        for (const std::string& name : screen_indexes) {
            if (std::find(present.begin(), present.end(), name) == present.end()) {
                absent.push_back(name);
            }
        }
        return absent;
    };
    run_init_db();
    EXPECT_EQ(missing(), std::vector<std::string>{}) << "a new database";

    db_session([&](Connection& conn) {
        // Turns the current database into one made before these indexes.
        for (const std::string& name : screen_indexes) conn.execute("DROP INDEX " + name);
        conn.commit();
    });
    // Proves that the indexes are really gone. Otherwise the last check would pass even if the
    // next start created nothing.
    ASSERT_EQ(missing(), screen_indexes);
    run_init_db();
    EXPECT_EQ(missing(), std::vector<std::string>{}) << "a database made before them";
}

TEST_F(Database, OldLayoutWithoutCreationTimesGetsTheMigrationTime) {
    // Without created_at there is no time to carry over, so both rows get the moment of the
    // migration; the query allows an hour for it.
    create_old_layout(false);
    run_init_db();
    auto rows = get_db().execute(
        "SELECT COUNT(*) FROM stl_files WHERE indexed_at >= datetime('now', '-1 hour')");
    EXPECT_EQ(rows[0][0].as_int(), 2);
}

TEST_F(Database, ADatabaseWithoutTheDriveRecordGetsItWithoutALine) {
    run_init_db();
    db_session([](Connection& conn) {
        // Imitates a database made before this table existed, with a row in it that must survive
        // the next start.
        conn.execute("DROP TABLE library_devices");
        insert_file(conn, "/m/kept.stl");
        conn.commit();
    });

    // The same two lines as for a current database: the table is created silently.
    EXPECT_EQ(run_init_db(),
              (std::vector<std::string>{"  \u2713 Database initialized",
                                        "    + Default keywords ensured for categories"}));
    Connection conn = get_db();
    EXPECT_EQ(core::database::column_names(conn, "library_devices"),
              (std::vector<std::string>{"library_folder", "path", "device", "mount_root",
                                        "recorded_at"}));
    EXPECT_EQ(conn.execute("SELECT COUNT(*) FROM stl_files")[0][0].as_int(), 1);
}

TEST_F(Database, LibraryFoldersWithoutPositionAreNumberedByAddition) {
    {
        // The inner block closes this connection before init_db opens its own. No stl_files table
        // is made here, so only the folder table is old.
        auto conn = core::sqlite::Connection::open(core::config::DB_PATH(), 1000ms);
        conn.executescript(
            "CREATE TABLE library_folders (id INTEGER PRIMARY KEY AUTOINCREMENT, dirpath TEXT "
            "UNIQUE NOT NULL, name TEXT NOT NULL, enabled INTEGER DEFAULT 1, file_count INTEGER "
            "DEFAULT 0, total_size INTEGER DEFAULT 0, last_scan TEXT DEFAULT NULL, added_at TEXT "
            "NOT NULL);"
            "INSERT INTO library_folders (dirpath, name, added_at) VALUES "
            "('/c', 'c', '2023-03-01'), ('/a', 'a', '2021-01-01'), ('/b', 'b', '2022-02-01');");
    }
    std::vector<std::string> lines = run_init_db();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "    + Added 'position' column to library_folders"),
        lines.end());
    auto rows = get_db().execute("SELECT dirpath FROM library_folders ORDER BY position");
    // The folders were inserted as c, a, b, so their ids say c, a, b as well. The order a, b, c
    // can only come from added_at: 2021, 2022, 2023.
    EXPECT_EQ(first_column(rows), (std::vector<std::string>{"/a", "/b", "/c"}));
}

// Three processes start at once: each runs init_db on its own connections.
void init_db_in_threads_at_once(int threads) {
    // Holds each thread until all have arrived, so that the calls of init_db overlap instead of
    // running one after another.
    std::latch start(threads);
    // An exception that leaves a thread ends the whole program, so each is stored and thrown again
    // after the join. Every thread writes to its own slot, and no lock is needed.
    std::vector<std::exception_ptr> errors(threads);
    std::vector<std::thread> workers;
    // One capture around all threads: it redirects standard error for the whole process, and gtest
    // allows only one at a time.
    testing::internal::CaptureStderr();
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            start.arrive_and_wait();
            try {
                init_db();
            } catch (...) {
                errors[i] = std::current_exception();
            }
        });
    }
    for (auto& worker : workers) worker.join();
    testing::internal::GetCapturedStderr();
    for (const auto& error : errors) {
        // Passes the first stored error on in the calling thread, where ASSERT_NO_THROW can report
        // it.
        if (error) std::rethrow_exception(error);
    }
}

TEST(DatabaseConcurrency, SimultaneousInitOnANewFileEndsWithTheFullLayout) {
    // How the threads overlap differs from run to run, so the start is repeated five times, each
    // on a new data directory.
    for (int round = 0; round < 5; ++round) {
        test_support::TempDataDir dir;
        ASSERT_NO_THROW(init_db_in_threads_at_once(3)) << "round " << round;
        Connection conn = get_db();
        EXPECT_EQ(core::database::column_names(conn, "stl_files"), kStlFilesColumns);
        // The full 11 + 28 columns: none was lost or added twice while three threads checked for
        // missing ones.
        EXPECT_EQ(core::database::column_names(conn, "print_log").size(), 39u);
        EXPECT_EQ(
            conn.execute("SELECT COUNT(*) FROM categories WHERE keywords != ''")[0][0].as_int(), 7);
    }
}

TEST(DatabaseConcurrency, SimultaneousInitMigratesAnOldFileOnce) {
    for (int round = 0; round < 5; ++round) {
        test_support::TempDataDir dir;
        create_old_layout(true);
        ASSERT_NO_THROW(init_db_in_threads_at_once(3)) << "round " << round;
        Connection conn = get_db();
        // If two threads had each copied print_history, there would be four rows.
        EXPECT_EQ(conn.execute("SELECT COUNT(*) FROM print_log")[0][0].as_int(), 2);
        std::vector<std::string> columns = core::database::column_names(conn, "stl_files");
        EXPECT_EQ(std::count(columns.begin(), columns.end(), "last_viewed_at"), 1);
        EXPECT_EQ(conn.execute("SELECT file_hash FROM stl_files WHERE id = 1")[0][0].as_text(),
                  "hash1");
    }
}

TEST_F(Database, ChangeLogRecordsIdsInOrderSkippingNulls) {
    init_db();
    Connection conn = get_db();
    // The empty entry in the middle is skipped without ending the list, so 5 and 7 are recorded in
    // that order.
    core::database::log_file_changes(conn, {5, std::nullopt, 7}, "deleted");
    // The function does not commit. The entries share the caller's transaction and stand or fall
    // with the change they describe.
    EXPECT_TRUE(conn.in_transaction());
    conn.commit();
    core::database::log_file_changes(conn, std::vector<std::optional<std::int64_t>>{std::nullopt},
                                     "moved");
    core::database::log_file_changes(conn, std::vector<std::int64_t>{}, "moved");
    EXPECT_FALSE(conn.in_transaction());  // nothing was executed
    auto rows = conn.execute("SELECT file_id, action FROM file_change_log ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].to_json().dump(), R"({"file_id":5,"action":"deleted"})");
    EXPECT_EQ(rows[1].to_json().dump(), R"({"file_id":7,"action":"deleted"})");
}

TEST_F(Database, ChangeLogEventsVanishWithoutCommit) {
    init_db();
    // This session ends without a commit, so both entries are rolled back with it.
    db_session([](Connection& conn) {
        core::database::log_file_changes(conn, std::vector<std::int64_t>{1, 2}, "hidden");
    });
    EXPECT_EQ(get_db().execute("SELECT COUNT(*) FROM file_change_log")[0][0].as_int(), 0);
}

TEST_F(Database, PruneRemovesOnlyOldEventsAndOnlyOnCommit) {
    init_db();
    Connection conn = get_db();
    // One event of eight days and one of six, on either side of the age limit.
    conn.execute(
        "INSERT INTO file_change_log (file_id, action, changed_at) VALUES "
        "(1, 'deleted', datetime('now', '-8 days')), (2, 'deleted', datetime('now', '-6 days'))");
    conn.commit();
    core::database::prune_file_change_log(conn);
    // Asked through a second connection: the deletion on conn is not yet committed, so others
    // still see both events.
    EXPECT_EQ(get_db().execute("SELECT COUNT(*) FROM file_change_log")[0][0].as_int(), 2);
    conn.commit();
    // Cast because first_column reads text. Only the six-day-old event, that of file 2, is left
    // after the commit.
    EXPECT_EQ(first_column(get_db().execute("SELECT CAST(file_id AS TEXT) FROM file_change_log")),
              std::vector<std::string>{"2"});
}

}  // namespace
