/*
 * Scans a library, changes what lies on its drives, scans again and compares the rows that are
 * left. The drive tests mount a real tmpfs inside or over the library folder; they set one
 * snapshot of the user's data against a later one and look for the cleanup's log lines. A drive
 * that is away must cost no rows, while files deleted on a mounted drive must lose theirs. The
 * last test needs no mount: it calls the search for missing files and the removal of their rows
 * itself, so that a move can happen between the two.
 */
#include "scanner/orchestrator/vanished_files.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/file_move_journal.h"
#include "scanner/orchestrator/scan_fixture.h"
#include "support/tmpfs_mount.h"

namespace {

using namespace scan_test;
using core::sqlite::Value;
using test_support::TmpfsMount;

// What the user gave a file and the row it hangs on.
struct UserData {
    // Part of the comparison, so a row that was deleted and inserted again under a new id does not
    // pass for the old one.
    std::int64_t id = 0;
    std::int64_t rating = 0;
    std::int64_t favorite = 0;
    std::string notes;
    std::int64_t tags = 0;
    std::int64_t categories = 0;
    bool operator==(const UserData&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const UserData& d) {
        return out << "{id " << d.id << ", rating " << d.rating << ", favorite " << d.favorite
                   << ", notes '" << d.notes << "', tags " << d.tags << ", categories "
                   << d.categories << "}";
    }
};

// Scans of a library whose files lie on drives that come and go.
class DriveScanTest : public ScanTest {
  protected:
    void SetUp() override {
        // Comes first, so that the database and folders are not set up for a test that cannot
        // mount anything.
        SKIP_UNLESS_MOUNTS_ARE_PERMITTED();
        ScanTest::SetUp();
    }

    // Rates, tags, categorises and annotates every row of the library.
    void give_user_data() const {
        auto conn = db();
        conn.execute("INSERT OR IGNORE INTO tags (name) VALUES ('kept')");
        for (const auto& [name, row] : rows_of(library_text())) {
            const Value id(row["id"].get<long long>());
            // The note carries the row's own file name, for example 'mine: gear.stl', so notes
            // that ended up on another row would show in the comparison.
            conn.execute(
                "UPDATE stl_files SET rating = 4, favorite = 1, notes = 'mine: ' || filename "
                "WHERE id = ?",
                {id});
            conn.execute(
                "INSERT INTO file_tags (file_id, tag_id) SELECT ?, id FROM tags WHERE name = "
                "'kept'",
                {id});
            // MIN(id) takes whichever category has the lowest id, so the test depends on no
            // category name.
            conn.execute(
                "INSERT INTO file_categories (file_id, category_id) SELECT ?, MIN(id) FROM "
                "categories",
                {id});
        }
        // user_data() reads through a connection of its own and sees these changes only once they
        // are committed.
        conn.commit();
    }

    // Keyed by bare file name: two files of the same name in different folders would fall together
    // into one entry, so the files of a test need distinct names.
    std::map<std::string, UserData> user_data() const {
        std::map<std::string, UserData> data;
        auto conn = db();
        for (const auto& row : conn.execute(
                 "SELECT id, filename, rating, favorite, notes, "
                 "(SELECT COUNT(*) FROM file_tags WHERE file_id = stl_files.id) AS tags, "
                 "(SELECT COUNT(*) FROM file_categories WHERE file_id = stl_files.id) AS cats "
                 "FROM stl_files WHERE library_folder = ?",
                 {Value(library_text())})) {
            data[row["filename"].as_text()] = {row["id"].as_int(),       row["rating"].as_int(),
                                               row["favorite"].as_int(), row["notes"].as_text(),
                                               row["tags"].as_int(),     row["cats"].as_int()};
        }
        return data;
    }

    // Counts over the whole log, not one scan, so a test that never empties the table gets the sum
    // of all its scans.
    std::int64_t deleted_log_entries() const {
        return count("SELECT COUNT(*) FROM file_change_log WHERE action = 'deleted'");
    }
};

// The files a drive carries; written again whenever the drive comes back.
void fill_drive(const fs::path& root) {
    // The same sizes and fill characters on each call, so a drive that comes back carries the same
    // files as before; gear and hinge differ from each other in both.
    write_stl(root / "gear.stl", 30, 'g');
    fs::create_directories(root / "parts");
    write_stl(root / "parts" / "hinge.stl", 40, 'h');
}

TEST_F(DriveScanTest, ADriveInsideTheLibraryKeepsItsRowsWhileUnmountedAndAfterItComesBack) {
    write_stl(library() / "own.stl", 20, 'o');
    TmpfsMount nas(library() / "nas");
    fill_drive(nas.path());
    scan(library_text());
    give_user_data();
    const auto before = user_data();
    ASSERT_EQ(before.size(), 3u);

    // Leaves the bare folder nas behind, in which gear.stl and hinge.stl are missing just as if
    // they had been deleted.
    nas.unmount();
    clear_log();
    scan(library_text());
    EXPECT_EQ(user_data(), before);
    EXPECT_EQ(lines_containing("  │ ⚠ Cleanup übersprungen: Laufwerk von " + nas.path().string() +
                               " nicht eingehängt"),
              1u);

    nas.mount();  // the drive comes back, with another device number
    // A tmpfs loses its content when it is unmounted, so the files have to be written anew.
    fill_drive(nas.path());
    clear_log();
    scan(library_text());
    EXPECT_EQ(user_data(), before);
    EXPECT_EQ(lines_containing("gelöschte Dateien"), 0u);

    // The record follows the drive under its new number: a file deleted on
    // it afterwards loses its row.
    scan(library_text());
    fs::remove(nas.path() / "parts" / "hinge.stl");
    clear_log();
    scan(library_text());
    EXPECT_FALSE(user_data().contains("hinge.stl"));
    EXPECT_EQ(lines_containing("  │ Cleanup: 1 gelöschte Dateien aus DB entfernt"), 1u);
    // The table was not emptied in between, so 1 also shows that neither the unmounting nor the
    // return of the drive logged a deletion.
    EXPECT_EQ(deleted_log_entries(), 1);
}

// Here the drive covers the library folder itself. The stray files make sure the bare folder is
// not empty, so finding something in it must not count as the drive being there.
TEST_F(DriveScanTest, ALibraryThatIsAMountPointKeepsItsRowsWhenAStrayFileLiesInTheBareFolder) {
    TmpfsMount drive(library());
    fill_drive(library());
    scan(library_text());
    give_user_data();
    const auto before = user_data();
    ASSERT_EQ(before.size(), 2u);

    drive.unmount();
    write_stl(library() / "saved-while-away.stl", 10, 's');
    test_support::write_file(library() / ".directory", "[Desktop Entry]\n");
    clear_log();
    scan(library_text());
    auto after = user_data();
    EXPECT_TRUE(after.contains("saved-while-away.stl")) << "the stray file is indexed";
    // The stray file's row is new and has no counterpart in the first snapshot; without it the two
    // rows from the drive must be unchanged.
    after.erase("saved-while-away.stl");
    EXPECT_EQ(after, before);
    EXPECT_EQ(lines_containing("  │ ⚠ Cleanup übersprungen: Laufwerk von " + library_text() +
                               " nicht eingehängt"),
              1u);
    EXPECT_EQ(deleted_log_entries(), 0);

    drive.mount();
    // Mounting hides the stray file below the drive again. What becomes of its row is left open:
    // the erase further down works whether or not it is still there.
    fill_drive(library());
    scan(library_text());
    after = user_data();
    after.erase("saved-while-away.stl");
    EXPECT_EQ(after, before);
}

// The counterpart to the unmounted drive: nas stays mounted and is merely empty, so its rows must
// go. The rows fall from 3 to 1 to 0.
TEST_F(DriveScanTest, FoldersTheUserEmptiedLoseTheirRows) {
    TmpfsMount nas(library() / "nas");
    fill_drive(nas.path());
    write_stl(library() / "own.stl", 20, 'o');
    scan(library_text());
    give_user_data();

    fs::remove_all(nas.path() / "parts");
    fs::remove(nas.path() / "gear.stl");
    scan(library_text());
    EXPECT_EQ(user_data().size(), 1u) << "the drive's files are gone, own.stl stays";

    fs::remove(library() / "own.stl");
    scan(library_text());
    EXPECT_TRUE(user_data().empty()) << "the library's own drive, emptied too";
    // Two entries from the emptied drive and one for own.stl.
    EXPECT_EQ(deleted_log_entries(), 3);
    // The log is not cleared in this test, so this covers all three scans.
    EXPECT_EQ(lines_containing("Cleanup übersprungen"), 0u);
}

TEST_F(DriveScanTest, AMountPointFolderThatWasRemovedKeepsTheRowsBelowIt) {
    write_stl(library() / "own.stl", 20, 'o');
    {
        TmpfsMount nas(library() / "nas");
        fill_drive(nas.path());
        scan(library_text());
    }
    // Needs the drive to be gone, which the end of the block above sees to: a folder in use as a
    // mount point cannot be removed, and fs::remove takes only empty folders.
    fs::remove(library() / "nas");
    const auto before = user_data();
    clear_log();

    scan(library_text());

    // No user data was given here, so the comparison rests on the ids and names of the three rows.
    EXPECT_EQ(user_data(), before);
    EXPECT_EQ(lines_containing("  │ ⚠ Cleanup übersprungen: " + (library() / "nas").string() +
                               " nicht gefunden (Laufwerk nicht eingehängt?)"),
              1u);
}

// The rows are read and their files tested before the removal takes the
// write lock; what a move does in between decides whether a row goes.
TEST_F(ScanTest, ARowIsRemovedOnlyWhileItStillNamesTheMissingFile) {
    using scanner::orchestrator::find_vanished_rows;
    using scanner::orchestrator::remove_vanished_rows;
    const fs::path source = library() / "part.stl";
    const fs::path target = library() / "moved" / "part.stl";
    // The move's steps after the file left source: its row follows, or not yet.
    const auto rename_row = [&] {
        auto conn = db();
        conn.execute(
            "UPDATE stl_files SET filepath = ?, directory = ? WHERE filepath = ?",
            {Value(target.string()), Value(target.parent_path().string()), Value(source.string())});
        conn.commit();
    };
    const auto journal_move = [&] {
        // The entry needs the row's id, which is looked up by the old path; the row itself stays
        // as it is.
        const std::int64_t id =
            count("SELECT id FROM stl_files WHERE filepath = ?", {Value(source.string())});
        core::file_move_journal::journal_beside(db_path()).add(core::file_move_journal::entry_for(
            {id, source.string(), target.string(), library_text()}));
    };
    const auto move_back = [&] { fs::rename(target, source); };
    // Each step in between starts with the file already at target and its row still naming source;
    // removed tells whether the row must go after that step.
    const struct {
        const char* name;
        std::function<void()> between;
        bool removed;
    } cases[] = {
        {"the file is gone", [&] { fs::remove(target); }, true},
        // Its row waits for the scan that finds it there.
        {"the file lives on in the library under another name", [] {}, false},
        {"the file lives on under a name the scan passes over",
         [&] { fs::rename(target, target.parent_path() / ".part.stl"); }, true},
        {"the row followed the move", rename_row, false},
        {"the move is journalled, its row not yet updated", journal_move, false},
        {"the file was moved back", move_back, false},
    };
    // The cases share one database and one library, so each first clears what the one before left
    // behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(library());
        // Creates the library folder again too, as it is the parent of moved.
        fs::create_directories(target.parent_path());
        // An entry left by the journalled move would otherwise still stand for the same source
        // path in the next case.
        fs::remove(fs::path(db_path()).parent_path() / "move_journal.json");
        write_stl(source, 20, 'p');
        scan(library_text());
        auto conn = db();
        const std::int64_t id =
            count("SELECT id FROM stl_files WHERE filepath = ?", {Value(source.string())});
        // Marks the row, so the check at the end finds this very row and not a new one that was
        // given the same id.
        conn.execute("UPDATE stl_files SET notes = 'mine' WHERE id = ?", {Value(id)});
        // The scan above may have logged the deletion of the previous case's files; the count
        // below is to hold only this removal.
        conn.execute("DELETE FROM file_change_log");
        // Ends the write transaction, as rename_row writes through a second connection and would
        // otherwise meet this one's lock.
        conn.commit();
        fs::rename(source, target);

        const auto read_before = find_vanished_rows(conn, library_text());
        ASSERT_EQ(read_before.size(), 1u);
        c.between();
        EXPECT_EQ(remove_vanished_rows(conn, library_text(), thumb_dir(), {}, read_before),
                  c.removed ? 1 : 0);
        // Holds whether the row was removed or kept: a transaction left open would go on blocking
        // other writers.
        EXPECT_FALSE(conn.in_transaction());
        EXPECT_EQ(
            count("SELECT COUNT(*) FROM stl_files WHERE id = ? AND notes = 'mine'", {Value(id)}),
            c.removed ? 0 : 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM file_change_log WHERE action = 'deleted'"),
                  c.removed ? 1 : 0);
    }
}

}  // namespace
