/*
 * Cuts trash, restore, consolidation and duplicate moves short at named points, runs the start-up
 * reconcile and checks what is left on disk, in the database, in the manifest and in the journal.
 * A hook throws SimulatedKill out of the operation, which leaves behind whatever it had written by
 * then. restart() then removes the hook and reconciles, and the checks follow. Tests that kill in
 * a loop must reset passes_ and killed_ before each kill_at(). Tests that build the leftover state
 * by hand set killed_ themselves, since restart() insists on it.
 */
#include "routes/trash/reconcile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "platform/file_ops.h"
#include "routes/duplicates/dup_trash.h"
#include "routes/trash/batch.h"
#include "routes/trash/consolidation.h"
#include "routes/trash/fault_points.h"
#include "routes/trash/journal.h"
#include "routes/trash/listing.h"
#include "routes/trash/restore.h"
#include "routes/trash/startup.h"
#include "routes/trash/store.h"
#include "routes/trash/trash_file.h"
#include "routes/trash/trash_fixture.h"

namespace {

using namespace trash_test;
using routes::trash::SimulatedKill;

// A library file with user data of its own: favourite, rating, notes and a tag.
struct UserFile {
    fs::path path;
    std::int64_t id = 0;
    int rating = 0;
    std::string notes;
    std::string tag;
};

// Each move that a kill cuts short, then the start-up reconcile: every file
// must be at its place with its row and user data, or in the trash with a
// listed record that restores it with its user data.
class TrashReconcile : public TrashRoutes {
  protected:
    TrashReconcile() { use_built_renderers(); }
    // The hook holds a pointer to this fixture but is stored outside it, so it must be cleared
    // before the fixture goes, or a later operation would call into a destroyed object.
    ~TrashReconcile() override { routes::trash::set_fault_hook({}); }

    UserFile add_user_file(const std::string& relative, int n) {
        // Ratings stay within 1 to 5: number 7 gives 1 + 7 % 5 = 3. Notes and tag carry the
        // number, so data that ends up at the wrong file is noticed.
        UserFile file{library("one") / relative, 0, 1 + n % 5, "Notiz " + std::to_string(n),
                      "tag" + std::to_string(n)};
        // The content differs from number to number, so the files of one test have different
        // hashes.
        file.id = add_file(library("one"), relative, "solid m" + std::to_string(n) + "\n");
        add_tag(file.tag, file.id);
        // The row must exist before its user data can be set, hence the update after add_file().
        execute("UPDATE stl_files SET favorite = 1, rating = ?, notes = ? WHERE id = ?",
                {file.rating, file.notes, file.id});
        return file;
    }
    std::vector<UserFile> add_user_files(int n) {
        std::vector<UserFile> files;
        for (int i = 0; i < n; ++i)
            files.push_back(add_user_file("sub/f" + std::to_string(i) + ".stl", i));
        return files;
    }

    // The nth time (from 1) the operation passes `point`, it is killed.
    void kill_at(std::string_view point, int nth) {
        // The hook outlives this call, so it takes its own copy of the name instead of the view.
        routes::trash::set_fault_hook(
            [this, wanted = std::string(point), nth](std::string_view at) {
                // The counter moves only at the wanted point, as the first condition ends the test
                // for others. With nth = 3 the first two passes return and the third throws; a
                // fourth would return again, so the operation is killed once.
                if (at != wanted || ++passes_ != nth) return;
                killed_ = true;
                throw SimulatedKill{};
            });
    }
    // The operation was killed; the next start reconciles the folders.
    void restart() {
        // Guards against a test that passes because nothing was interrupted. ASSERT leaves this
        // function alone; the caller goes on with its checks.
        ASSERT_TRUE(killed_) << "the operation never reached its kill point";
        // Removed first, so that the reconcile itself cannot run into the kill point.
        routes::trash::set_fault_hook({});
        testing::internal::CaptureStderr();
        routes::trash::reconcile_trash_folders();
        // Kept for tests that look for a message of the reconcile or print it with a failure.
        stderr_ = testing::internal::GetCapturedStderr();
    }

    // The records a client gets to see. The manifest can hold more, since a record may be kept
    // without being listed; tests that care about those read load_all() as well.
    Json listed() { return util::json_loads(client().get("/api/trash").body)["files"]; }
    // Gives back all matches rather than the first, so that callers can tell a missing record from
    // one listed twice.
    std::vector<Json> records_for(const Json& files, const fs::path& original) {
        std::vector<Json> found;
        for (const Json& record : files)
            if (record["original_path"] == original.string()) found.push_back(record);
        return found;
    }
    std::int64_t rows_at(const fs::path& path) {
        return count("SELECT COUNT(*) FROM stl_files WHERE filepath = ?", {path.string()});
    }

    void expect_user_data(const UserFile& file) {
        // Looks the row up by its path, and the tag through the id found there, so the check does
        // not depend on a restored row getting its old id back.
        const auto rows = core::database::db_session([&](core::database::Connection& conn) {
            return conn.execute(
                "SELECT id, favorite, rating, notes FROM stl_files WHERE filepath = ?",
                {file.path.string()});
        });
        // Ends the function here when the row is missing or doubled, before rows[0] is used.
        ASSERT_EQ(rows.size(), 1u) << file.path;
        EXPECT_EQ(rows[0]["favorite"].as_int(), 1) << file.path;
        EXPECT_EQ(rows[0]["rating"].as_int(), file.rating) << file.path;
        EXPECT_EQ(rows[0]["notes"].as_text(), file.notes) << file.path;
        EXPECT_EQ(count("SELECT COUNT(*) FROM file_tags ft JOIN tags t ON t.id = ft.tag_id "
                        "WHERE ft.file_id = ? AND t.name = ?",
                        {rows[0]["id"], file.tag}),
                  1)
            << file.path;
    }

    // Every file whole; returns how many were in the trash (and came back).
    int expect_each_file_whole(const std::vector<UserFile>& files) {
        // Taken once before the loop, so each file is judged by what the start left and not by the
        // restores made below.
        const Json trash_list = listed();
        int trashed = 0;
        for (const UserFile& file : files) {
            const auto records = records_for(trash_list, file.path);
            // A file at its place must have no record as well; otherwise it would be both there
            // and in the trash.
            if (fs::exists(file.path)) {
                EXPECT_TRUE(records.empty()) << file.path;
                expect_user_data(file);
                continue;
            }
            ++trashed;
            EXPECT_EQ(rows_at(file.path), 0) << file.path;
            // Asked by id too, so a row that merely moved to another path is also found.
            EXPECT_EQ(count("SELECT COUNT(*) FROM stl_files WHERE id = ?", {file.id}), 0);
            // A function that returns a value cannot use ASSERT, so the failure is added by hand
            // and the file skipped before records[0] is read.
            if (records.size() != 1u) {
                ADD_FAILURE() << file.path << " is neither in its place nor listed once";
                continue;
            }
            const std::string uid = records[0]["uid"].get<std::string>();
            // Restoring through the route proves that the record is usable and not just present.
            const auto r = client().post("/api/trash/" + uid + "/restore", "");
            EXPECT_EQ(r.status, 200) << r.body;
            expect_user_data(file);
        }
        // Everything expected has been restored by now, so a record left here belongs to none of
        // the given files or was not removed by its restore.
        EXPECT_EQ(listed().size(), 0u);
        // SQLite answers "ok" when it finds no damage in the database.
        EXPECT_EQ(query_value("PRAGMA integrity_check").as_text(), "ok");
        return trashed;
    }

    int passes_ = 0;
    bool killed_ = false;
    std::string stderr_;
};

std::vector<std::int64_t> ids_of(const std::vector<UserFile>& files) {
    std::vector<std::int64_t> ids;
    for (const UserFile& file : files) ids.push_back(file.id);
    return ids;
}

TEST_F(TrashReconcile, ABatchKilledAnywhereLeavesEveryFileWhole) {
    struct Case {
        const char* point;
        int nth;
        int trashed;  // how many files were in the trash after the start
    };
    // At "trash.moved" the nth pass means n files have moved, so a kill at the third leaves three
    // in the trash and the fourth untouched. At "trash.saved" all four have moved.
    for (const Case& c : {Case{"trash.moved", 1, 1}, Case{"trash.moved", 3, 3},
                          Case{"trash.moved", 4, 4}, Case{"trash.saved", 1, 4}}) {
        SCOPED_TRACE(std::string(c.point) + " " + std::to_string(c.nth));
        const auto files = add_user_files(4);
        // Without this reset the second case would count on from 1 and be killed at its second
        // move instead of its third.
        passes_ = 0;
        // A flag left over from the case before would let restart() accept a case in which no kill
        // took place.
        killed_ = false;
        kill_at(c.point, c.nth);
        EXPECT_THROW(routes::trash::api_trash_batch(ids_of(files)), SimulatedKill);
        restart();
        EXPECT_EQ(expect_each_file_whole(files), c.trashed);
        // The next case uses the same paths and tag names, so the rows of this one have to go.
        execute("DELETE FROM stl_files");
        execute("DELETE FROM tags");
    }
}

TEST_F(TrashReconcile, ASingleTrashKilledAfterItsMoveKeepsTheRecord) {
    const auto files = add_user_files(1);
    kill_at("trash.moved", 1);
    EXPECT_THROW(routes::trash::api_trash_file(files[0].id), SimulatedKill);
    restart();
    // The 1 says that the move was completed and not undone: the file was in the trash and came
    // back from its record.
    EXPECT_EQ(expect_each_file_whole(files), 1);
}

TEST_F(TrashReconcile, ARestoreKilledBeforeItsRowIsWrittenIsFinishedAtStart) {
    for (const char* point : {"restore.moved", "restore.indexed"}) {
        SCOPED_TRACE(point);
        const auto files = add_user_files(1);
        routes::trash::api_trash_batch(ids_of(files));
        const std::string uid = listed()[0]["uid"].get<std::string>();
        // The second point would otherwise be counted as pass 2, which never equals the wanted 1,
        // and no kill would happen.
        passes_ = 0;
        killed_ = false;
        kill_at(point, 1);
        testing::internal::CaptureStderr();
        EXPECT_THROW(routes::trash::api_restore_trash(uid), SimulatedKill);
        testing::internal::GetCapturedStderr();
        restart();
        EXPECT_TRUE(fs::exists(files[0].path));
        expect_user_data(files[0]);
        // The restore is carried forward to its end: the file is no longer listed, and its record
        // has left the manifest.
        EXPECT_EQ(listed().size(), 0u);
        EXPECT_EQ(test_support::read_file(manifest_path()), "[]");
        execute("DELETE FROM stl_files");
        execute("DELETE FROM tags");
    }
}

// A restore of a file whose library folder was removed, cut short by a kill
// and by what happened around it; then the start. Every restore ends there:
// finished with the row and the user data where the file at its place is
// provably the trashed one (content hash, or size and time where the record
// has no hash), else taken back into the trash and listed with its user
// data. Outside the libraries nothing is moved or indexed: the trashed file
// stays there as after a restore without a kill, which writes no row there.
// Where no file can be taken back (it went elsewhere, it changed outside the
// libraries, or the entry does not agree with the manifest), the entry is
// closed and the record stays unlisted: nothing is moved or written, now or
// at a later start.
TEST_F(TrashReconcile, ARestoreCutShortIsFinishedOrListedAgainNeverLost) {
    // What happens between the kill and the next start, to the file, the manifest or the journal
    // entry.
    enum class Meddle {
        none,
        empty_trash,
        trash_another,
        back_in_trash,
        touched,
        edited,
        touched_without_hash,
        replaced_alike,
        no_library_folder,
        edited_without_library_folder,
        moved_away,
        entry_elsewhere,
        record_edited
    };
    // How the start may leave the file. Restored: at its place with row and user data, the record
    // gone. Listed: back in the trash with a record that can be used. Back without row: at its
    // place, with neither row nor record. Hidden: wherever it lay before the start, with a record
    // that is kept but not shown.
    enum class Outcome { restored, listed, back_without_row, hidden };
    struct Case {
        const char* name;
        const char* point;
        Meddle meddle;
        Outcome outcome;
    };
    const Case cases[] = {
        {"killed after the move", "restore.moved", Meddle::none, Outcome::restored},
        {"killed after the re-index", "restore.indexed", Meddle::none, Outcome::restored},
        {"the trash emptied before the kill", "restore.moved", Meddle::empty_trash,
         Outcome::restored},
        {"another file trashed before the kill", "restore.indexed", Meddle::trash_another,
         Outcome::restored},
        {"killed before the move", "restore.moved", Meddle::back_in_trash, Outcome::listed},
        {"the file touched since", "restore.moved", Meddle::touched, Outcome::restored},
        {"the file touched after the re-index", "restore.indexed", Meddle::touched,
         Outcome::restored},
        {"the file edited since", "restore.moved", Meddle::edited, Outcome::listed},
        {"the file edited after the re-index", "restore.indexed", Meddle::edited, Outcome::listed},
        {"touched, a record without a hash", "restore.moved", Meddle::touched_without_hash,
         Outcome::listed},
        {"another content of the size and time", "restore.moved", Meddle::replaced_alike,
         Outcome::listed},
        {"no library folder, outside the libraries", "restore.moved", Meddle::no_library_folder,
         Outcome::back_without_row},
        {"edited, no library folder, outside the libraries", "restore.moved",
         Meddle::edited_without_library_folder, Outcome::hidden},
        {"the file moved away since", "restore.moved", Meddle::moved_away, Outcome::hidden},
        {"an entry sending the file elsewhere", "restore.moved", Meddle::entry_elsewhere,
         Outcome::hidden},
        {"an entry whose copy of the record differs", "restore.moved", Meddle::record_edited,
         Outcome::restored},
    };
    const fs::path journal_path = trash() / "_journal.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first file is the one restored; the second serves as the other file to be trashed
        // and must come through unharmed.
        const auto files = add_user_files(2);
        const UserFile& file = files[0];
        routes::trash::api_trash_batch({file.id});
        // Done after the trashing, so the record could still take the library folder with it. The
        // cases that blank that field below are the ones where the file counts as outside the
        // libraries.
        execute("DELETE FROM library_folders");  // the folder left the library
        // Saved before the restore changes the manifest; its uid and trash path are needed for the
        // checks after the start.
        const Json record = manifest()[0];
        passes_ = 0;
        killed_ = false;
        kill_at(c.point, 1);
        testing::internal::CaptureStderr();
        EXPECT_THROW(routes::trash::api_restore_trash(record["uid"].get<std::string>()),
                     SimulatedKill);
        testing::internal::GetCapturedStderr();
        // Keeps the hook out of the trash operations that some of the cases run next.
        routes::trash::set_fault_hook({});

        fs::path file_now = file.path;  // where the meddling leaves the file
        // Both kill points lie behind the move, so the file can already be read at its original
        // place.
        std::string content_now = test_support::read_file(file.path);
        Json journal = util::json_loads(test_support::read_file(journal_path));
        Json manifest_now = manifest();
        const auto touch = [&] {
            // Shifts the time alone. Where the record has a hash, the unchanged content still
            // proves the file to be the trashed one.
            fs::last_write_time(file.path,
                                fs::last_write_time(file.path) + std::chrono::seconds(7));
        };
        const auto edit = [&] {
            // Changes size and hash alike, and keeps the new content so that the checks can show
            // the edit was not lost.
            content_now += "edited\n";
            test_support::write_file(file.path, content_now);
        };
        switch (c.meddle) {
            case Meddle::none:
                break;
            case Meddle::empty_trash:
                routes::trash::api_empty_trash();
                // Read again because the operation rewrote the manifest; the older copy would undo
                // that when it is written back below.
                manifest_now = manifest();
                break;
            case Meddle::trash_another:
                routes::trash::api_trash_batch({files[1].id});
                manifest_now = manifest();
                break;
            case Meddle::back_in_trash:
                // The same state as a kill before the move: the entry is in the journal and the
                // file still in the trash.
                fs::rename(file.path, record["trash_path"].get<std::string>());
                file_now = record["trash_path"].get<std::string>();
                break;
            case Meddle::touched:
                touch();
                break;
            case Meddle::edited:
                edit();
                break;
            case Meddle::touched_without_hash:
                // With no hash to go by, size and time must decide, and the time is seven seconds
                // off, so the file goes back to the trash.
                manifest_now[0].erase("file_hash");
                touch();
                break;
            case Meddle::replaced_alike: {  // only the hash tells them apart
                const auto written = fs::last_write_time(file.path);
                // Puts an X in place of the final newline, so the length stays the same: "solid
                // m0" and one more byte make nine before and after. Writing changes the time,
                // which is therefore set back afterwards.
                content_now.back() = 'X';
                test_support::write_file(file.path, content_now);
                fs::last_write_time(file.path, written);
                break;
            }
            case Meddle::no_library_folder:
                manifest_now[0]["library_folder"] = "";
                break;
            case Meddle::edited_without_library_folder:
                manifest_now[0]["library_folder"] = "";
                edit();
                break;
            case Meddle::moved_away:
                // Now the file is neither at its place nor in the trash, so there is nothing to
                // finish and nothing to take back.
                file_now = library("one") / "away.stl";
                fs::rename(file.path, file_now);
                break;
            case Meddle::entry_elsewhere:
                file_now = library("one") / "elsewhere" / "f0.stl";
                fs::create_directories(file_now.parent_path());
                fs::rename(file.path, file_now);
                // The entry and the disk agree here. What gives the entry away is the record in
                // the manifest, whose original path lies in another folder.
                journal[0]["destination"] = file_now.string();
                break;
            case Meddle::record_edited:
                // The expected notes are still those of the file, which shows that user data is
                // taken from the manifest and not from the entry's copy.
                journal[0]["record"]["metadata_snapshot"]["notes"] = "edited";
                break;
        }
        // Both files are written back in every case, changed or not, so each case above has to
        // leave its changes in these two values or on disk.
        test_support::write_file(journal_path, journal.dump());
        test_support::write_file(manifest_path(), manifest_now.dump());
        restart();

        EXPECT_FALSE(fs::exists(journal_path)) << "every restore ends at the start";
        // Reads the manifest past the listing, so that a record which is kept but not shown can be
        // counted.
        const Json all = routes::trash::trash_manifest().load_all();
        const auto kept = std::count_if(all.begin(), all.end(),
                                        [&](const Json& r) { return r["uid"] == record["uid"]; });
        const auto listed_records = records_for(listed(), file.path);
        switch (c.outcome) {
            // Comparing with content_now rather than the first content also catches a restore that
            // would write over what is there.
            case Outcome::restored:
                expect_user_data(file);
                EXPECT_EQ(kept, 0);
                EXPECT_EQ(test_support::read_file(file.path), content_now);
                break;
            case Outcome::listed:
                EXPECT_FALSE(fs::exists(file.path));
                EXPECT_EQ(rows_at(file.path), 0);
                ASSERT_EQ(listed_records.size(), 1u) << stderr_;
                // The user data must have survived in the record, since the row that held it is
                // gone.
                EXPECT_EQ(listed_records[0]["metadata_snapshot"]["notes"], file.notes);
                EXPECT_EQ(test_support::read_file(record["trash_path"].get<std::string>()),
                          content_now);
                // Restores the file once more, now without a kill, to show that the listed record
                // works.
                expect_each_file_whole({file});
                break;
            case Outcome::back_without_row:  // as a restore without a kill ends there
                EXPECT_EQ(test_support::read_file(file.path), content_now);
                EXPECT_EQ(rows_at(file.path), 0);
                EXPECT_EQ(kept, 0);
                EXPECT_TRUE(listed_records.empty());
                break;
            case Outcome::hidden:
                EXPECT_TRUE(fs::exists(file_now));
                EXPECT_EQ(test_support::read_file(file_now), content_now);
                // No row may exist for this file under any path, be it its old place or the one it
                // was moved to; the second file is left out because its row may be there.
                EXPECT_EQ(count("SELECT COUNT(*) FROM stl_files WHERE filepath <> ?",
                                {files[1].path.string()}),
                          0);
                EXPECT_EQ(kept, 1);
                EXPECT_TRUE(listed_records.empty());
                break;
        }
        if (c.meddle == Meddle::moved_away) {  // back at its place: no entry, nothing applied
            // The file now matches the record again, and the second start must still leave it
            // alone, because the first one closed the entry.
            fs::rename(file_now, file.path);
            killed_ = true;
            restart();
            EXPECT_EQ(rows_at(file.path), 0);
            EXPECT_TRUE(records_for(listed(), file.path).empty());
        }
        execute("DELETE FROM stl_files");
        execute("DELETE FROM tags");
        // All cases use the same paths, so nothing of the trash, its journal or the library may
        // remain for the next.
        fs::remove_all(trash());
        fs::remove_all(library("one"));
    }
}

// A restore that ended but whose journal entry could not be removed: the next
// start leaves the row and the user data changed since as they are.
TEST_F(TrashReconcile, AFinishedRestoreWhoseEntryStayedIsNotAppliedAgain) {
    auto files = add_user_files(1);
    routes::trash::api_trash_batch(ids_of(files));
    const Json record = manifest()[0];
    testing::internal::CaptureStderr();
    routes::trash::api_restore_trash(record["uid"].get<std::string>());
    testing::internal::GetCapturedStderr();
    // Puts back the entry of a restore that ran to its end, with the identity of the file now at
    // its place, so the entry fits the disk as well as that of a restore cut short.
    routes::trash::folder_journal(trash(), "routes.trash")
        .add(routes::trash::restore_entry(record, files[0].path,
                                          *routes::trash::file_identity(files[0].path)));
    // The expected values change together with the row: the rating goes from 1 to 5, so a second
    // use of the old record would show.
    files[0].rating = 5;
    files[0].notes = "seither geändert";
    execute("UPDATE stl_files SET rating = ?, notes = ? WHERE filepath = ?",
            {files[0].rating, files[0].notes, files[0].path.string()});
    // No kill took place here; the flag just satisfies the check in restart().
    killed_ = true;
    restart();
    expect_user_data(files[0]);
    EXPECT_EQ(rows_at(files[0].path), 1);
    EXPECT_FALSE(fs::exists(trash() / "_journal.json"));
}

// A record whose trash file is gone stays in the manifest for good; a file of
// the same content that later lies at its former place, with a row and user
// data of its own, is not its restore: the newer data stays at every start.
TEST_F(TrashReconcile, AnOldRecordNeverWritesOverTheDataOfAFileAtItsPlace) {
    enum class Back { downloaded_again, moved_back_by_hand };
    for (const Back back : {Back::downloaded_again, Back::moved_back_by_hand}) {
        SCOPED_TRACE(back == Back::downloaded_again ? "downloaded again" : "moved back by hand");
        auto files = add_user_files(2);
        const UserFile& old_file = files[0];
        const std::string content = test_support::read_file(old_file.path);
        execute("UPDATE stl_files SET notes = 'old note', rating = 1, favorite = 1 WHERE id = ?",
                {old_file.id});
        routes::trash::api_trash_batch({old_file.id});
        const Json record = manifest()[0];
        const fs::path trash_file = record["trash_path"].get<std::string>();
        // Leaves a record that points to nothing. In the other case the trash file stays until it
        // is moved back below.
        if (back == Back::downloaded_again) fs::remove(trash_file);  // emptied by hand

        // Sends a second file through a whole trash and restore, so the manifest is saved again
        // while the old record is in it.
        routes::trash::api_trash_batch({files[1].id});
        const Json another = records_for(listed(), files[1].path).at(0);
        testing::internal::CaptureStderr();
        routes::trash::api_restore_trash(another["uid"].get<std::string>());
        testing::internal::GetCapturedStderr();

        if (back == Back::downloaded_again)
            test_support::write_file(old_file.path, content);
        else
            fs::rename(trash_file, old_file.path);
        // The rescan's row, given new data by the user.
        const std::int64_t new_id = add_file(library("one"), "sub/f0.stl", content);
        // Each field differs from the old record: the note, rating 5 against 1 and favourite 0
        // against 1. Whichever of them were written over, a check below would fail.
        execute("UPDATE stl_files SET notes = 'new note', rating = 5, favorite = 0 WHERE id = ?",
                {new_id});
        // The second start covers an effect that shows up only after the first has done its work.
        for (int start = 0; start < 2; ++start) {
            killed_ = true;
            restart();
            const auto rows = core::database::db_session([&](core::database::Connection& conn) {
                return conn.execute(
                    "SELECT id, favorite, rating, notes FROM stl_files WHERE filepath = ?",
                    {old_file.path.string()});
            });
            ASSERT_EQ(rows.size(), 1u);
            // The same id means that the row was left alone and not replaced by a fresh one with
            // equal values.
            EXPECT_EQ(rows[0]["id"].as_int(), new_id);
            EXPECT_EQ(rows[0]["notes"].as_text(), "new note");
            EXPECT_EQ(rows[0]["rating"].as_int(), 5);
            EXPECT_EQ(rows[0]["favorite"].as_int(), 0);
            // The old file had a tag and the new row has none, so a tag here could come only from
            // the old record.
            EXPECT_EQ(count("SELECT COUNT(*) FROM file_tags WHERE file_id = ?", {new_id}), 0);
            EXPECT_EQ(test_support::read_file(old_file.path), content);
            const Json all = routes::trash::trash_manifest().load_all();
            ASSERT_EQ(all.size(), 1u) << "the old record stays, unlisted";
            EXPECT_EQ(all[0]["uid"], record["uid"]);
            EXPECT_TRUE(records_for(listed(), old_file.path).empty());
        }
        expect_user_data(files[1]);
        execute("DELETE FROM stl_files");
        execute("DELETE FROM tags");
        fs::remove_all(trash());
        fs::remove_all(library("one"));
    }
}

// Without a row it goes back to the one library folder where its place is free.
TEST_F(TrashReconcile, AFileInTheTrashWithoutARecordGetsOneFromItsRow) {
    const auto files = add_user_files(3);
    // As a kill between the move and the manifest left it before the journal.
    fs::create_directories(trash() / "sub");
    // Moves the files by hand, past the routes, so neither a manifest record nor a journal entry
    // tells of them.
    for (const UserFile& file : files)
        fs::rename(file.path, trash() / "sub" / file.path.filename());
    // With its row gone, nothing is left that could supply the user data for a record of the third
    // file.
    execute("DELETE FROM stl_files WHERE id = ?", {files[2].id});  // a scan was quicker
    killed_ = true;
    restart();
    const Json trash_list = listed();
    // The two files with rows are listed; the third must be back at its place, as checked below.
    EXPECT_EQ(trash_list.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const auto records = records_for(trash_list, files[i].path);
        ASSERT_EQ(records.size(), 1u) << files[i].path;
        // The new record names the file where it lies; the reconcile does not move it within the
        // trash.
        EXPECT_EQ(records[0]["trash_path"], (trash() / "sub" / files[i].path.filename()).string());
        EXPECT_EQ(records[0]["metadata_snapshot"]["notes"], files[i].notes);
        EXPECT_EQ(rows_at(files[i].path), 0);
    }
    EXPECT_TRUE(fs::exists(files[2].path));
    EXPECT_FALSE(fs::exists(trash() / "sub" / files[2].path.filename()));
    expect_each_file_whole({files[0], files[1]});
}

TEST_F(TrashReconcile, AConsolidationKilledAfterItsMoveKeepsTheRecord) {
    const UserFile gcode = add_user_file("sub/part.gcode", 7);
    kill_at("consolidation.moved", 1);
    // The 99 stands for the file it was merged into. No such row is created here, and the record
    // must carry the number all the same.
    EXPECT_THROW(
        routes::trash::_trash_consolidated_file(gcode.path, gcode.id, 99, library("one").string()),
        SimulatedKill);
    restart();
    const auto records = records_for(listed(), gcode.path);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["consolidated_into_file_id"], 99);
    EXPECT_EQ(records[0]["metadata_snapshot"]["rating"], gcode.rating);
    EXPECT_EQ(rows_at(gcode.path), 0);
}

TEST_F(TrashReconcile, ADuplicateMoveKilledAfterItsMoveKeepsTheRecord) {
    const auto files = add_user_files(1);
    kill_at("duplicates.moved", 1);
    EXPECT_THROW(routes::duplicates::api_move_duplicate(files[0].id), SimulatedKill);
    restart();
    // Duplicates have a folder and a manifest of their own, so the record is looked for there and
    // not in the trash listing.
    const Json records =
        util::json_loads(test_support::read_file(_dir.app() / "_duplicates" / "_manifest.json"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["original_path"], files[0].path.string());
    // Records in this manifest carry no size, and one that went through a kill must look no
    // different.
    EXPECT_FALSE(records[0].contains("filesize"));
    EXPECT_EQ(rows_at(files[0].path), 0);
}

// A move across file systems cut short leaves the copy beside the source:
// the whole copy goes, a file that differs stays; leftover temporaries go.
TEST_F(TrashReconcile, AMoveCutShortBetweenCopyAndUnlinkIsTakenBack) {
    const auto files = add_user_files(2);
    // Writes the entry for two moves by hand, since a real move within one file system has no
    // moment at which both copies exist.
    const core::IntentJournal journal = routes::trash::folder_journal(trash(), "routes.trash");
    Json records = Json::array();
    for (const UserFile& file : files) {
        Json record = Json::object();
        record["uid"] = "u" + std::to_string(file.id);
        record["original_path"] = file.path.string();
        record["trash_path"] = (trash() / "sub" / file.path.filename()).string();
        records.push_back(record);
    }
    journal.add(routes::trash::trash_entry(records));
    fs::create_directories(trash() / "sub");
    fs::copy_file(files[0].path, trash() / "sub" / files[0].path.filename());
    // The copy gets the time of its source, so it agrees with it in content, size and time and can
    // be recognised as a mere copy.
    fs::last_write_time(trash() / "sub" / files[0].path.filename(),
                        fs::last_write_time(files[0].path));
    // This one has the right name but other content. Removing it could destroy the only copy of
    // something, so it has to stay.
    test_support::write_file(trash() / "sub" / files[1].path.filename(), "another content");
    test_support::write_file(trash() / "sub" / ".f0.stl.a1B2c3.tmp", "half");
    killed_ = true;
    restart();
    EXPECT_FALSE(fs::exists(trash() / "sub" / files[0].path.filename()));
    EXPECT_TRUE(fs::exists(trash() / "sub" / files[1].path.filename()));
    EXPECT_FALSE(fs::exists(trash() / "sub" / ".f0.stl.a1B2c3.tmp"));
    EXPECT_FALSE(fs::exists(journal.path()));
    // The moves were taken back and not finished: no record appears, and both sources keep their
    // rows.
    EXPECT_EQ(listed().size(), 0u);
    expect_each_file_whole(files);
}

// The journal of a batch that ended is gone; one that cannot be read is
// passed over without harm.
TEST_F(TrashReconcile, TheJournalHoldsOnlyMovesUnderWay) {
    const auto files = add_user_files(2);
    routes::trash::api_trash_batch(ids_of(files));
    const core::IntentJournal journal = routes::trash::folder_journal(trash(), "routes.trash");
    EXPECT_FALSE(fs::exists(journal.path()));
    // Entries without records are enough here; what counts is that each add() returns a key of its
    // own and remove() takes out just the entry with that key.
    const std::string first = journal.add(routes::trash::trash_entry(Json::array()));
    const std::string second = journal.add(routes::trash::trash_entry(Json::array()));
    journal.remove(first);
    ASSERT_EQ(journal.entries().size(), 1u);
    EXPECT_EQ(journal.entries()[0]["entry"], second);
    // Cut off in the middle, so it is no valid JSON. Reading it gives no entries and a message
    // instead of an exception.
    test_support::write_file(journal.path(), "[{\"entry\": ");
    testing::internal::CaptureStderr();
    EXPECT_EQ(journal.entries().size(), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Journal unlesbar"), std::string::npos);
    killed_ = true;
    restart();
    // Both files trashed before are still listed: their records are in the manifest and do not
    // depend on the journal.
    EXPECT_EQ(listed().size(), 2u);
}

// An entry of the wrong shape (a number for its key, a text for a size) is
// dropped: it neither stops the reconcile nor keeps a later batch's entry.
TEST_F(TrashReconcile, AMalformedJournalEntryIsDropped) {
    const auto files = add_user_files(2);
    const core::IntentJournal journal = routes::trash::folder_journal(trash(), "routes.trash");
    // A record with well-formed fields, so that in the second entry below the size is what is
    // wrong.
    Json record = Json::object();
    record["uid"] = "u1";
    record["trash_path"] = (trash() / "sub" / "gone.stl").string();
    record["original_path"] = files[0].path.string();
    Json bad = Json::array();
    bad.push_back(Json{{"entry", 5}, {"op", "trash"}, {"records", Json::array()}});
    bad.push_back(Json{{"entry", "k1"},
                       {"op", "restore"},
                       {"record", record},
                       {"destination", files[0].path.string()},
                       {"size", "groß"}});
    test_support::write_file(journal.path(), bad.dump());

    // The batch has to add its entry to a journal that already holds the two bad ones and take it
    // out again.
    routes::trash::api_trash_batch({files[1].id});
    // Two bad entries and the batch's own would make three; one is left, so the batch's entry did
    // not stay and one bad entry went with the rewriting.
    EXPECT_EQ(journal.entries().size(), 1u) << "the batch's own entry is gone";
    killed_ = true;
    restart();
    EXPECT_FALSE(fs::exists(journal.path()));
    EXPECT_NE(stderr_.find("fehlerhaft"), std::string::npos) << stderr_;
    EXPECT_EQ(listed().size(), 1u);
    // The restore entry named this file as its destination, so its row and user data must come
    // through the dropping unchanged.
    expect_user_data(files[0]);
}

}  // namespace
