/*
 * Drives a folder watcher by calling start() once and poll() by hand, so no thread or timer is
 * involved in the fixture's tests. Its setup callbacks write into the fixture: printed lines go to
 * `lines`, requested scans to `scans`, and whether a scan is running is answered from those scans
 * and a flag. A poll reads the configuration again, compares the disk with the files known so far,
 * prints what it found, deletes rows of vanished files and asks for a scan. The last tests cover
 * the process-wide parts: the watcher thread, the table of locked paths and the print function.
 */
#include "scanner/watcher/folder_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "scanner/config.h"
#include "scanner/watcher/watcher_fixture.h"

namespace scanner::watcher {
namespace {

namespace fs = std::filesystem;
using watcher_test::Json;
using watcher_test::write_model;
using Strings = std::vector<std::string>;

// Two blanks, the sign and one more blank. Expected lines are built by appending to it, so a
// change in this spacing breaks their exact comparisons.
const std::string kEye = "  \U0001F441 ";

// The callbacks capture `this`. watcher_ is declared last and so destroyed first, while the locks,
// lines and scans it refers to still exist.
class FolderWatcherTest : public watcher_test::LibraryTest {
  protected:
    // The list in the configuration has to match the folders given to start(), because a poll
    // forgets a folder that the configuration no longer names.
    FolderWatcherTest() { write_config({{"library_folders", {library().string()}}}); }
    // The exclusions set by configure_scanner outlive a test; resetting them here keeps one test's
    // excluded folder out of the next.
    ~FolderWatcherTest() override { config::configure_scanner(); }

    FolderWatcher& start(Json folders) {
        watcher_.emplace(FolderWatcherSetup{
            .folders = std::move(folders),
            .db_path = db_path(),
            .thumb_dir = thumb_dir(),
            .locks = &locks,
            .start_scan = [this](const std::string& folder) { scans.push_back(folder); },
            .scan_running = [this] { return !scans.empty() && scan_stays_running; },
            .judge_vanished = {},
            .print = [this](std::string_view line) { lines.emplace_back(line); },
        });
        watcher_->start();
        return *watcher_;
    }

    PathLockTable locks;
    Strings lines;
    Strings scans;
    bool scan_stays_running = true;
    std::optional<FolderWatcher> watcher_;
};

TEST_F(FolderWatcherTest, APollNamesNewAndChangedFilesDeletesVanishedOnesAndRescans) {
    for (const char* name : {"changed.stl", "gone.stl", "other.obj"}) {
        write_model(library() / name, 1, 1000);
    }
    const std::int64_t gone = add_row(library() / "gone.stl");
    add_user_data(gone);
    // The object and the empty string name no folder, yet the start line counts the entries of the
    // list as they are: 3 folders, 3 files.
    FolderWatcher& watcher = start(Json::array({library().string(), Json::object(), ""}));
    EXPECT_EQ(lines, Strings{kEye + "Watcher gestartet: 3 Ordner, 3 Dateien bekannt"});
    lines.clear();

    for (const char* name : {"n1.stl", "n2.stl", "n3.stl", "n4.stl", "n5.stl"}) {
        write_model(library() / "neu" / name, 1, 2000);
    }
    watcher_test::set_mtime(library() / "changed.stl", 1001);
    fs::remove(library() / "gone.stl");
    watcher.poll();

    // One line each for new, changed and deleted files, one for the rescan and one for the poll's
    // sum.
    ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with(kEye + "Bibliothek: 5 neue Datei(en) \u2014 ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("...")) << lines[0];
    // Two commas mean three names: of the five new files three are listed, and the "..." stands
    // for the rest.
    EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), ','), 2) << lines[0];
    EXPECT_EQ(lines[1], kEye + "Bibliothek: 1 geaenderte Datei(en) \u2014 changed.stl");
    EXPECT_EQ(lines[2], kEye + "Bibliothek: 1 Datei(en) geloescht");
    EXPECT_EQ(lines[3], kEye + "Rescan gestartet: Bibliothek");
    // The sum counts changed folders and not files: five new, one changed and one deleted file in
    // one folder make 1.
    EXPECT_TRUE(lines[4].starts_with(kEye + "Poll #1: 1 Aenderung(en) (0.")) << lines[4];
    EXPECT_EQ(scans, Strings{library().string()});
    EXPECT_FALSE(has_row(library() / "gone.stl"));
    EXPECT_EQ(dependent_rows(gone), 0);

    lines.clear();
    // Polls 2 to 9 find nothing and stay silent; the tenth prints a sign of life. Its 7 files are
    // the 3 known at the start, less the deleted one, plus the 5 new ones.
    for (int poll = 2; poll <= 10; ++poll) watcher.poll();
    EXPECT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_TRUE(lines.back().starts_with(kEye + "Poll #10: keine Aenderungen (0.")) << lines.back();
    EXPECT_TRUE(lines.back().ends_with("s, 7 Dateien)")) << lines.back();
}

TEST_F(FolderWatcherTest, WhileAScanRunsFurtherChangedFoldersWaitForALaterPoll) {
    const fs::path second = data_.root() / "Zweite";
    fs::create_directories(second);
    write_config({{"library_folders", {library().string(), second.string()}}});
    FolderWatcher& watcher = start(Json::array({library().string(), second.string()}));
    write_model(library() / "a.stl", 1, 1000);
    write_model(second / "b.stl", 1, 1000);
    watcher.poll();
    EXPECT_EQ(scans, Strings{library().string()});
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), kEye + "Rescan uebersprungen (Scan laeuft): Zweite"),
        lines.end());

    scan_stays_running = false;
    lines.clear();
    // The skipped folder's files were not taken into the known files, so b.stl is still new at
    // this poll. The first folder was taken in and prints nothing, which is why the line for
    // "Zweite" comes first.
    watcher.poll();
    EXPECT_EQ(scans, (Strings{library().string(), second.string()}));
    EXPECT_EQ(lines.front(), kEye + "Zweite: 1 neue Datei(en) \u2014 b.stl");
}

TEST_F(FolderWatcherTest, ExcludedFoldersAreNotWalked) {
    // The exclusion is set before start(), so the baseline leaves old.stl out as well. Otherwise
    // known() would hold one file.
    config::configure_scanner({.exclude_paths = Strings{(library() / "alt").string()}});
    write_model(library() / "alt" / "old.stl", 1, 1000);
    FolderWatcher& watcher = start(Json::array({library().string()}));
    EXPECT_EQ(watcher.known().size(), 0u);
    write_model(library() / "alt" / "older.stl", 1, 1000);
    watcher.poll();
    EXPECT_TRUE(scans.empty());
}

TEST_F(FolderWatcherTest, LockedFilesAreReportedButNotDeleted) {
    write_model(library() / "moving.stl", 1, 1000);
    add_row(library() / "moving.stl");
    FolderWatcher& watcher = start(Json::array({library().string()}));
    locks.lock({(library() / "moving.stl").string(), (library() / "arriving.stl").string()});
    fs::remove(library() / "moving.stl");
    write_model(library() / "arriving.stl", 2, 2000);
    watcher.poll();
    EXPECT_TRUE(has_row(library() / "moving.stl"));
    // The new file is locked too, and still leads to a scan: here a lock protects rows from
    // deletion but does not silence the report.
    EXPECT_EQ(scans, Strings{library().string()});
}

TEST_F(FolderWatcherTest, AFolderLeftOutOfTheConfigurationIsForgottenWithItsRowsKept) {
    write_model(library() / "a.stl", 1, 1000);
    add_row(library() / "a.stl");
    FolderWatcher& watcher = start(Json::array({library().string()}));
    // The folder leaves the configuration before the next poll, so the removal of a.stl is not
    // judged at all and its row stays.
    write_config({{"library_folders", Json::array()}});
    fs::remove(library() / "a.stl");
    watcher.poll();
    EXPECT_TRUE(has_row(library() / "a.stl"));
    EXPECT_EQ(watcher.known().size(), 0u);

    write_config({{"library_folders", "not a list"}});  // no folder counts as removed
    write_model(library() / "b.stl", 1, 1000);
    watcher.poll();
    // A value that is no list takes no folder away, so the folder given at the start is walked
    // again. Its files had been forgotten, which makes b.stl new and asks for a scan.
    EXPECT_EQ(scans, Strings{library().string()});
}

int count_of(const std::string& message) {
    int count = 0;
    for (const auto& entry : logging::get_log_entries("watcher")) count += entry.msg == message;
    return count;
}

// Counting log lines is how the test sees what the threads did. Three started and three ended
// lines must appear: one pair for the first start and two from the loop.
TEST(FolderWatcherControl, StartStopAndTheRunningFlag) {
    logging::reset_log_channels_for_testing();
    stop_watcher();
    EXPECT_FALSE(is_watcher_running());
    testing::internal::CaptureStdout();
    start_watcher(Json::array(), "/nonexistent/db", "/nonexistent/thumbs", 0.01);
    EXPECT_TRUE(is_watcher_running());
    // A start while one is running has no effect. Had it replaced the first, there would be a
    // start line with 1 folder and a fourth end line.
    start_watcher(Json::array({"/elsewhere"}), "/x", "/y", 0.01);  // ignored
    stop_watcher();
    EXPECT_FALSE(is_watcher_running());
    // A stop cuts a long pause short; a start waits for the earlier thread.
    for (int i = 0; i < 2; ++i) {
        // With a pause of an hour, the end line can appear before the deadline just if the stop
        // interrupts the waiting.
        start_watcher(Json::array(), "/nonexistent/db", "/nonexistent/thumbs", 3600);
        stop_watcher();
    }
    const std::string started = kEye + "Watcher gestartet: 0 Ordner, 0 Dateien bekannt";
    const std::string ended = kEye + "Watcher beendet";
    // is_watcher_running() is false right after a stop, but the thread may still be finishing. The
    // end lines are therefore waited for, with a limit so that a stuck thread fails the test
    // instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count_of(ended) < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(count_of(started), 3);
    EXPECT_EQ(count_of(ended), 3);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(started + "\n"), std::string::npos);
}

TEST(LocalPathLocks, TheBridgesFallbackFillsTheWatchersTable) {
    // The returned function locks the paths when its second argument is true and releases them
    // when it is false. The table is shared by the process, so the last call also leaves it empty
    // for other tests.
    const auto table = local_path_locks();
    table({"/lib/a.stl", "/lib/b.stl"}, true);
    table({"/lib/b.stl"}, false);
    EXPECT_TRUE(moving_paths().is_locked("/lib/a.stl"));
    EXPECT_FALSE(moving_paths().is_locked("/lib/b.stl"));
    table({"/lib/a.stl"}, false);
    EXPECT_EQ(moving_paths().size(), 0u);
}

TEST(WatcherPrint, ValuesJoinedByOneBlankOnTheChannelAndTheConsole) {
    logging::reset_log_channels_for_testing();
    testing::internal::CaptureStdout();
    _watcher_print("  x", 3, std::string("y"));
    // A call without values still makes an entry: an empty message on the channel and a bare line
    // break on the console.
    _watcher_print();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "  x 3 y\n\n");
    const auto entries = logging::get_log_entries("watcher");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].msg, "  x 3 y");
    EXPECT_EQ(entries[0].level, "info");
    EXPECT_EQ(entries[1].msg, "");
}

}  // namespace
}  // namespace scanner::watcher
