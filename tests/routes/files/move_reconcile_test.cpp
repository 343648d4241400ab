/*
 * Checks that a file move cut short by a kill is finished or undone at the next start. A fault
 * hook throws SimulatedKill at a named step of the move, the journal keeps the intent, and
 * reconcile_file_moves() then settles disk and rows. Other tests skip the move: they build a state
 * by hand, add a matching journal entry and run the reconcile on it. In both kinds the proof lies
 * in three places that must agree, the files on disk, the stl_files rows and the journal file,
 * which is gone once its entries are settled.
 */
#include "routes/files/move_reconcile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/file_move_journal.h"
#include "core/ipc_bridge/requests.h"
#include "platform/file_ops.h"
#include "routes/database_routes.h"
#include "routes/files.h"
#include "routes/files/file_moves.h"
#include "routes/trash/fault_points.h"
#include "scanner/hashing.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using core::file_move_journal::JournalledMove;
using routes::trash::SimulatedKill;
using test_support::execute;
using test_support::query_value;

// A library file with user data of its own: favourite, rating, notes and a tag.
struct MovingFile {
    // The id stays the same through a move, which is how the checks find the row again after its
    // path has changed.
    std::int64_t id = 0;
    fs::path from;
    // Where the move would put the file. Both paths stay as they were set; whether the file has
    // arrived is asked of the disk.
    fs::path to;
    int rating = 0;
    std::string notes;
    std::string tag;
};

// A move that a kill cuts short at a named step, then the start-up
// reconcile: every file is at its source or its target with exactly one row
// there holding its user data, and no row names a vacated path.
class MoveReconcile : public test_support::RoutesOnDatabase {
  protected:
    // The library is registered through the config before anything moves, because the reconcile
    // passes over paths outside the registered libraries.
    MoveReconcile() : RoutesOnDatabase(routes::files::add_routes) {
        lib = _dir.root() / "lib";
        fs::create_directories(lib / "out");
        _dir.write_config(Json{{"library_folders", {{{"path", lib.string()}}}}}.dump());
        core::config::reload_config();
        // The move still requests its path locks; this callback accepts them and does nothing.
        core::ipc_bridge::set_local_path_locks([](const std::vector<std::string>&, bool) {});
    }
    // The hook set by kill_at captures this, and it is global, so it must not survive the fixture.
    ~MoveReconcile() override {
        routes::trash::set_fault_hook({});
        core::ipc_bridge::reset_requests();
    }

    // An empty library with its target folder, for the next case of a table.
    void clear_library() {
        fs::remove_all(lib / "in");
        fs::remove_all(lib / "out");
        fs::create_directories(lib / "out");
        // Links go first, since they refer to both tags and files. The journal is not touched
        // here: the cases check for themselves that it is gone.
        execute("DELETE FROM file_tags");
        execute("DELETE FROM tags");
        execute("DELETE FROM stl_files");
    }

    // Everything about the file follows from n, so mixed-up rows are noticed. For n = 1 it is
    // m1.stl with rating 2, "Notiz 1" and "tag1".
    MovingFile add_user_file(int n) {
        const std::string name = "m" + std::to_string(n) + ".stl";
        // 1 + n % 5 keeps the rating between 1 and 5 for any n from zero up.
        MovingFile file{0,
                        lib / "in" / name,
                        lib / "out" / name,
                        1 + n % 5,
                        "Notiz " + std::to_string(n),
                        "tag" + std::to_string(n)};
        // The number is part of the content too, so two files of one test have different hashes.
        test_support::write_file(file.from, "solid m" + std::to_string(n) + "\n");
        file.id = test_support::FileRow(file.from.parent_path().string())
                      .named(name)
                      .library(lib.string())
                      .favorite()
                      .rating(file.rating)
                      .insert();
        // The real hash is stored because the reconcile needs it to tell whether a file at the
        // target is the one this row was indexed for.
        execute("UPDATE stl_files SET notes = ?, file_hash = ? WHERE id = ?",
                {file.notes, scanner::hashing::file_hash(file.from), file.id});
        execute("INSERT INTO tags (name) VALUES (?)", {file.tag});
        execute("INSERT INTO file_tags (file_id, tag_id) SELECT ?, id FROM tags WHERE name = ?",
                {file.id, file.tag});
        return file;
    }
    std::vector<MovingFile> add_user_files(int count) {
        std::vector<MovingFile> files;
        for (int n = 0; n < count; ++n) files.push_back(add_user_file(n));
        return files;
    }

    // The nth time (from 1) the operation passes `point`, it is killed.
    void kill_at(std::string_view point, int nth) {
        // The name is compared first, so passes at other points do not count. The point is copied
        // into a std::string because the hook outlives the call that passed the view.
        routes::trash::set_fault_hook(
            [this, wanted = std::string(point), nth](std::string_view at) {
                if (at != wanted || ++passes_ != nth) return;
                killed_ = true;
                throw SimulatedKill{};
            });
    }
    // Calls the handler directly, so the simulated kill travels up to the catch below. Returning
    // normally does not mean the move completed; a test has to look at the disk or the journal.
    void move(const std::vector<MovingFile>& files) {
        Json ids = Json::array();
        for (const MovingFile& file : files) ids.push_back(file.id);
        try {
            // "skip" is given so that a name taken at the target could not turn the request into a
            // question.
            routes::files::api_move_files(Json{{"file_ids", ids},
                                               {"target_path", (lib / "out").string()},
                                               {"conflict_strategy", "skip"}});
        } catch (const SimulatedKill&) {
        }
    }
    // The operation was killed; the next start settles the journal.
    void restart() {
        // Without this a renamed kill point would let the move run to its end, and the test would
        // pass without having tested a kill. The assertion leaves this function only, not the
        // test.
        ASSERT_TRUE(killed_) << "the operation never reached its kill point";
        // The hook goes before the reconcile starts, so this run is not interrupted.
        routes::trash::set_fault_hook({});
        killed_ = false;
        passes_ = 0;
        routes::files::reconcile_file_moves();
    }

    // Opens the journal that lies beside the database. A new object is made on each call, so no
    // test holds on to one from before a kill.
    core::IntentJournal journal() const {
        return core::file_move_journal::journal_beside(core::config::DB_PATH());
    }
    // Counts instead of testing for presence, so a second row for the same path is noticed.
    static std::int64_t rows_at(const fs::path& path) {
        return query_value("SELECT COUNT(*) FROM stl_files WHERE filepath = ?", {path.string()})
            .as_int();
    }

    // Returns how many files reached their target.
    int expect_each_file_whole(const std::vector<MovingFile>& files) {
        // The caller compares this number with the outcome it expects, because a file may be whole
        // at either end and the loop below accepts both.
        int moved = 0;
        for (const MovingFile& file : files) {
            const bool at_target = fs::exists(file.to);
            // Both sides are bools, so "not equal" means the file exists at exactly one of the two
            // places, neither lost nor doubled.
            EXPECT_NE(fs::exists(file.from), at_target) << file.from;
            const fs::path& place = at_target ? file.to : file.from;
            const fs::path& vacated = at_target ? file.from : file.to;
            moved += at_target;
            // A leftover row at the vacated path would show the user a file that is no longer
            // there.
            EXPECT_EQ(rows_at(vacated), 0) << vacated;
            EXPECT_EQ(rows_at(place), 1) << place;
            // One joined string checks path, folder and user data together; for m1 at the target
            // it ends in "/lib/out|1|2|Notiz 1". A NULL in any of the columns would make the whole
            // text NULL.
            EXPECT_EQ(
                query_value("SELECT filepath || '|' || directory || '|' || favorite || '|' || "
                            "rating || '|' || notes FROM stl_files WHERE id = ?",
                            {file.id})
                    .as_text(),
                place.string() + "|" + place.parent_path().string() + "|1|" +
                    std::to_string(file.rating) + "|" + file.notes);
            // The tag hangs on the row's id, so it is lost if the reconcile replaces the row by a
            // new one instead of updating it.
            EXPECT_EQ(query_value("SELECT COUNT(*) FROM file_tags ft JOIN tags t ON "
                                  "t.id = ft.tag_id WHERE ft.file_id = ? AND t.name = ?",
                                  {file.id, file.tag})
                          .as_int(),
                      1)
                << place;
        }
        EXPECT_FALSE(fs::exists(journal().path())) << "every entry is settled";
        return moved;
    }

    fs::path lib;
    int passes_ = 0;
    bool killed_ = false;
};

TEST_F(MoveReconcile, AKillAtEachStepOfAMoveLeavesEveryFileWithItsRowAndData) {
    // The steps of one file are journalled, renamed, row updated. A kill at the third
    // "move.journalled" finds two files done and the third still at its source, hence 2. At the
    // third "move.renamed" the third file has arrived and just its row is behind, so the restart
    // completes it, hence 3.
    const struct {
        const char* point;
        int nth;
        int moved;  // files at their target after the restart
    } cases[] = {
        {"move.journalled", 1, 0}, {"move.journalled", 3, 2},  {"move.renamed", 1, 1},
        {"move.renamed", 3, 3},    {"move.row_updated", 1, 1}, {"move.row_updated", 4, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.point) + " #" + std::to_string(c.nth));
        clear_library();
        const auto files = add_user_files(4);
        kill_at(c.point, c.nth);
        move(files);
        // Even after the last step of the last file, "move.row_updated" number 4, the journal
        // still exists: entries are cleared after the row is updated.
        EXPECT_TRUE(fs::exists(journal().path())) << "the kill leaves the intent";
        restart();
        EXPECT_EQ(expect_each_file_whole(files), c.moved);
    }
}

TEST_F(MoveReconcile, AKillOfTheReconcileIsSettledByTheNextStart) {
    const auto files = add_user_files(3);
    // The kill comes right after the second rename: m0 is finished, m1 lies at the target with its
    // row still naming the source, and m2 has not begun. That makes two files at their target in
    // the end.
    kill_at("move.renamed", 2);
    move(files);
    kill_at("move.reconcile.settled", 1);
    try {
        routes::files::reconcile_file_moves();
    } catch (const SimulatedKill&) {
    }
    EXPECT_EQ(rows_at(files[1].to), 1) << "the row followed before the kill";
    restart();
    EXPECT_EQ(expect_each_file_whole(files), 2);
}

// Each state a journalled move can leave on the disk and in the rows.
// A journal edited by hand or damaged names a file outside every library:
// the file keeps what it had, and no row comes to name it.
TEST_F(MoveReconcile, AnEntryOutsideTheLibrariesIsPassedOver) {
    const fs::path outside = _dir.root() / "outside";
    fs::create_directories(outside);
    // Inside a library the first case would send the row to the target and the second would delete
    // the target as a leftover copy. Here the location alone has to prevent both.
    const struct {
        const char* name;
        bool source_outside;
        bool at_source;
    } cases[] = {
        {"a row sent to a file of the system", false, false},
        {"a file of the system taken for a whole copy", false, true},
        {"a source outside", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_library();
        MovingFile file = add_user_file(1);
        const std::string content = test_support::read_file(file.from);
        // Points the record at a file beside the library, in a folder that clear_library() does
        // not empty.
        file.to = outside / "system.conf";
        // It holds the same bytes as the moving file, so a comparison of content would not reject
        // it.
        test_support::write_file(file.to, content);
        if (!c.at_source) fs::remove(file.from);
        const fs::path source = c.source_outside ? outside / "other.stl" : file.from;
        // The entry is added by hand, as no request could produce it: the route refuses targets
        // outside the registered libraries.
        journal().add(core::file_move_journal::entry_for(
            {file.id, source.string(), file.to.string(), lib.string()}));

        routes::files::reconcile_file_moves();

        EXPECT_TRUE(fs::exists(file.to)) << "the outside file stays";
        EXPECT_EQ(rows_at(file.to), 0);
        // The row keeps its path even where the source file is gone; a row without a file is
        // better than one that names a foreign file.
        EXPECT_EQ(query_value("SELECT filepath FROM stl_files WHERE id = ?", {file.id}).as_text(),
                  file.from.string());
        // The entry is dropped and not kept for another try at the next start.
        EXPECT_FALSE(fs::exists(journal().path()));
        test_support::write_file(file.from, content);
    }
}

TEST_F(MoveReconcile, FinishesOrUndoesEachJournalledState) {
    // With the source gone and the moved bytes at the target, the row follows. With the source
    // still there the move is undone: an identical target counts as a leftover copy and is
    // deleted, while one with other bytes is kept. A row that names neither path is left alone.
    const struct {
        const char* name;
        bool at_source;
        const char* target_bytes;  // nullptr: nothing at the target
        bool scanned_target;       // a scan made a row for the file at the target
        const char* row_at;        // "source", "target" or "elsewhere"
        const char* expected_row;  // where the row is afterwards
        bool target_kept;
    } cases[] = {
        {"renamed, row behind", false, "same", false, "source", "target", true},
        {"renamed, a scan indexed it", false, "same", true, "source", "target", true},
        {"renamed, row followed", false, "same", false, "target", "target", true},
        {"never moved", true, nullptr, false, "source", "source", false},
        {"whole copy across file systems", true, "same", false, "source", "source", false},
        {"another file at the target", true, "other", false, "source", "source", true},
        {"row of another database", false, "same", false, "elsewhere", "elsewhere", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_library();
        const MovingFile file = add_user_file(1);
        const std::string content = test_support::read_file(file.from);
        if (c.target_bytes) {
            test_support::write_file(file.to,
                                     std::string(c.target_bytes) == "same" ? content : "other");
        }
        if (!c.at_source) fs::remove(file.from);
        // This row carries no user data, so it has to give way to the moving row.
        if (c.scanned_target)
            test_support::FileRow((lib / "out").string())
                .named(file.to.filename().string())
                .insert();
        const fs::path elsewhere = lib / "elsewhere.stl";
        const std::string row_at = c.row_at;
        // Changes the path alone, which is enough to stand for a row that has followed already or
        // that belongs to neither end of the move.
        if (row_at != "source") {
            execute("UPDATE stl_files SET filepath = ? WHERE id = ?",
                    {(row_at == "target" ? file.to : elsewhere).string(), file.id});
        }
        journal().add(core::file_move_journal::entry_for(
            {file.id, file.from.string(), file.to.string(), lib.string()}));

        routes::files::reconcile_file_moves();

        const std::string expected = c.expected_row;
        const fs::path place = expected == "source"   ? file.from
                               : expected == "target" ? file.to
                                                      : elsewhere;
        EXPECT_EQ(query_value("SELECT filepath FROM stl_files WHERE id = ?", {file.id}).as_text(),
                  place.string());
        // One row in total shows that a row made by the scan is gone and that the reconcile added
        // none.
        EXPECT_EQ(query_value("SELECT COUNT(*) FROM stl_files").as_int(), 1);
        EXPECT_EQ(query_value("SELECT notes FROM stl_files WHERE id = ?", {file.id}).as_text(),
                  file.notes);
        EXPECT_EQ(fs::exists(file.to), c.target_kept);
        // The source's presence must not change in any state: it is neither deleted when the copy
        // is whole nor brought back when the move is finished.
        EXPECT_EQ(fs::exists(file.from), c.at_source) << "a source is never touched";
        EXPECT_FALSE(fs::exists(journal().path()));
    }
}

// A move that was journalled names the temporary a copy across file systems
// writes; what a kill leaves there goes at the next start, and nothing else
// does: a name the move could not have chosen, a link, a folder.
TEST_F(MoveReconcile, ThePartialCopyAKillLeavesGoesAtTheNextStart) {
    const MovingFile file = add_user_file(1);
    // The kill falls after the entry is written and before the file is renamed, so the journal
    // already names the temporary though nothing has been written to it.
    kill_at("move.journalled", 1);
    move({file});
    const auto entries = journal().entries();
    ASSERT_EQ(entries.size(), 1u);
    const auto move = core::file_move_journal::move_in(entries[0]);
    ASSERT_TRUE(move);
    const fs::path temporary = move->temporary;
    // Lying in the target's folder puts the temporary on the target's file system, where a rename
    // can bring it into place.
    EXPECT_EQ(temporary.parent_path(), file.to.parent_path());
    // For m1.stl the name starts with ".m1.stl."; the leading dot and the part that follows set it
    // apart from the target itself.
    EXPECT_TRUE(temporary.filename().string().starts_with("." + file.to.filename().string() + "."))
        << temporary;
    // Plays the copy that was interrupted halfway.
    test_support::write_file(temporary, "solid m1\n half");
    restart();
    // symlink_status looks at the name itself, so a dangling link left there would count as
    // present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary))) << "the partial copy went";
    EXPECT_EQ(expect_each_file_whole({file}), 0);

    // Lies directly in the library, where clear_library() does not remove it, and serves as the
    // file the link in the last case points to.
    const fs::path keep = lib / "keep.stl";
    // Three of these miss in one respect what a temporary of this move looks like: the part
    // between name and ".tmp", the folder, or being a regular file. The remaining one is the
    // target itself. Deleting any of them would cost the user a file.
    const struct {
        const char* name;
        fs::path temporary;
        bool link;
    } kept[] = {
        {"a name of another file", lib / "out" / ".m1.stl.tmp", false},
        {"the target's own name", file.to, false},
        {"another folder", lib / ("." + file.to.filename().string() + ".0123456789abcdef.tmp"),
         false},
        {"a link", lib / "out" / ("." + file.to.filename().string() + ".0123456789abcdef.tmp"),
         true},
    };
    for (const auto& c : kept) {
        SCOPED_TRACE(c.name);
        clear_library();
        const MovingFile again = add_user_file(1);
        test_support::write_file(keep, "user file");
        if (c.link)
            fs::create_symlink(keep, c.temporary);
        else
            test_support::write_file(c.temporary, "user file");
        // The fifth value is the temporary. The entries built in the other tests leave it out.
        journal().add(
            core::file_move_journal::entry_for({again.id, again.from.string(), again.to.string(),
                                                lib.string(), c.temporary.string()}));
        routes::files::reconcile_file_moves();
        // Asks for the link itself and not the file behind it; fs::exists on the plain path would
        // follow the link.
        EXPECT_TRUE(fs::exists(fs::symlink_status(c.temporary)));
        EXPECT_EQ(test_support::read_file(keep), "user file");
        // A file is at the target only where the case put one there. Its bytes differ from the
        // source, so it is no copy to clean up either.
        EXPECT_EQ(fs::exists(again.to), c.temporary == again.to);
        EXPECT_TRUE(fs::exists(again.from));
        EXPECT_FALSE(fs::exists(journal().path()));
    }
}

// A stale entry meets files the user put at the target since: the row of the
// vanished file follows only the file it was indexed for, and a copy with a
// row of its own is no half move.
TEST_F(MoveReconcile, AFileAtTheTargetThatIsNotTheMovedOneKeepsItsOwnRow) {
    // In the first two cases the source has vanished and the bytes at the target do not match the
    // row's stored hash, so the row stays behind. In the third the bytes match and the source
    // exists, which looks like a whole copy, but the row of its own marks the target as the user's
    // file.
    const struct {
        const char* name;
        bool at_source;
        bool same_content;    // the file at the target holds the moving file's bytes
        bool target_has_row;  // with its own row and notes
        const char* row_at;   // where the moving row is afterwards
    } cases[] = {
        {"another file with its own row", false, false, true, "source"},
        {"another file without a row", false, false, false, "source"},
        {"the user's identical copy", true, true, true, "source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_library();
        const MovingFile file = add_user_file(1);
        const std::string content = test_support::read_file(file.from);
        test_support::write_file(file.to, c.same_content ? content : "solid other\n");
        std::int64_t own_row = 0;
        if (c.target_has_row) {
            own_row = test_support::FileRow(file.to.parent_path().string())
                          .named(file.to.filename().string())
                          .library(lib.string())
                          .insert();
            // The user's row gets the hash of the file it names, as an indexed file would have,
            // and notes that must survive.
            execute("UPDATE stl_files SET notes = 'eigene', file_hash = ? WHERE id = ?",
                    {scanner::hashing::file_hash(file.to), own_row});
        }
        if (!c.at_source) fs::remove(file.from);
        journal().add(core::file_move_journal::entry_for(
            {file.id, file.from.string(), file.to.string(), lib.string()}));

        routes::files::reconcile_file_moves();

        EXPECT_TRUE(fs::exists(file.to)) << "the user's file stays";
        EXPECT_EQ(fs::exists(file.from), c.at_source);
        EXPECT_EQ(query_value("SELECT filepath FROM stl_files WHERE id = ?", {file.id}).as_text(),
                  std::string(c.row_at) == "source" ? file.from.string() : file.to.string());
        EXPECT_EQ(query_value("SELECT notes FROM stl_files WHERE id = ?", {file.id}).as_text(),
                  file.notes);
        // Neither path nor notes of the user's row may change, whichever way the entry is settled.
        if (c.target_has_row) {
            EXPECT_EQ(query_value("SELECT filepath || '|' || notes FROM stl_files WHERE id = ?",
                                  {own_row})
                          .as_text(),
                      file.to.string() + "|eigene");
        }
        EXPECT_FALSE(fs::exists(journal().path()));
    }
}

// An entry of the wrong shape is dropped with a log line; the entries beside
// it settle, and later moves clear their own entries again.
TEST_F(MoveReconcile, AMalformedEntryIsDroppedAndTheOthersSettle) {
    const MovingFile file = add_user_file(1);
    const std::string from = file.from.string(), to = file.to.string();
    // The entries fail in different ways: a number where the entry key, the op, the source or the
    // optional paths should be text, an id given as text, and two values that are no objects at
    // all.
    const Json bad[] = {
        Json{{"entry", 5}, {"op", "move"}, {"id", file.id}, {"source", from}, {"target", to}},
        Json{{"entry", "k1"}, {"op", 5}, {"id", file.id}, {"source", from}, {"target", to}},
        Json{{"entry", "k2"}, {"op", "move"}, {"id", "1"}, {"source", from}, {"target", to}},
        Json{{"entry", "k3"}, {"op", "move"}, {"id", file.id}, {"source", 7}, {"target", to}},
        Json{{"entry", "k4"},
             {"op", "move"},
             {"id", file.id},
             {"source", from},
             {"target", to},
             {"library", 1},
             {"temporary", 2}},
        Json(3),
        Json::array(),
    };
    Json entries = Json::array();
    for (const Json& entry : bad) entries.push_back(entry);
    // Written straight to the file, which gets these shapes into the journal without going through
    // its own functions.
    test_support::write_file(journal().path(), entries.dump());
    const MovingFile other = add_user_file(2);
    // Leaves a move half done by hand: the file is at the target, its row still names the source.
    fs::rename(other.from, other.to);
    // Goes into the same journal, behind the malformed entries, so the reconcile has to get past
    // them to reach it.
    journal().add(core::file_move_journal::entry_for(
        {other.id, other.from.string(), other.to.string(), lib.string()}));

    testing::internal::CaptureStderr();
    routes::files::reconcile_file_moves();
    const std::string log = testing::internal::GetCapturedStderr();

    // The log is German: "fehlerhaft" reports a malformed entry, "fehlgeschlagen" a failure. The
    // first must appear and the second must not, so a bad shape has to be noticed before it causes
    // an error.
    EXPECT_NE(log.find("fehlerhaft"), std::string::npos) << log;
    EXPECT_EQ(log.find("fehlgeschlagen"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(journal().path()));
    EXPECT_EQ(query_value("SELECT filepath FROM stl_files WHERE id = ?", {other.id}).as_text(),
              other.to.string());
    // Five of the bad entries name this file and its target. None of them may move its row.
    EXPECT_EQ(query_value("SELECT filepath FROM stl_files WHERE id = ?", {file.id}).as_text(),
              from);

    // A bad entry that is still there does not keep a later move's entry.
    test_support::write_file(journal().path(), Json::array({bad[0]}).dump());
    // No kill is armed here, so the move runs to its end and clears its own entry; the malformed
    // one beside it has to go as well for the journal file to vanish.
    move({file});
    EXPECT_FALSE(fs::exists(journal().path()));
    EXPECT_EQ(query_value("SELECT filepath FROM stl_files WHERE id = ?", {file.id}).as_text(), to);
}

// The journal is written once, after every entry is settled and every row
// has followed its file: until then it names each entry, so a kill loses none.
TEST_F(MoveReconcile, TheJournalStaysWholeUntilEveryEntryIsSettled) {
    const auto files = add_user_files(4);
    // All four files are renamed by hand while their rows stay behind, so the reconcile has four
    // entries with work left to do.
    for (const MovingFile& file : files) {
        fs::rename(file.from, file.to);
        journal().add(core::file_move_journal::entry_for(
            {file.id, file.from.string(), file.to.string(), lib.string()}));
    }
    std::vector<std::size_t> listed;
    std::vector<std::int64_t> rows_followed;
    // This hook observes and never throws. It reads the journal and the rows as they stand at that
    // moment, just as a start after a kill there would find them.
    routes::trash::set_fault_hook([&](std::string_view at) {
        if (at != "move.reconcile.settled") return;
        listed.push_back(journal().entries().size());
        rows_followed.push_back(query_value("SELECT COUNT(*) FROM stl_files WHERE directory = ?",
                                            {(lib / "out").string()})
                                    .as_int());
    });
    routes::files::reconcile_file_moves();
    // The hook refers to the two vectors of this test, so it is removed before they go out of
    // scope.
    routes::trash::set_fault_hook({});
    // One element with the value 4: the point was passed once for the whole batch, and the journal
    // still listed all four entries then.
    EXPECT_EQ(listed, std::vector<std::size_t>{4});
    // At the same moment all four rows had already followed. Clearing the journal before that
    // would lose the entries of rows still behind.
    EXPECT_EQ(rows_followed, std::vector<std::int64_t>{4});
    EXPECT_EQ(expect_each_file_whole(files), 4);
}

}  // namespace
