/*
 * Runs the start-up steps against a throwaway data folder and database and checks what each leaves
 * behind: console lines, table rows, the configuration file and files on disk. A test prepares its
 * state through the fixture, calls a step inside stderr_of and then reads the result back from the
 * database or the disk rather than from the step. The steps open connections of their own, so rows
 * must be committed before a step runs. Steps that start a thread return a handle, and get() has
 * to be called inside the capture, or the thread's lines could come too late to be seen.
 */
#include "core/startup.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/data_dir.h"
#include "core/database.h"
#include "support/data_dir.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"
#include "support/unfit_folders.h"

namespace {

namespace fs = std::filesystem;
using core::config::Json;
using core::database::Connection;
using core_test::insert_file;
using core_test::lines_of;
using test_support::read_file;
using test_support::write_file;

// Shared state of the tests: a data folder, a temporary folder of its own and the environment
// variable that points to it. GoogleTest builds a new fixture object for each test, so no rows or
// files carry over through these members.
class Startup : public testing::Test {
  protected:
    // Runs after the members are constructed, so the data folder is in place before the database
    // is set up in it.
    void SetUp() override { core_test::init_db_quietly(); }

    // Runs fn and returns what it wrote to standard error, as lines.
    template <class F>
    std::vector<std::string> stderr_of(F&& fn) {
        // The capture covers the whole process and cannot be nested, so fn must not call stderr_of
        // itself and must wait for threads it starts.
        testing::internal::CaptureStderr();
        fn();
        return lines_of(testing::internal::GetCapturedStderr());
    }

    // Uses a connection of its own and commits before it closes. Without the commit the change
    // would be rolled back, and the step under test would not see it.
    void execute(const std::string& sql, const core::sqlite::Params& params = {}) {
        Connection conn = core::database::get_db();
        conn.execute(sql, params);
        conn.commit();
    }

    // The reload follows the write, so that the next step works on this text and not on settings
    // loaded earlier in the test.
    void write_config(const std::string& text) {
        _dir.write_config(text);
        core::config::reload_config();
    }

    // Parses the file on disk and not the settings in memory, so a change that was never saved
    // does not pass.
    Json stored_config() { return Json::parse(read_file(core::config::CONFIG_PATH())); }

    fs::path imported() { return _dir.root() / "Importiert"; }
    // The import's own folder, where its temporaries are written.
    fs::path import_work() { return imported() / core::startup::kImportWorkFolderName; }

    test_support::TempDataDir _dir;
    // The start-up sweep also looks at the temporary folder: each test's own,
    // so that it counts and removes only what the test left there.
    test_support::TempFolder _temp_base;
    // Must stay below _temp_base: members are initialised in the order of their declaration, and
    // this one takes its value from that folder's path.
    const test_support::ScopedEnv _tmpdir{"TMPDIR", _temp_base.path().string()};
};

// --- repair_config ----------------------------------------------------------

TEST_F(Startup, RepairRestoresLostLibraryFoldersFromTheTable) {
    // Inserted in the order b, a, c with positions 2, 1, 3, so the expected order a, b, c cannot
    // come from the order of insertion. Row b is disabled and row c has an empty date, to show
    // that both values reach the configuration as they are.
    execute(
        "INSERT INTO library_folders (dirpath, name, enabled, added_at, position) VALUES "
        "('/m/b', 'B', 0, '2024-01-02', 2), ('/m/a', 'A', 1, '2024-01-01', 1), "
        "('/m/c', 'C', 1, '', 3)");
    // An empty folder list beside a filled table is what triggers the repair. The flag
    // setup_complete starts as false and is expected to be true afterwards, while the unrelated
    // key slicers must survive the save.
    write_config(R"({"library_folders": [], "setup_complete": false, "slicers": []})");
    EXPECT_EQ(
        stderr_of(core::startup::repair_config),
        std::vector<std::string>{"  Config repariert: 3 Library-Ordner aus DB wiederhergestellt"});
    EXPECT_EQ(stored_config(), Json::parse(R"({
        "library_folders": [
            {"path": "/m/a", "name": "A", "enabled": true, "added_at": "2024-01-01"},
            {"path": "/m/b", "name": "B", "enabled": false, "added_at": "2024-01-02"},
            {"path": "/m/c", "name": "C", "enabled": true, "added_at": ""}],
        "setup_complete": true, "slicers": []})"));
}

TEST_F(Startup, RepairLeavesAConfigurationWithFoldersOrAnEmptyTableAlone) {
    EXPECT_TRUE(stderr_of(core::startup::repair_config).empty());  // no file, no rows
    EXPECT_FALSE(fs::exists(core::config::CONFIG_PATH()));

    // The table has two rows and the configuration lists one folder. A list with at least one
    // entry is left as it is, not topped up from the table, so its size stays 1.
    execute(
        "INSERT INTO library_folders (dirpath, name, added_at) VALUES ('/m/a', 'A', 'x'), "
        "('/m/b', 'B', 'y')");
    write_config(R"({"library_folders": [{"path": "/m/a"}]})");
    EXPECT_TRUE(stderr_of(core::startup::repair_config).empty());
    EXPECT_EQ(stored_config()["library_folders"].size(), 1u);
}

TEST_F(Startup, RepairReportsADatabaseFailure) {
    // Makes the repair's query fail. The failure has to come out as a console line: an exception
    // would pass through stderr_of and end the test.
    execute("DROP TABLE library_folders");
    EXPECT_EQ(stderr_of(core::startup::repair_config),
              std::vector<std::string>{
                  "  Config-Reparatur fehlgeschlagen: no such table: library_folders"});
}

// --- register_imported_folder_if_present -------------------------------------

TEST_F(Startup, ImportedFolderIsRegisteredOnce) {
    fs::create_directories(imported());
    // Position 4 is taken by this row, so the new folder is expected at position 5, behind it.
    execute(
        "INSERT INTO library_folders (dirpath, name, added_at, position) VALUES ('/m', 'M', 'x', "
        "4)");
    std::string folder = imported().string();
    EXPECT_EQ(stderr_of(core::startup::register_imported_folder_if_present),
              std::vector<std::string>{"  Importiert-Ordner auto-registriert: " + folder});
    // The date differs from run to run, so the query reduces it to a comparison that yields 1 or
    // 0. That keeps the expected dump below a fixed text.
    auto row = core::database::get_db().execute(
        "SELECT name, enabled, position, added_at >= datetime('now', '-1 hour') AS recent "
        "FROM library_folders WHERE dirpath = ?",
        {folder});
    EXPECT_EQ(row.at(0).to_json().dump(),
              R"({"name":"Importiert","enabled":1,"position":5,"recent":1})");
    // The imported folder is the first entry of the list, so the row for /m, which exists in the
    // table alone, was not copied in ahead of it.
    Json entry = stored_config()["library_folders"].at(0);
    EXPECT_EQ(entry["path"], folder);
    EXPECT_EQ(entry["name"], "Importiert");
    EXPECT_EQ(entry["enabled"], true);
    EXPECT_EQ(entry["added_at"].get<std::string>().size(), 19u);  // %Y-%m-%dT%H:%M:%S

    // The second call must be silent and leave the file the same byte for byte, because the step
    // runs again at each start.
    std::string before = read_file(core::config::CONFIG_PATH());
    EXPECT_TRUE(stderr_of(core::startup::register_imported_folder_if_present).empty());
    EXPECT_EQ(read_file(core::config::CONFIG_PATH()), before);
}

TEST_F(Startup, ImportedFolderRowIsAddedWhenOnlyTheConfigurationListsIt) {
    fs::create_directories(imported());
    std::string folder = imported().string();
    // The entry has a path and nothing else. If the step completed it with a name or a date, the
    // comparison of the file's text below would fail.
    std::string listed = R"({"library_folders": [{"path": ")" + folder + R"("}]})";
    write_config(listed);
    EXPECT_EQ(stderr_of(core::startup::register_imported_folder_if_present).size(), 1u);
    EXPECT_EQ(read_file(core::config::CONFIG_PATH()), listed);  // not saved again
    auto rows = core::database::get_db().execute("SELECT position FROM library_folders");
    EXPECT_EQ(rows.at(0)[0].as_int(), 1);  // an empty table starts at 1
}

TEST_F(Startup, ImportedFolderAbsentOrAFileIsIgnored) {
    EXPECT_TRUE(stderr_of(core::startup::register_imported_folder_if_present).empty());
    // A plain file now has the folder's name, so a check for mere existence would register it. The
    // query at the end covers both calls: neither may have written a row.
    write_file(imported(), "not a folder");
    EXPECT_TRUE(stderr_of(core::startup::register_imported_folder_if_present).empty());
    EXPECT_TRUE(core::database::get_db().execute("SELECT 1 FROM library_folders").empty());
}

TEST_F(Startup, ImportedFolderWithAMalformedConfigurationKeepsItsRow) {
    fs::create_directories(imported());
    // With null in place of the list, the table part succeeds and the configuration part fails.
    // The row is expected to remain, so it must be committed before the configuration is touched.
    write_config(R"({"library_folders": null})");
    std::vector<std::string> lines = stderr_of(core::startup::register_imported_folder_if_present);
    ASSERT_EQ(lines.size(), 1u);
    // Compares the fixed start of the line only, as the rest is the text of the error.
    EXPECT_TRUE(lines[0].starts_with("  Importiert-Ordner-Registrierung fehlgeschlagen: "));
    EXPECT_EQ(core::database::get_db().execute("SELECT 1 FROM library_folders").size(), 1u);
}

// --- thumbnail check ---------------------------------------------------------

class ThumbnailCheck : public Startup {
  protected:
    // Returns the row's id for thumbnail_of. The commit comes before the return because the check
    // reads through another connection.
    std::int64_t add_row(const std::string& path, const core::sqlite::Value& thumbnail) {
        Connection conn = core::database::get_db();
        std::int64_t id = insert_file(conn, path, thumbnail);
        conn.commit();
        return id;
    }
    // Reads through a new connection, so it sees what the check has committed.
    core::sqlite::Value thumbnail_of(std::int64_t id) {
        return core::database::get_db()
            .execute("SELECT thumbnail_path FROM stl_files WHERE id = ?", {id})
            .at(0)[0];
    }
    // Builds a path and creates nothing. By the rules of fs::path an absolute name would replace
    // the thumbnail folder instead of being appended to it.
    fs::path thumb(const std::string& name) { return core::config::THUMB_DIR() / name; }
};

TEST_F(ThumbnailCheck, ClearsOnlyNamesWhoseFilesAreGone) {
    fs::create_directories(thumb("sub"));
    // A folder with an image's name. Its row is expected to keep the name, so what counts is that
    // something exists at the path, not that it is a regular file.
    fs::create_directories(thumb("folder.png"));
    write_file(thumb("here.png"), "png");
    write_file(thumb("sub/deep.png"), "png");
    fs::path absolute = _dir.root() / "abs.png";
    write_file(absolute, "png");
    struct Case {
        std::string name;
        core::sqlite::Value stored;
        core::sqlite::Value after;
    };
    // Eight rows: four names exist, two do not, and the null and the empty one name no file. The
    // first run therefore reports 2 missing and sets those to null. The second run counts the 4
    // that are left, which shows that null and empty names are not part of the total.
    const Case cases[] = {
        {"present", "here.png", "here.png"},
        {"in a subfolder", "sub/deep.png", "sub/deep.png"},
        {"a folder", "folder.png", "folder.png"},
        {"absolute", absolute.string(), absolute.string()},
        {"missing", "gone.png", nullptr},
        {"missing absolute", (_dir.root() / "nope.png").string(), nullptr},
        {"null", nullptr, nullptr},
        {"empty", "", ""},
    };
    std::vector<std::int64_t> ids;
    for (const Case& c : cases) ids.push_back(add_row("/m/" + c.name + ".stl", c.stored));
    EXPECT_EQ(stderr_of(core::startup::check_thumbnails),
              std::vector<std::string>{"  Thumbnail-Check: 2 fehlende Thumbnails erkannt \u2014 "
                                       "werden beim Scan regeneriert"});
    // ids and cases run in parallel: the id at index i belongs to the row made from the case at
    // index i.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(thumbnail_of(ids[i]), cases[i].after) << cases[i].name;
    }
    EXPECT_EQ(stderr_of(core::startup::check_thumbnails),
              std::vector<std::string>{"  Thumbnail-Check: alle 4 Thumbnails OK"});
}

TEST_F(ThumbnailCheck, ManyMissingNamesAreClearedInOneRun) {
    // One connection and one commit for the 250 rows. The commit must come before the check, which
    // could neither see the rows nor write while this transaction was open.
    Connection conn = core::database::get_db();
    for (int i = 0; i < 250; ++i) {
        insert_file(conn, "/m/" + std::to_string(i) + ".stl", std::to_string(i) + ".png");
    }
    conn.commit();
    EXPECT_EQ(stderr_of(core::startup::check_thumbnails),
              std::vector<std::string>{"  Thumbnail-Check: 250 fehlende Thumbnails erkannt \u2014 "
                                       "werden beim Scan regeneriert"});
    // Counts the rows themselves, so that the number in the message is not the only evidence that
    // each name was cleared.
    EXPECT_EQ(
        conn.execute("SELECT COUNT(*) FROM stl_files WHERE thumbnail_path IS NULL")[0][0].as_int(),
        250);
}

TEST_F(ThumbnailCheck, EmptyTableIsReportedAsAllPresent) {
    EXPECT_EQ(stderr_of(core::startup::check_thumbnails),
              std::vector<std::string>{"  Thumbnail-Check: alle 0 Thumbnails OK"});
}

// Plays a scan that writes between the two halves of the check, the search and the clearing. It
// calls the halves separately to place the update exactly between them.
TEST_F(ThumbnailCheck, ANameWrittenByAScanMeanwhileIsKept) {
    std::int64_t rescanned = add_row("/m/rescanned.stl", "old.png");
    std::int64_t untouched = add_row("/m/untouched.stl", "lost.png");
    std::size_t rows_read = 0;
    // Neither file exists, so both rows are found missing. rows_read is an output and receives the
    // number of names looked at, here 2.
    auto missing = core::startup::find_missing_thumbnails(rows_read);
    EXPECT_EQ(rows_read, 2u);
    ASSERT_EQ(missing.size(), 2u);
    // new.png does not exist on disk either. The row is kept because its name is no longer the one
    // that was found missing, so clearing has to compare the stored name and not just the id.
    execute("UPDATE stl_files SET thumbnail_path = 'new.png' WHERE id = ?", {rescanned});
    core::startup::clear_thumbnail_names(missing);
    EXPECT_EQ(thumbnail_of(rescanned), core::sqlite::Value("new.png"));
    EXPECT_TRUE(thumbnail_of(untouched).is_null());
}

TEST_F(ThumbnailCheck, BackgroundThreadPrunesTheChangeLogThenChecks) {
    // One entry on each side of the age limit: the one of 8 days has to go and the one of 6 days
    // has to stay.
    execute(
        "INSERT INTO file_change_log (file_id, action, changed_at) VALUES "
        "(1, 'deleted', datetime('now', '-8 days')), (2, 'deleted', datetime('now', '-6 days'))");
    // get() waits for the thread, so its lines are complete when the capture ends and its changes
    // are in the database for the query below.
    std::vector<std::string> lines =
        stderr_of([] { core::startup::start_thumbnail_check_background().get(); });
    EXPECT_EQ(lines, (std::vector<std::string>{"  Thumbnail-Check l\u00e4uft im Hintergrund...",
                                               "  Thumbnail-Check: alle 0 Thumbnails OK"}));
    auto ids = core::database::get_db().execute("SELECT file_id FROM file_change_log");
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0][0].as_int(), 2);
}

TEST_F(ThumbnailCheck, AFailedPruneSkipsTheCheck) {
    // Pruning the log is the thread's first action, and this makes it fail. The error is then the
    // only line: even the announcement of the check is missing, so nothing after the prune has
    // run.
    execute("DROP TABLE file_change_log");
    std::vector<std::string> lines =
        stderr_of([] { core::startup::start_thumbnail_check_background().get(); });
    EXPECT_EQ(lines, std::vector<std::string>{
                         "  Hintergrund-Startup-Check Fehler: no such table: file_change_log"});
}

TEST(DaemonThread, CarriesItsNameCutToWhatLinuxKeeps) {
    std::string name;
    // Linux keeps 16 bytes for a thread's name, the closing zero included, and pthread_setname_np
    // refuses a longer one. The 21 characters given here must therefore be cut to 15, which leaves
    // "thumb-integrity". get() ends the thread before name is read.
    core::startup::start_daemon_thread("thumb-integrity-check", [&] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
    }).get();
    EXPECT_EQ(name, "thumb-integrity");
}

// --- debug flag, slicers, drive pre-scan -------------------------------------

TEST_F(Startup, DebugFlagFollowsTheConfiguration) {
    struct Case {
        std::string config;
        bool enabled;
    };
    const Case cases[] = {{"{}", false},
                          {R"({"debug_enabled": true})", true},
                          {R"({"debug_enabled": false})", false}};
    for (const Case& c : cases) {
        // Starts from the opposite value, so a call that leaves the flag untouched fails in each
        // case, also where false is expected.
        core::config::set_debug_enabled(!c.enabled);
        write_config(c.config);
        core::startup::init_debug_flag();
        EXPECT_EQ(core::config::debug_enabled(), c.enabled) << c.config;
    }
}

TEST_F(Startup, SlicerDetectionStoresFoundSlicersWhileNoneAreConfigured) {
    const Json found = Json::parse(R"([
        {"name": "PrusaSlicer", "icon": "o", "path": "/usr/bin/prusa-slicer", "args": "{file}"},
        {"name": "Cura", "icon": "c", "path": "/usr/bin/cura", "args": "{file}"}])");
    struct Case {
        std::string name;
        std::string config;      // "" for no file
        Json detected;           // what the detection answers
        bool user_saves_during;  // the user saves a slicer list meanwhile
        bool detection_runs;
        std::vector<std::string> lines;
        Json slicers_after;  // null: no file written
    };
    const Json mine = Json::parse(R"([{"name": "Mine"}])");
    // A list in the configuration prevents the detection from running at all. An empty result is
    // reported but not saved, so no file appears. In the case where the user saves meanwhile, the
    // message still names what was found, but the user's list stays in the file.
    const Case cases[] = {
        {"already configured", R"({"slicers": [{"name": "Mine"}]})", found, false, false, {}, mine},
        {"none found", "", Json::array(), false, true, {"  Slicer: 0 erkannt: "}, nullptr},
        {"found", "", found, false, true, {"  Slicer: 2 erkannt: PrusaSlicer, Cura"}, found},
        {"user saved meanwhile",
         "",
         found,
         true,
         true,
         {"  Slicer: 2 erkannt: PrusaSlicer, Cura"},
         mine},
        {"entry without name",
         "",
         Json::parse(R"([{"icon": "x"}])"),
         false,
         true,
         {},
         Json::parse(R"([{"icon": "x"}])")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file of the case before and reloads, as a case without a configuration does
        // not call write_config and would otherwise go on with the earlier slicers.
        fs::remove(core::config::CONFIG_PATH());
        core::config::reload_config();
        if (!c.config.empty()) write_config(c.config);
        bool ran = false;
        std::vector<std::string> lines = stderr_of([&] {
            // The function passed in takes the place of the real detection. Saving from inside it
            // puts the user's change after the first look at the configuration and before the
            // result is stored, so the step has to look again before it writes.
            core::startup::detect_slicers_background([&] {
                ran = true;
                if (c.user_saves_during) core::config::save_config({{"slicers", mine}});
                return c.detected;
            }).get();
        });
        EXPECT_EQ(ran, c.detection_runs);
        // The nameless entry is stored and the step fails afterwards, when it needs the name for
        // its message. The error's wording is not fixed here, so only the start of the line is
        // compared.
        if (c.name == "entry without name") {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].starts_with("  Slicer-Erkennung fehlgeschlagen: "));
        } else {
            EXPECT_EQ(lines, c.lines);
        }
        if (c.slicers_after.is_null()) {
            EXPECT_FALSE(fs::exists(core::config::CONFIG_PATH()));
        } else {
            EXPECT_EQ(stored_config()["slicers"], c.slicers_after);
        }
    }
}

TEST_F(Startup, DrivePrescanStartsOnlyBeforeTheSetupIsComplete) {
    struct Case {
        std::string config;
        bool starts;
    };
    const Case cases[] = {
        {"", true}, {R"({"setup_complete": false})", true}, {R"({"setup_complete": true})", false}};
    for (const Case& c : cases) {
        fs::remove(core::config::CONFIG_PATH());
        if (!c.config.empty()) write_config(c.config);
        // Reloads in each case, also where no file is written: removing the file alone would leave
        // the settings of the case before in memory. An absent file counts as a setup that is not
        // complete.
        core::config::reload_config();
        bool started = false;
        // started is read right after the call without waiting, so the function passed in must
        // have been called by the time the step returns.
        core::startup::start_drive_prescan_if_needed([&] { started = true; });
        EXPECT_EQ(started, c.starts) << c.config;
    }
}

TEST_F(Startup, FirstStartOfAFreshInstallation) {
    // The detection runs on a thread of its own, hence the atomic flags.
    std::atomic<bool> detected{false}, prescan{false};
    core::startup::StartupServices services{[&] {
                                                detected = true;
                                                return Json::array();
                                            },
                                            [&] { prescan = true; }};
    std::vector<std::string> lines = stderr_of([&] {
        // Both handles are waited for inside the capture. The lines of the two threads can come in
        // either order, which is why they are sorted before the comparison.
        auto threads = core::startup::run_api_startup(services);
        threads.thumbnail_check.get();
        threads.slicer_detect.get();
    });
    EXPECT_TRUE(detected);
    EXPECT_TRUE(prescan);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "  Slicer: 0 erkannt: ", "  Thumbnail-Check l\u00e4uft im Hintergrund...",
                         "  Thumbnail-Check: alle 0 Thumbnails OK"}));
    // With no folders, no rows and no slicers found, there is nothing to save, and the start must
    // not create a configuration file.
    EXPECT_FALSE(fs::exists(core::config::CONFIG_PATH()));
}

// --- abandoned temporaries and restored folder rows -------------------------

TEST_F(Startup, TemporariesOfAKilledApiGoUserFilesStay) {
    // Supplies the id of a process that has ended. The child leaves through _exit, so it neither
    // runs the test program's exit handlers nor writes out its buffered output a second time.
    // waitpid is needed as well, because an ended child keeps its id until it is waited for.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    const fs::path thumbs = core::config::THUMB_DIR();
    const fs::path data = core::config::DATA_DIR();
    const fs::path upload_folder =
        _temp_base.path() / ("brimlow-" + std::to_string(ended) + "-Qw3rTy");
    // Expected to be counted as 5: four single files, and the upload folder together with the file
    // in it as one.
    const std::vector<fs::path> abandoned = {
        import_work() / ".import-Ab12cD",       import_work() / ".import-x9Y8z7",
        thumbs / "ab12.png.analyze-4711-3.tmp", data / "update.zip.tmp",
        upload_folder / "upload-Zx81aQ.gcode",
    };
    // Near misses of the names above. Among them, .import-Ab12c has five characters after the dash
    // where a temporary has six, and import-Ab12cD lacks the leading dot.
    const std::vector<fs::path> kept = {
        imported() / "model.stl",
        import_work() / ".import-notes.txt",
        import_work() / ".import-Ab12c",
        import_work() / "import-Ab12cD",
        thumbs / "ab12.png",
        thumbs / "ab12.analyze.png",
        data / "update.zip",
    };
    for (const auto& file : abandoned) write_file(file, "left behind");
    for (const auto& file : kept) write_file(file, "the user's");
    // A link with a temporary's name is not followed, nor removed.
    fs::create_symlink(imported() / "model.stl", import_work() / ".import-LiNk01");

    const auto lines = stderr_of([] { core::startup::remove_abandoned_temporaries(); });
    for (const auto& file : abandoned) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_FALSE(fs::exists(upload_folder));
    for (const auto& file : kept) EXPECT_EQ(read_file(file), "the user's") << file;
    // The link's name fits the pattern of a temporary, so it is its being a link that keeps it.
    EXPECT_TRUE(fs::is_symlink(import_work() / ".import-LiNk01"));
    EXPECT_EQ(lines, (std::vector<std::string>{"  Verwaiste temporäre Dateien entfernt: 5"}));
}

// Only the import's own folder holds temporaries: files of the user's named
// like one anywhere else below the import folder, single or hard-linked to
// another file without a row (as a backup tool links its copies), stay.
TEST_F(Startup, FilesOfTheUsersNamedLikeImportTemporariesStay) {
    // Three of these names fit the pattern exactly, so it is the place that protects them, not the
    // name.
    const std::vector<fs::path> users = {
        imported() / ".import-abc123",
        imported() / "Regal" / ".import-Ab12cD",
        imported() / "Regal" / "teil.stl",
        imported() / "Sicherung" / ".import-x9Y8z7",
    };
    write_file(users[0], "single");
    write_file(users[1], "linked");
    // Files 1 to 3 become names of one and the same file, so each reads "linked". create_hard_link
    // makes no folders, so the one for the last name has to be created first.
    fs::create_hard_link(users[1], users[2]);
    fs::create_directories(users[3].parent_path());
    fs::create_hard_link(users[1], users[3]);
    // The import's own folder, made by an earlier import, with a temporary
    // that belongs to no placed file.
    write_file(import_work() / ".import-Alone1", "unplaced");

    const auto lines = stderr_of([] { core::startup::remove_abandoned_temporaries(); });
    EXPECT_EQ(read_file(users[0]), "single");
    for (std::size_t i = 1; i < users.size(); ++i) EXPECT_EQ(read_file(users[i]), "linked") << i;
    // Shows that the sweep did run: without this removal the user's files could have stayed simply
    // because nothing was done.
    EXPECT_FALSE(fs::exists(import_work() / ".import-Alone1"));
    EXPECT_EQ(lines, (std::vector<std::string>{"  Verwaiste temporäre Dateien entfernt: 1"}));
}

// A link in place of the import's own folder is not followed.
TEST_F(Startup, AnImportFolderLinkedElsewhereIsNotSwept) {
    const fs::path elsewhere = _dir.root() / "elsewhere";
    write_file(elsewhere / ".import-Ab12cD", "the user's");
    fs::create_directories(imported());
    // Behind the link lies a file whose name fits a temporary, so following the link would delete
    // it.
    fs::create_directory_symlink(elsewhere, import_work());

    EXPECT_TRUE(stderr_of([] { core::startup::remove_abandoned_temporaries(); }).empty());
    EXPECT_EQ(read_file(elsewhere / ".import-Ab12cD"), "the user's");
}

// The sweep takes only a folder the import would write into: a link, a
// file or another user's folder in its place stays as it is, with what lies
// in it or behind it.
TEST_F(Startup, AnImportFolderTheImportRefusesIsNotSwept) {
    const fs::path elsewhere = _dir.root() / "elsewhere";
    for (const auto& kind : test_support::unfit_folders()) {
        SCOPED_TRACE(kind.name);
        // Yields the path of a file that must survive, or nothing where this kind of folder cannot
        // be made. GTEST_SKIP then leaves the whole test, not just this round of the loop.
        const auto kept =
            test_support::make_unfit_folder(kind, import_work(), elsewhere, ".import-Ab12cD");
        if (!kept) GTEST_SKIP() << "chown needs root";
        const std::string before = read_file(*kept);

        EXPECT_TRUE(stderr_of([] { core::startup::remove_abandoned_temporaries(); }).empty());
        EXPECT_EQ(read_file(*kept), before);
        // Clears the place for the next kind. remove_all does not follow a link, so it removes the
        // link itself and the target needs a call of its own.
        fs::remove_all(import_work());
        fs::remove_all(elsewhere);
    }
}

// A killed import leaves its temporary linked to the placed file until the
// row is written: without a row the placed file goes with it.
TEST_F(Startup, AnImportCutShortBeforeItsRowLeavesNothing) {
    const fs::path sub = imported() / "Regal" / "Fach";
    // Each file contains its own name, so its content tells later which file it is.
    for (const char* name : {"no-row.stl", "with-row.stl", "user.stl", "other.stl"})
        write_file(sub / name, name);
    fs::create_directories(import_work());
    // Two placed files, each sharing its data with a temporary. They differ only in the database,
    // where with-row.stl gets a row below, and that row decides whether the placed file stays.
    fs::create_hard_link(sub / "no-row.stl", import_work() / ".import-NoRow1");
    fs::create_hard_link(sub / "with-row.stl", import_work() / ".import-Row123");
    write_file(import_work() / ".import-Alone1", "unplaced");
    // A second link of the user's own that no temporary shares.
    fs::create_hard_link(sub / "user.stl", sub / "user-link.stl");
    {
        // The inner block closes the connection after the commit, before the sweep looks for the
        // row.
        Connection conn = core::database::get_db();
        insert_file(conn, (sub / "with-row.stl").string());
        conn.commit();
    }

    const auto lines = stderr_of([] { core::startup::remove_abandoned_temporaries(); });
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(sub))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    // other.stl and user.stl have no row either, but no temporary is linked to them, so they stay.
    // Neither a missing row nor a second link is enough to remove a file.
    EXPECT_EQ(left,
              (std::vector<std::string>{"other.stl", "user-link.stl", "user.stl", "with-row.stl"}));
    EXPECT_TRUE(fs::is_empty(import_work()));
    EXPECT_EQ(read_file(sub / "with-row.stl"), "with-row.stl");
    // The count of 3 covers the temporaries alone. The placed file no-row.stl is not part of it
    // and has a line of its own with its path.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "  Unvollständiger Import entfernt: " + (sub / "no-row.stl").string(),
                         "  Verwaiste temporäre Dateien entfernt: 3"}));
}

TEST_F(Startup, LibraryFolderRowsComeBackFromTheConfiguration) {
    // Covers the forms an entry can take. A bare string counts as a path, a missing name is taken
    // from the last part of the path, so /lib/a becomes a, and a missing enabled counts as on. The
    // entry without a path is skipped and uses up no position, so /lib/c gets 3.
    write_config(R"({"library_folders": [
        {"path": "/lib/b", "name": "B", "enabled": false, "added_at": "2026-01-02T03:04:05"},
        "/lib/a", {"name": "no path"}, {"path": "/lib/c"}]})");
    core::startup::restore_library_folder_rows();
    core::startup::restore_library_folder_rows();  // twice: still one row each
    Connection conn = core::database::get_db();
    std::vector<std::string> rows;
    for (const auto& row : conn.execute(
             "SELECT dirpath, name, enabled, position FROM library_folders ORDER BY position")) {
        rows.push_back(row.to_json().dump());
    }
    EXPECT_EQ(rows, (std::vector<std::string>{
                        R"({"dirpath":"/lib/b","name":"B","enabled":0,"position":1})",
                        R"({"dirpath":"/lib/a","name":"a","enabled":1,"position":2})",
                        R"({"dirpath":"/lib/c","name":"c","enabled":1,"position":3})"}));
}

}  // namespace
