/*
 * Runs a library poller step by step against a real folder, an index database and a captured event
 * channel. start() takes the first walk as the baseline and compares it with the index; poll()
 * reads the configuration, walks the folders, deletes rows of vanished files and sends the changed
 * folders in a "file_changed" event. No scan runs here: add_row, describe_file and
 * record_library_devices play its part. Two rules run through the tests: a change stays open until
 * the index describes the file, and a row goes just when the walk could see the file's place and
 * its drive is not in doubt.
 */
#include "scanner/watcher/library_poller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "core/database.h"
#include "scanner/watcher/watcher_fixture.h"
#include "support/tmpfs_mount.h"

namespace scanner::watcher::process {
namespace {

namespace fs = std::filesystem;
using watcher_test::Json;
using watcher_test::write_model;
using Strings = std::vector<std::string>;

// The poller holds a pointer to `locks` and calls back into the fixture. It is declared last, so
// it is destroyed before what it uses.
class LibraryPollerTest : public watcher_test::LibraryTest {
  protected:
    LibraryPollerTest() { configure({library().string()}); }

    // May be called again after start(); the next poll then works with the new list. Keys in
    // `extra` are set at the top level and replace equal ones, which is how a test switches the
    // watcher off.
    void configure(const Strings& folders, Json extra = Json::object()) {
        Json cfg{{"library_folders", Json::array()}};
        for (const std::string& folder : folders) {
            cfg["library_folders"].push_back({{"path", folder}, {"name", "x"}, {"enabled", true}});
        }
        cfg.update(extra);
        write_config(cfg);
    }

    // Without a `snap` function the ordinary walk is used; a test passes one to change the disk or
    // the result around a walk. A second call replaces the poller, so a reference returned earlier
    // must not be used any more.
    LibraryPoller& start(VanishedJudge judge = {},
                         std::function<FolderSnapshot(const std::string&)> snap = {}) {
        poller_.emplace(LibraryPollerSetup{.db_path = db_path(),
                                           .thumb_dir = thumb_dir(),
                                           .locks = &locks,
                                           .channel = capture.channel(),
                                           .judge_vanished = std::move(judge),
                                           .snap = std::move(snap)});
        poller_->start();
        return *poller_;
    }

    // A case of a table starts from a library without files or rows.
    void empty_library() {
        // The library folder itself goes as well; the write_model call that follows in the callers
        // creates it again.
        fs::remove_all(library());
        core::database::db_session([](core::database::Connection& conn) {
            conn.execute("DELETE FROM stl_files");
            // Uncommitted, the deletion would not be seen by the poller, which opens the database
            // on its own.
            conn.commit();
        });
    }

    // The "folders" of every "file_changed" sent since the last clear.
    std::vector<Strings> reports() const {
        // One list per event, so the result shows both how many events were sent and which folders
        // each of them named, in order.
        std::vector<Strings> folders;
        for (const Json& event : capture.events_named("file_changed")) {
            folders.push_back(event["folders"].get<Strings>());
        }
        return folders;
    }

    double now = 1'700'000'000.0;
    // Locks last 30 seconds by the fixture's clock, so a test lets them lapse by adding to `now`
    // instead of waiting.
    PathLockTable locks{30.0, [this] { return now; }};
    watcher_test::ChannelCapture capture;
    std::optional<LibraryPoller> poller_;
};

TEST_F(LibraryPollerTest, TheStartTakesTheBaselineAndReportsNothingTheIndexDescribes) {
    write_model(library() / "a.stl", 10, 1000);
    write_model(library() / "sub" / "b.3mf", 10, 1000);
    add_row(library() / "a.stl");
    add_row(library() / "sub" / "b.3mf");
    // The empty and the missing entry are counted among the 3 folders but add no files, and the
    // missing one is no reason for a report.
    configure({library().string(), "", (library() / "missing").string()});
    LibraryPoller& poller = start();
    EXPECT_EQ(capture.lines(), Strings{"  Watcher gestartet: 3 Ordner, 2 Dateien bekannt"});
    EXPECT_EQ(capture.events(), (std::vector<Json>{{{"evt", "status"}, {"state", "watching"}}}));

    capture.clear();
    poller.poll();
    EXPECT_TRUE(capture.events().empty());
    EXPECT_TRUE(capture.lines().empty());
}

// What changed while no watcher ran: the first look is compared with the
// index, and a folder where they differ is reported for its scan.
TEST_F(LibraryPollerTest, TheStartReportsAFolderWhoseIndexDiffersFromTheDisk) {
    const fs::path indexed = library() / "indexed.stl";
    const struct {
        const char* name;
        std::function<void()> while_closed;
        bool drive_away;
        bool reported;
    } cases[] = {
        {"nothing changed", [] {}, false, false},
        {"a file added", [&] { write_model(library() / "new.stl", 10, 2000); }, false, true},
        {"a file overwritten, same size", [&] { write_model(indexed, 10, 3000); }, false, true},
        {"a file overwritten, other size", [&] { write_model(indexed, 20, 1000); }, false, true},
        {"a file deleted", [&] { fs::remove(indexed); }, false, true},
        {"a file deleted while its drive is away", [&] { fs::remove(indexed); }, true, false},
        {"a file renamed", [&] { fs::rename(indexed, library() / "renamed.stl"); }, false, true},
        {"a file the scan passes over added",
         [&] { write_model(library() / ".hidden.stl", 10, 2000); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        empty_library();
        write_model(indexed, 10, 1000);
        add_row(indexed);
        // Runs after the row was added and before the poller starts, so the index describes the
        // earlier state of the file.
        c.while_closed();
        capture.clear();
        // The judge is called per folder and returns a function that is asked about a file. A text
        // is the reason to keep the file, so its absence is no difference to the index; nullopt
        // lets it count as deleted.
        start([&](const std::string&) -> KeepReason {
            return [&](const std::string&) {
                return c.drive_away ? std::optional<std::string>("away") : std::nullopt;
            };
        });
        // A renamed file is reported like an added one, while a name with a leading dot is not,
        // since no scan would take it in and the report would return at each start.
        EXPECT_EQ(reports(),
                  c.reported ? std::vector<Strings>{{library().string()}} : std::vector<Strings>{});
        EXPECT_TRUE(has_row(indexed)) << "the start deletes nothing: the scan decides";
    }
}

TEST_F(LibraryPollerTest, AWatcherSwitchedOffReportsNothingAtItsStart) {
    write_model(library() / "new.stl", 10, 2000);
    // new.stl has no row and would be reported at the start if the watcher were on, as in the
    // table above.
    configure({library().string()}, {{"watcher_enabled", false}});
    start();
    EXPECT_TRUE(reports().empty());
}

TEST_F(LibraryPollerTest, NewChangedAndDeletedFilesInOnePoll) {
    write_model(library() / "touched.stl", 10, 1000);
    write_model(library() / "gone.stl", 10, 1000);
    write_model(library() / "same.obj", 10, 1000);
    add_row(library() / "touched.stl");
    add_row(library() / "same.obj");
    const std::int64_t gone = add_row(library() / "gone.stl", "gone_1.png");
    add_user_data(gone);
    test_support::write_file(fs::path(thumb_dir()) / "gone_1.png", "png");
    LibraryPoller& poller = start();
    capture.clear();

    write_model(library() / "sub" / "new.step", 5, 2000);
    // The size stays the same and the time moves by one second, so the time alone has to reveal
    // the change.
    watcher_test::set_mtime(library() / "touched.stl", 1001);
    fs::remove(library() / "gone.stl");
    poller.poll();

    // New and changed files in the same folder lead to one event that names the folder once.
    EXPECT_EQ(reports(), std::vector<Strings>{{library().string()}});
    // Deletions are logged by name before the line on changes, whose number counts folders and not
    // files.
    EXPECT_EQ(capture.lines(),
              (Strings{"  Datei geloescht: gone.stl", "  Aenderungen erkannt in 1 Ordner(n)"}));
    EXPECT_FALSE(has_row(library() / "gone.stl"));
    // Deleting the row also has to remove the user data that refers to it, record the id as
    // deleted and remove the thumbnail.
    EXPECT_EQ(dependent_rows(gone), 0);
    EXPECT_EQ(deleted_ids(), std::vector<std::int64_t>{gone});
    EXPECT_FALSE(fs::exists(fs::path(thumb_dir()) / "gone_1.png"));

    // The scan the report asked for takes both files in.
    describe_file(library() / "touched.stl");
    add_row(library() / "sub" / "new.step");
    capture.clear();
    poller.poll();
    EXPECT_TRUE(capture.events().empty()) << "the reported files were not taken into the baseline";
}

TEST_F(LibraryPollerTest, DeletionsAloneAreNotReportedAndAFileWithoutRowLogsNothing) {
    write_model(library() / "indexed.stl", 1, 1000);
    write_model(library() / "unindexed.stl", 1, 1000);
    add_row(library() / "indexed.stl");
    // Both files will go and leave the folder empty. Without the record of a completed scan, an
    // empty folder might be a mount point and the rows would be kept.
    record_library_devices();
    LibraryPoller& poller = start();
    // unindexed.stl has no row, so the start already reported the folder. Clearing leaves just
    // what the deletions cause.
    capture.clear();
    fs::remove(library() / "indexed.stl");
    fs::remove(library() / "unindexed.stl");
    poller.poll();
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(capture.lines(), Strings{"  Datei geloescht: indexed.stl"});
    EXPECT_EQ(poller.known().size(), 0u);
}

// The two files have different times, 1000 and 2000, so the missing one cannot pass for a rename
// and its row really depends on the lock.
TEST_F(LibraryPollerTest, ALockedPathIsNeitherReportedNorDeletedUntilItsLockEnds) {
    write_model(library() / "moving.stl", 1, 1000);
    add_row(library() / "moving.stl");
    LibraryPoller& poller = start();
    capture.clear();

    const std::string arriving = (library() / "arriving.stl").string();
    locks.lock({(library() / "moving.stl").string(), arriving});
    fs::remove(library() / "moving.stl");
    write_model(arriving, 1, 2000);
    poller.poll();
    // Unlike in the folder watcher's tests, a locked new file is held back from the report too,
    // not just from deletion.
    EXPECT_TRUE(capture.events().empty());
    EXPECT_TRUE(has_row(library() / "moving.stl"));

    // 20 of the 30 seconds have passed, so both locks still hold. The next step makes it 31, and
    // the same poll then reports one file and deletes the other's row.
    now += 20;
    poller.poll();
    EXPECT_TRUE(capture.events().empty());

    // The arrival and the disappearance were not taken into the known files while locked, so both
    // are still there to be found.
    now += 11;  // both locks have lapsed
    poller.poll();
    EXPECT_EQ(reports(), std::vector<Strings>{{library().string()}});
    EXPECT_FALSE(has_row(library() / "moving.stl"));
}

TEST_F(LibraryPollerTest, SiblingAndNestedFoldersKeepTheirOwnFiles) {
    // The name begins with the library's full path but lies beside it. Taken as a plain prefix, it
    // would make alt.stl look absent from the library.
    const fs::path alt = library().string() + "-alt";
    const fs::path sub = library() / "sub";
    write_model(alt / "alt.stl", 1, 1000);
    write_model(sub / "keep.stl", 1, 1000);
    add_row(alt / "alt.stl");
    configure({library().string(), alt.string(), sub.string(), library().string()});
    LibraryPoller& poller = start();
    capture.clear();

    write_model(sub / "new.stl", 1, 2000);
    poller.poll();
    // new.stl lies in "sub", in the library around it and in the library's second entry. The
    // folders are named in the order of the configuration, with the duplicate kept.
    const std::vector<Strings> expected = {{library().string(), sub.string(), library().string()}};
    EXPECT_EQ(reports(), expected);
    EXPECT_EQ(capture.lines(), Strings{"  Aenderungen erkannt in 3 Ordner(n)"});
    EXPECT_TRUE(has_row(alt / "alt.stl"));
}

TEST_F(LibraryPollerTest, AFolderRemovedFromTheConfigurationIsForgottenNotDeleted) {
    const fs::path other = data_.root() / "Andere";
    write_model(other / "o.stl", 1, 1000);
    add_row(other / "o.stl");
    configure({library().string(), other.string()});
    LibraryPoller& poller = start();
    capture.clear();

    configure({library().string()});
    poller.poll();
    EXPECT_EQ(poller.known().size(), 0u);
    // The file is deleted after the folder was forgotten, so the poll below has no reason to judge
    // it and the row stays.
    fs::remove(other / "o.stl");
    write_model(other / "p.stl", 1, 1000);
    poller.poll();
    EXPECT_TRUE(has_row(other / "o.stl"));

    // Configured again, it is watched afresh: its first walk is the baseline.
    configure({library().string(), other.string()});
    // p.stl is not in the index and o.stl is missing from the disk, yet nothing is reported: for a
    // folder added while running, the first walk is accepted as it is.
    poller.poll();
    EXPECT_TRUE(reports().empty());
    watcher_test::set_mtime(other / "p.stl", 1001);
    poller.poll();
    EXPECT_EQ(reports(), std::vector<Strings>{{other.string()}});
}

TEST_F(LibraryPollerTest, AnAddedFolderIsTakenAsItIsAndReportedOnlyWhenItChanges) {
    const fs::path added = data_.root() / "Neu";
    const fs::path sub = library() / "sub";
    write_model(added / "a.stl", 1, 1000);
    write_model(sub / "s.stl", 1, 1000);
    add_row(sub / "s.stl");
    LibraryPoller& poller = start();
    capture.clear();

    // The nested folder comes first: its baseline must not hide from the
    // enclosing folder what changed in it since that folder's last walk.
    watcher_test::set_mtime(sub / "s.stl", 1001);
    configure({sub.string(), library().string(), added.string()});
    poller.poll();
    // "sub" and "Neu" are new entries and are accepted silently. The library, watched before,
    // still finds s.stl changed against its own last walk and reports it.
    EXPECT_EQ(reports(), std::vector<Strings>{{library().string()}});
    EXPECT_EQ(poller.known().size(), 2u);

    describe_file(sub / "s.stl");  // the scan took the change in
    capture.clear();
    poller.poll();
    // a.stl in the added folder has no row either, but it came with the baseline and so is not
    // waiting for the index.
    EXPECT_TRUE(capture.events().empty());
    EXPECT_TRUE(capture.lines().empty());

    write_model(added / "b.stl", 1, 2000);
    poller.poll();
    EXPECT_EQ(reports(), std::vector<Strings>{{added.string()}});
}

// A configuration without folders may be a broken file: once the folders
// are back, nothing of them is known and all of it is reported.
TEST_F(LibraryPollerTest, AFolderListThatWasEmptyForAPollIsComparedWhenBack) {
    write_model(library() / "a.stl", 1, 1000);
    LibraryPoller& poller = start();
    capture.clear();
    // In contrast to a folder added beside others, one that returns after an empty list does not
    // get a silent baseline: its unindexed file is reported.
    configure({});
    poller.poll();
    EXPECT_EQ(poller.known().size(), 0u);
    configure({library().string()});
    poller.poll();
    EXPECT_EQ(reports(), std::vector<Strings>{{library().string()}});
}

TEST_F(LibraryPollerTest, AMissingFolderDeletesNothingAndReportsOnlyWhatChangedWhenBack) {
    write_model(library() / "kept.stl", 1, 1000);
    write_model(library() / "removed meanwhile.stl", 1, 1000);
    add_row(library() / "kept.stl");
    add_row(library() / "removed meanwhile.stl");
    LibraryPoller& poller = start();
    capture.clear();

    const fs::path away = data_.root() / "unplugged";
    // Moving the whole folder keeps the files' times, so what comes back later is unchanged apart
    // from the file removed in between.
    fs::rename(library(), away);
    poller.poll();
    EXPECT_TRUE(capture.events().empty());
    EXPECT_TRUE(has_row(library() / "kept.stl"));

    fs::remove(away / "removed meanwhile.stl");
    fs::rename(away, library());
    poller.poll();
    // The removed file is noticed now that its folder can be listed again, and its row goes. A
    // deletion alone leads to no report.
    EXPECT_TRUE(reports().empty());
    EXPECT_FALSE(has_row(library() / "removed meanwhile.stl"));
    EXPECT_TRUE(has_row(library() / "kept.stl"));
}

// The walk reports a file that no longer exists when the poll ends. It has to be remembered all
// the same, or the next walk would have nothing to miss and the row would remain.
TEST_F(LibraryPollerTest, AFileDeletedRightAfterTheReportingWalkLosesItsRowInTheNextPoll) {
    write_model(library() / "stays.stl", 1, 1000);
    add_row(library() / "stays.stl");
    record_library_devices();
    LibraryPoller& poller = start({}, [&](const std::string& folder) {
        FolderSnapshot snapshot = snap_folder(folder);
        // Indexed and deleted as soon as the walk has seen it.
        if (fs::exists(library() / "brief.stl")) {
            // The row and the deletion come after the snapshot was taken, so this poll still
            // believes the file to be there. At the start the file does not exist yet and the
            // branch is not taken.
            add_row(library() / "brief.stl");
            fs::remove(library() / "brief.stl");
        }
        return snapshot;
    });
    write_model(library() / "brief.stl", 1, 1000);
    poller.poll();
    EXPECT_EQ(reports(), std::vector<Strings>{{library().string()}});
    EXPECT_TRUE(has_row(library() / "brief.stl"));
    poller.poll();
    EXPECT_FALSE(has_row(library() / "brief.stl")) << "the row of a deleted file stayed";
}

// A scan started by another change indexed files that no walk of the
// watcher saw: they came after one walk, and two of them went before the next.
TEST_F(LibraryPollerTest, AFileIndexedBetweenTwoWalksAndGoneBeforeTheSecondLosesItsRow) {
    write_model(library() / "stays.stl", 1, 1000);
    // Recorded before start(), so the poller can tell this row from those added while it runs.
    const std::int64_t before_start = add_row(library() / "missing before the start.stl");
    record_library_devices();
    LibraryPoller& poller = start();
    capture.clear();

    // Neither of these two files was ever on the disk, so no snapshot knows them; the poller has
    // to find them through their rows. The folder "elsewhere" does not even exist, but its place
    // lies below a folder that was listed.
    add_row(library() / "brief.stl");
    add_row(library() / "elsewhere" / "brief.stl");
    const fs::path locked = library() / "being moved.stl";
    add_row(locked);
    locks.lock({locked.string()});
    write_model(library() / "still here.stl", 1, 1000);
    add_row(library() / "still here.stl");
    poller.poll();

    EXPECT_FALSE(has_row(library() / "brief.stl")) << "the row of a file gone before any walk";
    EXPECT_FALSE(has_row(library() / "elsewhere" / "brief.stl"));
    EXPECT_TRUE(has_row(locked)) << "a locked path lost its row";
    EXPECT_TRUE(has_row(library() / "still here.stl"));
    EXPECT_EQ(reports(), std::vector<Strings>{{library().string()}}) << "the new file";
    // What was indexed before the start is left to the scans' own cleanup.
    EXPECT_TRUE(has_row(library() / "missing before the start.stl"));
    // The two rows without files, and not the locked one or the one from before the start.
    EXPECT_EQ(deleted_ids().size(), 2u);
    EXPECT_NE(deleted_ids().front(), before_start);
}

// The index rows are read before the walk: a file created and indexed while
// the walk ran is judged by the next walk, which sees it.
TEST_F(LibraryPollerTest, AFileIndexedWhileTheWalkRanKeepsItsRow) {
    record_library_devices();
    const fs::path late = library() / "late.stl";
    // start() makes the first walk, so the count of 2 belongs to the first poll.
    int walks = 0;
    LibraryPoller& poller = start({}, [&](const std::string& folder) {
        FolderSnapshot snapshot = snap_folder(folder);
        // The file appears after the snapshot was taken. If the rows were read after the walk,
        // this one would have a row and no file in the snapshot, and would be deleted.
        if (++walks == 2) {  // the first poll's walk
            write_model(late, 1, 1000);
            add_row(late);
        }
        return snapshot;
    });
    capture.clear();
    poller.poll();
    EXPECT_TRUE(has_row(late));
    EXPECT_TRUE(reports().empty());
    poller.poll();
    EXPECT_TRUE(has_row(late));
    // The second poll's walk sees late.stl for the first time and reports it as new, although its
    // row already exists.
    EXPECT_EQ(reports(), std::vector<Strings>{{library().string()}});
}

TEST_F(LibraryPollerTest, NothingIsDeletedBelowWhatTheWalkCouldNotSee) {
    write_model(library() / "a.stl", 1, 1000);
    write_model(library() / "deep" / "b.stl", 1, 1000);
    add_row(library() / "a.stl");
    add_row(library() / "deep" / "b.stl");
    bool listing_fails = false;
    LibraryPoller& poller = start({}, [&](const std::string& folder) {
        FolderSnapshot snapshot = snap_folder(folder);
        if (!listing_fails) return snapshot;
        // The walk broke off in "deep" after its listing had failed.
        std::erase_if(snapshot.files, [](const auto& file) {
            return file.first.find("/deep/") != std::string::npos;
        });
        // Naming the folder as unlisted is what protects b.stl. With the entry merely missing from
        // the files, it would count as deleted.
        snapshot.unlisted_folders.push_back((fs::path(folder) / "deep").string());
        return snapshot;
    });
    listing_fails = true;
    poller.poll();
    EXPECT_TRUE(has_row(library() / "deep" / "b.stl"));
    // Both files are still tracked. Had b.stl been dropped, the next full walk would find it as
    // new and send a report.
    EXPECT_EQ(poller.known().size(), 2u);

    listing_fails = false;
    poller.poll();
    EXPECT_TRUE(capture.events_named("file_changed").empty()) << "b.stl was forgotten";
}

// ---- drives: the record of a completed scan decides ----

TEST_F(LibraryPollerTest, AnEmptyFolderOnAnotherDriveInPlaceOfTheLibraryDeletesNothing) {
    SKIP_UNLESS_MOUNTS_ARE_PERMITTED();
    write_model(library() / "a.stl", 1, 1000);
    write_model(library() / "sub" / "b.stl", 1, 1000);
    add_row(library() / "a.stl");
    add_row(library() / "sub" / "b.stl");
    // The record is made while the library is on its own drive. Later polls compare the drive they
    // find with it.
    record_library_devices();
    LibraryPoller& poller = start();
    capture.clear();
    {
        // The mount hides the files behind an empty folder on another device, which a walk can
        // list without an error. When the block ends the mount goes and the files show again.
        test_support::TmpfsMount unmounted_drive(library());
        poller.poll();
        poller.poll();
    }
    EXPECT_TRUE(has_row(library() / "a.stl"));
    EXPECT_TRUE(has_row(library() / "sub" / "b.stl"));
    EXPECT_EQ(capture.lines(), Strings{"  \u26a0 Cleanup \u00fcbersprungen: anderes Laufwerk in " +
                                       library().string()})
        << "the reason is told once, not at every poll";

    poller.poll();  // the drive is back with its files unchanged
    EXPECT_TRUE(capture.events().empty());
    // Both files stayed known with their stamps during the two polls, so their return is no
    // change.
    EXPECT_EQ(poller.known().size(), 2u);
}

TEST_F(LibraryPollerTest, AnUnmountedDriveInsideTheLibraryKeepsItsFiles) {
    SKIP_UNLESS_MOUNTS_ARE_PERMITTED();
    // Mounted before the files are written and the devices recorded, so x.stl is recorded on
    // another drive than a.stl.
    test_support::TmpfsMount nas(library() / "nas");
    write_model(library() / "nas" / "x.stl", 1, 1000);
    write_model(library() / "a.stl", 1, 1000);
    add_row(library() / "nas" / "x.stl");
    add_row(library() / "a.stl");
    record_library_devices();
    LibraryPoller& poller = start();

    // What remains is the empty folder "nas" on the library's own drive. Nothing about it looks
    // broken; just the recorded device tells that x.stl belongs elsewhere.
    nas.unmount();
    fs::remove(library() / "a.stl");
    poller.poll();
    EXPECT_TRUE(has_row(library() / "nas" / "x.stl"));
    EXPECT_FALSE(has_row(library() / "a.stl")) << "a file on the library's own drive goes";
}

// The same empty folder is judged twice, before and after the record of a completed scan exists.
// Without it the row and the known file are kept, and with it both go.
TEST_F(LibraryPollerTest, AFolderTheUserEmptiedOnItsDriveLosesItsRows) {
    write_model(library() / "a.stl", 1, 1000);
    add_row(library() / "a.stl");
    LibraryPoller& poller = start();
    fs::remove(library() / "a.stl");
    poller.poll();
    EXPECT_TRUE(has_row(library() / "a.stl"))
        << "an empty folder never scanned to the end may be a mount point";
    // Staying known means that the file is judged again at the next poll. That is why recording
    // the devices is enough for the deletion to follow, without another change on the disk.
    EXPECT_EQ(poller.known().size(), 1u);

    record_library_devices();
    poller.poll();
    EXPECT_FALSE(has_row(library() / "a.stl"));
    EXPECT_EQ(poller.known().size(), 0u);
}

TEST_F(LibraryPollerTest, ARenamedFileIsReportedAndItsRowLeftToTheRescan) {
    write_model(library() / "old name.stl", 10, 1000);
    const std::int64_t id = add_row(library() / "old name.stl");
    add_user_data(id);
    LibraryPoller& poller = start();
    // A rename keeps size and time, and by these the old path is matched with the new one. The
    // known files then hold the new name alone.
    fs::rename(library() / "old name.stl", library() / "new name.stl");
    poller.poll();
    EXPECT_EQ(reports(), std::vector<Strings>{{library().string()}});
    EXPECT_TRUE(has_row(library() / "old name.stl")) << "the user's data would be lost";
    EXPECT_EQ(poller.known().size(), 1u);
}

// A change counts as taken in only once the index describes the file: a
// scan request that was lost, or a scan that had passed over the file, is
// asked for again at the next poll.
TEST_F(LibraryPollerTest, AReportedChangeIsReportedAgainUntilTheIndexDescribesIt) {
    const fs::path part = library() / "part.stl";
    const struct {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"a file added", [&] { write_model(library() / "new.stl", 10, 2000); }},
        {"overwritten, same size", [&] { write_model(part, 10, 3000); }},
        {"overwritten, other size", [&] { write_model(part, 30, 1000); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        empty_library();
        write_model(part, 10, 1000);
        add_row(part);
        LibraryPoller& poller = start();
        c.change();
        // Leaves the start's events out, so the two reports counted below come from the two polls.
        capture.clear();
        poller.poll();
        poller.poll();
        EXPECT_EQ(reports().size(), 2u) << "not indexed yet: reported again";

        // Brings the index up to date as a scan would: existing rows are refreshed and missing
        // ones added. new.stl exists in the first case alone, so it is skipped in the others. The
        // cast gives both branches of the conditional the same type, void.
        for (const fs::path& file : {part, library() / "new.stl"}) {
            if (!fs::exists(file)) continue;
            has_row(file) ? describe_file(file) : (void)add_row(file);
        }
        capture.clear();
        poller.poll();
        poller.poll();
        EXPECT_TRUE(reports().empty()) << "taken in once the index describes it";
    }
}

TEST_F(LibraryPollerTest, AFileThatIsNeverIndexedIsReportedOnlyAFewTimes) {
    LibraryPoller& poller = start();
    write_model(library() / "fails.stl", 10, 2000);
    write_model(library() / ".passed over.stl", 10, 2000);
    // Five polls more than the repeats allowed, so a missing limit would show as extra reports.
    // The first report is followed by kReportsUntilIndexed repeats, and then the file is left
    // alone.
    for (int poll = 0; poll < kReportsUntilIndexed + 5; ++poll) poller.poll();
    EXPECT_EQ(reports().size(), static_cast<std::size_t>(1 + kReportsUntilIndexed));

    // A second file with a leading dot is reported when it appears but not repeated, as waiting
    // for its row would be in vain. The report also does not revive fails.stl, whose repeats are
    // used up.
    write_model(library() / ".passed over 2.stl", 10, 2000);
    capture.clear();
    poller.poll();
    poller.poll();
    EXPECT_EQ(reports().size(), 1u) << "a file the scan passes over is reported once";
}

TEST_F(LibraryPollerTest, WhileTheWatcherIsSwitchedOffNothingIsPolled) {
    write_model(library() / "a.stl", 1, 1000);
    add_row(library() / "a.stl");
    // The library will be empty when polling resumes, so the record is needed for the row to be
    // deleted then.
    record_library_devices();
    configure({library().string()}, {{"watcher_enabled", false}});
    LibraryPoller& poller = start();
    EXPECT_EQ(capture.events(), (std::vector<Json>{{{"evt", "status"}, {"state", "stopped"}}}));
    fs::remove(library() / "a.stl");
    poller.poll();
    EXPECT_TRUE(has_row(library() / "a.stl"));

    configure({library().string()}, {{"watcher_enabled", true}});
    // This one poll both announces the new state and makes up for what happened while switched
    // off: the deletion of a.stl is found now.
    poller.poll();
    EXPECT_EQ(capture.events().back(), (Json{{"evt", "status"}, {"state", "watching"}}));
    EXPECT_FALSE(has_row(library() / "a.stl"));
}

TEST(PollWake, AWakeEndsTheWaitingOrTheNextWaitOnce) {
    using Clock = std::chrono::steady_clock;
    // Ended by the wake, not by the time: a full wait would take a minute.
    const auto waited = [](PollWake& wake, std::chrono::duration<double> time) {
        // Measures real time, so the limits below leave wide room: a wait of one minute has to end
        // within 30 seconds, which a slow machine still manages.
        const auto start = Clock::now();
        wake.wait(time);
        return Clock::now() - start;
    };
    PollWake early;
    // No one is waiting yet. The wake has to be remembered for the next wait, or a request made
    // between two waits would be lost for a whole interval.
    early.wake();
    EXPECT_LT(waited(early, std::chrono::minutes(1)), std::chrono::seconds(30));
    // The wake is used up: the next wait runs its time.
    EXPECT_GE(waited(early, std::chrono::milliseconds(50)), std::chrono::milliseconds(50));

    PollWake wake;
    std::chrono::steady_clock::duration took{};
    // `took` is written by the thread and read after join(), which makes the plain variable
    // sufficient.
    std::thread waiter([&] { took = waited(wake, std::chrono::minutes(1)); });
    // The pause makes it likely that the thread is already waiting. If it is not, the wake is
    // remembered as above and the test still passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wake.wake();
    waiter.join();
    EXPECT_LT(took, std::chrono::seconds(30));
}

// Zero is accepted and stays 0, while -1 falls back to 60. The type counts as well: the text "30"
// is not converted, and true is not taken for 1.
TEST(ConfiguredInterval, ANumberNotBelowZeroElseSixty) {
    const struct {
        Json cfg;
        double interval;
    } cases[] = {
        {Json::object(), 60},
        {{{"watcher_interval", 5}}, 5},
        {{{"watcher_interval", 0.5}}, 0.5},
        {{{"watcher_interval", 0}}, 0},
        {{{"watcher_interval", -1}}, 60},
        {{{"watcher_interval", "30"}}, 60},
        {{{"watcher_interval", true}}, 60},
    };
    for (const auto& c : cases) EXPECT_EQ(configured_interval(c.cfg), c.interval) << c.cfg.dump();
}

}  // namespace
}  // namespace scanner::watcher::process
