/*
 * Checks the clean-up that takes a library folder out of the index: its file rows with their
 * links, its own row and drive record, its pins, and its images in the thumbnail folder. The tests
 * plant rows and small image files by hand, without a scan, call the clean-up and compare what is
 * left in tables, folder and log. Paths such as /data/Models appear in rows alone; the images are
 * real files, since their names and ages decide what is deleted. One test runs two clean-ups in
 * parallel against a locked database.
 */
#include "scanner/orchestrator/folder_cleanup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "scanner/orchestrator/scan_fixture.h"
#include "scanner/thumbnail.h"

namespace {

using namespace scanner::orchestrator;
using core::sqlite::Value;
using scan_test::write_bytes;
namespace fs = std::filesystem;

// Adds planting and reading helpers to the scan fixture. The helpers that write open a connection
// of their own and commit before they return, because the clean-up is given the database path and
// does not see uncommitted rows of another connection.
class FolderCleanupTest : public scan_test::ScanTest {
  protected:
    // An indexed file with its links; returns its id.
    std::int64_t add_file(const std::string& folder, const std::string& path,
                          const Value& thumbnail = {}, const Value& hash = {}) {
        auto conn = db();
        conn.execute(
            "INSERT INTO stl_files (filepath, filename, directory, library_folder, "
            "thumbnail_path, file_hash) VALUES (?, ?, ?, ?, ?, ?)",
            {Value(path), Value(fs::path(path).filename().string()),
             Value(fs::path(path).parent_path().string()), Value(folder), thumbnail, hash});
        // Read right after the file insert; the link inserts below would replace the value.
        const Value id(static_cast<long long>(conn.last_insert_rowid()));
        // The tag has the fixed id 1 and is inserted once, however many files are added, so that
        // each file can link to it without a lookup.
        conn.execute("INSERT OR IGNORE INTO tags (id, name) VALUES (1, 't')");
        conn.execute("INSERT INTO file_tags (file_id, tag_id) VALUES (?, 1)", {id});
        conn.execute("INSERT INTO file_categories (file_id, category_id) VALUES (?, 1)", {id});
        conn.execute("INSERT INTO print_log (file_id, printed_at) VALUES (?, 'x')", {id});
        conn.commit();
        return id.as_int();
    }

    void add_pin(const std::string& path) {
        auto conn = db();
        conn.execute("INSERT INTO folder_pins (path) VALUES (?)", {Value(path)});
        conn.commit();
    }

    // Writes an image that is two hours old unless told otherwise. Age matters for images no row
    // accounts for: a fresh one has to survive the clean-up, as its row may not be committed yet.
    void thumb(const std::string& name, bool old = true) {
        const fs::path path = fs::path(thumb_dir()) / name;
        write_bytes(path, 8);
        if (old)
            fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }

    bool has_thumb(const std::string& name) const {
        return fs::exists(fs::path(thumb_dir()) / name);
    }

    // Returns the first column of each row as text, in the order the query gives.
    std::vector<std::string> strings(const std::string& sql) const {
        std::vector<std::string> out;
        auto conn = db();
        for (const auto& row : conn.execute(sql)) out.push_back(row[0].as_text());
        return out;
    }

    void cleanup(const std::string& folder) { _cleanup_folder(folder, db_path(), thumb_dir()); }
};

// The sibling /data/Models-alt starts with the same text as /data/Models, so a clean-up that
// compared bare prefixes would take it along. b.stl lies in a subfolder but belongs to the same
// library folder and has to go.
TEST_F(FolderCleanupTest, RemovesTheFoldersRowsLinksAndOwnRowButNotASiblings) {
    const std::int64_t a = add_file("/data/Models", "/data/Models/a.stl");
    const std::int64_t b = add_file("/data/Models", "/data/Models/Sub/b.stl");
    add_file("/data/Models-alt", "/data/Models-alt/c.stl");
    add_library_folder("/data/Models");
    add_library_folder("/data/Models-alt");
    {
        auto conn = db();
        for (const char* folder : {"/data/Models", "/data/Models-alt"}) {
            conn.execute(
                "INSERT INTO library_devices (library_folder, path, device, mount_root) "
                "VALUES (?, ?, 7, '/data')",
                {Value(folder), Value(folder)});
        }
        conn.commit();
    }

    cleanup("/data/Models");

    EXPECT_EQ(strings("SELECT filepath FROM stl_files"),
              std::vector<std::string>{"/data/Models-alt/c.stl"});
    EXPECT_EQ(strings("SELECT dirpath FROM library_folders"),
              std::vector<std::string>{"/data/Models-alt"});
    EXPECT_EQ(strings("SELECT library_folder FROM library_devices"),
              std::vector<std::string>{"/data/Models-alt"})
        << "the drive record goes with the folder";
    // Three files were added with one link in each table, so the one left in each belongs to the
    // sibling's c.stl.
    for (const char* table : {"file_tags", "file_categories", "print_log"}) {
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 1) << table;
    }
    // The ids were kept from the inserts because the rows themselves are gone; the change log
    // still names them.
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_change_log WHERE action = 'deleted' AND file_id IN "
                    "(?, ?)",
                    {Value(static_cast<long long>(a)), Value(static_cast<long long>(b))}),
              2);
    EXPECT_THAT(log_lines(), testing::ElementsAre("  🧹 Cleaned up 2 entries for: /data/Models"));

    clear_log();
    // A second clean-up finds nothing and still succeeds: it logs a count of 0 and no error.
    cleanup("/data/Models");
    EXPECT_THAT(log_lines(), testing::ElementsAre("  🧹 Cleaned up 0 entries for: /data/Models"));
}

TEST_F(FolderCleanupTest, PinsGoByExactPrefixNotByPattern) {
    // The neighbours that must stay are picked to catch a LIKE pattern: there "_" matches any
    // character, so /data/a_b would take /data/axb/in, and ASCII case is ignored, so /data/Models/
    // would take /data/MODELS/Sub.
    for (const char* pin : {"/data/Models/", "/data/Models/Sub", "/data/Models", "/data/Models2/x",
                            "/data/MODELS/Sub", "/data/a_b", "/data/a_b/in", "/data/axb/in"}) {
        add_pin(pin);
    }
    // The trailing slash is part of the prefix. /data/Models/ and /data/Models/Sub start with it
    // and go, while /data/Models is one character short and stays, as does /data/Models2/x. The
    // second call has no slash and removes both the pin equal to it and the one below it.
    cleanup("/data/Models/");
    cleanup("/data/a_b");

    EXPECT_THAT(strings("SELECT path FROM folder_pins ORDER BY path"),
                testing::ElementsAre("/data/MODELS/Sub", "/data/Models", "/data/Models2/x",
                                     "/data/axb/in"));
}

TEST_F(FolderCleanupTest, RefusesTheEmptyFolderAndTheRoot) {
    // Rows stored under exactly these folder values, so that they survive because the clean-up
    // refuses, not because nothing matched.
    add_file("", "/a.stl");
    add_file("/", "/b.stl");
    add_pin("/pinned");
    // "//" counts as the root too. The log line repeats the folder as it was passed, hence a
    // double blank-free gap before the colon for the empty one.
    for (const char* folder : {"", "/", "//"}) {
        clear_log();
        cleanup(folder);
        EXPECT_THAT(log_lines(),
                    testing::ElementsAre(std::string("  ⚠ Cleanup error for ") + folder +
                                         ": refusing to clean up an empty folder or the root"));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM stl_files"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM folder_pins"), 1);
}

TEST_F(FolderCleanupTest, BindsTheIdsOfALargeFolderInChunks) {
    {
        auto conn = db();
        // SQLite limits how many parameters one statement may bind, so the ids of a large folder
        // have to be spread over several statements. Files and prints are inserted on one
        // connection and committed together.
        for (int i = 0; i < 1200; ++i) {
            const std::string path = "/big/f" + std::to_string(i) + ".stl";
            conn.execute(
                "INSERT INTO stl_files (filepath, filename, directory, library_folder) "
                "VALUES (?, 'f.stl', '/big', '/big')",
                {Value(path)});
            conn.execute("INSERT INTO print_log (file_id, printed_at) VALUES (?, 'x')",
                         {Value(static_cast<long long>(conn.last_insert_rowid()))});
        }
        conn.commit();
    }
    cleanup("/big");
    EXPECT_EQ(count("SELECT COUNT(*) FROM stl_files"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM print_log"), 0);
    // 1200 entries for 1200 rows: the chunks neither left out an id nor logged one twice.
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_change_log"), 1200);
}

TEST_F(FolderCleanupTest, TwoCleanUpsOfOneFolderAtOnceRemoveAndLogEachRowOnce) {
    for (int i = 0; i < 30; ++i) add_file("/lib", "/lib/f" + std::to_string(i) + ".stl");
    // This connection changes nothing; it merely holds the write lock, so that both threads reach
    // the database while neither can delete.
    auto writer = db();
    writer.execute("BEGIN IMMEDIATE");  // both clean-ups meet a busy database
    std::thread first([&] { cleanup("/lib"); });
    std::thread second([&] { cleanup("/lib"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both under way
    // Has to come before the joins: the clean-ups cannot write while the lock is held. Once it is
    // gone they take their turns.
    writer.rollback();
    first.join();
    second.join();

    // The two counts belong together: 30 entries rule out double logging, 30 different ids rule
    // out that one row was logged twice and another missed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_change_log"), 30);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT file_id) FROM file_change_log"), 30);
    // Either thread may win, hence the unordered match. The later one must look for its rows after
    // the first has committed, and so reports 0 rather than 30.
    EXPECT_THAT(log_lines(),
                testing::UnorderedElementsAre("  🧹 Cleaned up 30 entries for: /lib",
                                              "  🧹 Cleaned up 0 entries for: /lib"));
}

TEST_F(FolderCleanupTest, DeletesTheFoldersImagesAndOldOrphansAndKeepsWhatOthersOwn) {
    // The folder's files: one with an animated thumbnail, one without any.
    add_file("/lib", "/lib/Gear.stl", Value("Gear_0a1b.gif"), Value("0a1b"));
    // This row names no thumbnail, so its images can be found just by the base made from file name
    // and hash. The name has a second dot in it, and the test asks the real function for the base
    // instead of spelling it out.
    const std::string old_stem = scanner::thumbnail::thumbnail_base("Gear.old.stl", "77aa");
    add_file("/lib", "/lib/Gear.old.stl", Value(), Value("77aa"));
    // The animated image that the row names, and further images built on the same base. The .webp
    // file has that base too but is expected to stay.
    for (const char* name : {"Gear_0a1b.gif", "Gear_0a1b_obj0.png", "Gear_0a1b_obj49.png",
                             "Gear_0a1b_pic19.png", "Gear_0a1b_pic0.webp"}) {
        thumb(name);
    }
    thumb(old_stem + "_pic3.png");
    // Another library's file with its images, and one sharing a thumbnail.
    add_file("/other", "/other/Keep.stl", Value("Keep_99ff.png"), Value("99ff"));
    // Rows of both folders show Shared_1111.png. The clean-up of /lib removes its row, but the
    // image still belongs to the one in /other.
    add_file("/other", "/other/Shared.stl", Value("Shared_1111.png"), Value("1111"));
    add_file("/lib", "/lib/Shared.stl", Value("Shared_1111.png"), Value("1111"));
    for (const char* name : {"Keep_99ff.png", "Keep_99ff_obj3.png", "Keep_99ff_pic0.png",
                             "Keep_99ff.gif", "Shared_1111.png"}) {
        thumb(name);
    }
    // Orphans: old ones go; a fresh one may belong to a row not yet committed.
    thumb("Old_1234.png");
    // Shares its base with Old_1234.png; no row has a thumbnail or a name and hash that lead to
    // either, and both are old, so both go.
    thumb("Old_1234_obj1.png");
    thumb("Fresh_5678.png", false);
    // As old and as ownerless as the two before it, yet kept: the capital extension is not treated
    // as an image of the thumbnail folder.
    thumb("Upper_4444.PNG");

    cleanup("/lib");

    for (const char* gone : {"Gear_0a1b.gif", "Gear_0a1b_obj0.png", "Gear_0a1b_obj49.png",
                             "Gear_0a1b_pic19.png", "Old_1234.png", "Old_1234_obj1.png"}) {
        EXPECT_FALSE(has_thumb(gone)) << gone;
    }
    EXPECT_FALSE(has_thumb(old_stem + "_pic3.png"));
    // Keep_99ff.gif stays although its row names the .png: images are kept by the base that a
    // remaining row accounts for, not just by the exact name in the row.
    for (const char* kept :
         {"Gear_0a1b_pic0.webp", "Keep_99ff.png", "Keep_99ff_obj3.png", "Keep_99ff_pic0.png",
          "Keep_99ff.gif", "Shared_1111.png", "Fresh_5678.png", "Upper_4444.PNG"}) {
        EXPECT_TRUE(has_thumb(kept)) << kept;
    }
    // Three entries are the rows of Gear.stl, Gear.old.stl and Shared.stl. The two orphans are the
    // Old_1234 images; the images that belonged to the folder's own files are not in that number.
    EXPECT_THAT(log_lines(), testing::ElementsAre(
                                 "  🧹 Cleaned up 3 entries for: /lib (+2 orphan thumbnails)"));
}

}  // namespace
