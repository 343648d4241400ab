/*
 * Checks what goes along when a row leaves the file table. The first test calls the row deletion
 * directly, with a path that the row may no longer carry; the second runs whole scans after files
 * were removed and looks at the images left on disk. Both read the outcome back from the database
 * or the thumbnail folder.
 */
#include "scanner/orchestrator/file_rows.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "scanner/orchestrator/scan_fixture.h"

namespace {

using namespace scan_test;
using core::sqlite::Value;

// A row that a move renamed after the caller read it stays with everything
// that hangs on it, and the change log says nothing of a deletion.
TEST_F(ScanTest, ARowIsDeletedOnlyUnderThePathItStillNames) {
    // The path the caller believes in. Both cases pass this one to the deletion; they differ in
    // the path that the row holds by then.
    const std::string read_path = (library() / "part.stl").string();
    const struct {
        const char* name;
        std::string path_now;
        bool deleted;
    } cases[] = {
        {"unchanged", read_path, true},
        {"renamed", (library() / "moved" / "part.stl").string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = db();
        // An entry logged by the case before must not count for this one, should SQLite hand out
        // the same row id again.
        conn.execute("DELETE FROM file_change_log");
        conn.execute(
            "INSERT INTO stl_files (filepath, filename, directory, library_folder) VALUES (?, "
            "'part.stl', ?, ?)",
            {Value(c.path_now), Value(library_text()), Value(library_text())});
        // Taken before the inserts below, since each of them moves last_insert_rowid() on to its
        // own row.
        const std::int64_t id = conn.last_insert_rowid();
        conn.execute("INSERT OR IGNORE INTO tags (name) VALUES ('t')");
        conn.execute("INSERT INTO file_tags (file_id, tag_id) SELECT ?, id FROM tags", {Value(id)});
        conn.execute("INSERT INTO print_log (file_id, printed_at) VALUES (?, '2024-01-01')",
                     {Value(id)});

        EXPECT_EQ(scanner::orchestrator::delete_file_row(conn, id, read_path), c.deleted);
        conn.commit();
        const Value row_id(static_cast<long long>(id));
        // The flag serves as the expected count: after a deletion 0 rows, 0 tag links and 0 prints
        // but 1 log entry; for the renamed row 1, 1 and 1 but no log entry.
        EXPECT_EQ(count("SELECT COUNT(*) FROM stl_files WHERE id = ?", {row_id}), !c.deleted);
        EXPECT_EQ(count("SELECT COUNT(*) FROM file_tags WHERE file_id = ?", {row_id}), !c.deleted);
        EXPECT_EQ(count("SELECT COUNT(*) FROM print_log WHERE file_id = ?", {row_id}), !c.deleted);
        EXPECT_EQ(count("SELECT COUNT(*) FROM file_change_log WHERE file_id = ? AND action = "
                        "'deleted'",
                        {row_id}),
                  c.deleted);
        conn.execute("DELETE FROM stl_files");
        conn.commit();
    }
}

// Identical files may share one thumbnail: a removal takes a thumbnail along
// only once no remaining row shows it.
TEST_F(ScanTest, ARemovedRowsThumbnailStaysWhileAnotherRowShowsIt) {
    // a.stl and b.stl are written with the same arguments and so hold the same bytes; c.stl
    // differs in the last one and gets an image of its own.
    write_stl(library() / "a.stl", 20, 's');
    write_stl(library() / "b.stl", 20, 's');
    write_stl(library() / "c.stl", 20, 'u');
    scan(library_text());
    const auto thumbnail_of = [&](const char* name) {
        return rows_of(library_text()).at(name)["thumbnail_path"].get<std::string>();
    };
    const std::string shared = thumbnail_of("a.stl");
    const std::string own = thumbnail_of("c.stl");
    {
        auto conn = db();
        // Points b.stl's row at a.stl's image, so that two rows show one file on disk. The commit
        // has to come before the next scan, which works on the database through other connections.
        conn.execute("UPDATE stl_files SET thumbnail_path = ? WHERE filename = 'b.stl'",
                     {Value(shared)});
        conn.commit();
    }
    const auto on_disk = [&](const std::string& name) {
        return fs::exists(fs::path(thumb_dir()) / name);
    };
    ASSERT_TRUE(on_disk(shared) && on_disk(own));

    // One scan meets both sides of the rule: a.stl's image is still shown by b.stl's row, while
    // c.stl's image loses its last row.
    fs::remove(library() / "a.stl");
    fs::remove(library() / "c.stl");
    scan(library_text());
    EXPECT_EQ(count("SELECT COUNT(*) FROM stl_files"), 1);
    EXPECT_TRUE(on_disk(shared));
    EXPECT_FALSE(on_disk(own));

    // With b.stl goes the last row that shows the shared image, so this time the image must go as
    // well.
    fs::remove(library() / "b.stl");
    scan(library_text());
    EXPECT_EQ(count("SELECT COUNT(*) FROM stl_files"), 0);
    EXPECT_FALSE(on_disk(shared));
}

}  // namespace
