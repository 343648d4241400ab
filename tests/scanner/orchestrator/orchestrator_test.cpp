/*
 * Runs whole folder scans through the public scan calls and checks what they leave behind: rows,
 * thumbnail files, log lines and the published progress record. The usual course is to write a
 * small library, start a scan, wait until the worker is idle and read these back. The fixture's
 * processor can be held, made to fail, or made to run a change in mid-scan, which lets the tests
 * stage cancels, queue orders and races at a known point. The tests at the end put the real
 * processor and renderers in its place.
 */
#include "scanner/orchestrator/orchestrator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "core/config.h"
#include "scanner/config.h"
#include "scanner/hashing.h"
#include "scanner/orchestrator/scan_fixture.h"
#include "scanner/renderer/program_discovery.h"
#include "support/tmpfs_mount.h"

namespace {

using namespace scan_test;
namespace orch = scanner::orchestrator;
using core::sqlite::Value;
using testing::ElementsAre;

// The real files of tests/data/real and generated ones around them: twelve
// model files a scan takes, and files it must pass over.
class LibraryScanTest : public ScanTest {
  protected:
    // Eight of the nine copied files are models, the G-code file is not. gen_1.stl, Model.STL,
    // _draft.stl and tiny.stl bring the number to the twelve that many counts below rest on, so a
    // file added here changes those counts.
    void SetUp() override {
        ScanTest::SetUp();
        for (const char* name :
             {"M3_hex_nut.stl", "box.stl", "bunny.stl", "hex_nut.obj", "hex_nut_petg.gcode",
              "pyramid.stl", "torus.stl", "torus_and_nut.3mf", "torus_ascii.stl"}) {
            copy_real(name, library() / name);
        }
        fs::create_directories(library() / "sub" / "deep");
        fs::create_directories(library() / "_drafts");
        write_stl(library() / "sub" / "deep" / "gen_1.stl", 1000);
        // Taken like the others: the extension is matched without regard to case.
        write_stl(library() / "sub" / "Model.STL", 20, 'm');
        write_stl(library() / "_drafts" / "skipped.stl", 10);  // below a hidden folder
        write_stl(library() / ".hidden.stl", 10);
        // A leading underscore hides a folder but not a file. This one is indexed, unlike the file
        // below _drafts and the one whose name starts with a dot.
        write_stl(library() / "_draft.stl", 12, 'd');
        write_bytes(library() / "tiny.stl", 100);  // too small to hold a model
    }

    // In byte order, capitals before "_" before small letters, because that is how the map from
    // rows_of() runs; row_names() can then be compared with it as it is.
    static std::vector<std::string> model_names() {
        return {"M3_hex_nut.stl", "Model.STL", "_draft.stl",        "box.stl",
                "bunny.stl",      "gen_1.stl", "hex_nut.obj",       "pyramid.stl",
                "tiny.stl",       "torus.stl", "torus_and_nut.3mf", "torus_ascii.stl"};
    }

    std::vector<std::string> row_names() const {
        std::vector<std::string> names;
        for (const auto& [name, row] : rows_of(library_text())) names.push_back(name);
        return names;
    }
};

TEST_F(LibraryScanTest, FirstScanIndexesEveryModelFileWithHashThumbnailAndProgress) {
    scan(library_text());

    EXPECT_EQ(row_names(), model_names());
    const auto rows = rows_of(library_text());
    for (const auto& [name, row] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(row["library_folder"], library_text());
        EXPECT_EQ(row["seen"], 0) << "a new file stays marked as new";
        // The undersized file gets a row but no thumbnail and no real hash; its values are checked
        // after the loop.
        if (name == "tiny.stl") continue;
        EXPECT_EQ(row["file_hash"],
                  scanner::hashing::file_hash(row["filepath"].get<std::string>()));
        ASSERT_TRUE(row["thumbnail_path"].is_string());
        EXPECT_TRUE(fs::exists(fs::path(thumb_dir()) / row["thumbnail_path"].get<std::string>()));
        // Eleven different files with one and the same box: these numbers come from the fixture's
        // processor, not from the geometry in the files.
        EXPECT_EQ(row["bbox_x"], 12.346);
        EXPECT_EQ(row["bbox_y"], 0.0);
    }
    // A fixed word in place of the hash marks the file as dealt with, so that a rescan finds it
    // unchanged and does not take it up again.
    EXPECT_EQ(rows.at("tiny.stl")["file_hash"], "corrupt");
    EXPECT_TRUE(rows.at("tiny.stl")["thumbnail_path"].is_null());
    EXPECT_EQ(processor_->batch_calls(), 1u) << "the nine STL files go in one batch";

    const Json state = orch::get_scan_progress();
    EXPECT_EQ(state["running"], false);
    EXPECT_EQ(state["phase"], "idle");
    EXPECT_EQ(state["folder"], library_text());
    EXPECT_EQ(state["total_files"], 12);
    // processed counts each file found, also tiny.stl, which the pre-check settles; done counts
    // those that went through the processor, 12 - 1 = 11. The global pair adds the same up over
    // the run, here a single folder.
    EXPECT_EQ(state["processed"], 12);
    EXPECT_EQ(state["done"], 11);
    EXPECT_EQ(state["errors"], 0);
    EXPECT_EQ(state["queue_total"], 1);
    EXPECT_EQ(state["queue_done"], 1);
    EXPECT_EQ(state["global_processed"], 12);
    EXPECT_EQ(state["global_done"], 11);
    EXPECT_EQ(state["global_total_files"], 12);
    EXPECT_TRUE(state["finished_at"].is_string());
    // Compared as text, which works as long as both are written in one format that sorts by time.
    EXPECT_GE(state["finished_at"].get<std::string>(), state["started_at"].get<std::string>());
    EXPECT_EQ(state["perf_summary"]["total_processed"], 11);
    // Two, with a single 3MF file in the library: the nine STL files of the batch and these two,
    // the 3MF and the OBJ file, make up the 11 above.
    EXPECT_EQ(state["perf_summary"]["tmf_count"], 2);

    EXPECT_EQ(lines_containing("  ◆ Scanning: " + library_text()), 1u);
    EXPECT_EQ(lines_containing("  │ Discovery done: 12 files found, 12 placeholders inserted ("),
              1u);
    EXPECT_EQ(lines_containing("  ⚠ tiny.stl: zu klein (100 bytes), übersprungen"), 1u);
    EXPECT_EQ(lines_containing("  │ Pre-check done: 11 need processing, 1 unchanged"), 1u);
    EXPECT_EQ(lines_containing("  │ Sorted by name (A→Z)"), 1u);
    EXPECT_EQ(lines_containing("  ✓ Scan complete in "), 1u);
    EXPECT_EQ(lines_containing("    12 files indexed ("), 1u);
    EXPECT_EQ(lines_containing("  ┌── Performance Summary"), 1u);
    EXPECT_EQ(lines_containing("  │ P" + std::to_string(::getpid()) + " "), 11u)
        << "one progress line per processed file";
}

TEST_F(LibraryScanTest, RescanOfAnUnchangedLibraryChangesNothing) {
    scan(library_text());
    const auto before = rows_of(library_text());
    // processed() goes on growing from scan to scan, so its length now marks where the entries of
    // the next scan will begin.
    const std::size_t calls = processor_->processed().size();
    clear_log();

    scan(library_text());

    // Compares whole rows, ids included: a row deleted and inserted anew with equal data would be
    // noticed.
    EXPECT_EQ(rows_of(library_text()), before);
    EXPECT_EQ(processor_->processed().size(), calls) << "no file is hashed again";
    EXPECT_EQ(lines_containing("  │ Pre-check done: 0 need processing, 12 unchanged"), 1u);
    // The line names 12 placeholders here as well, although the rows are the same as before: it
    // counts the files offered for insertion, not the rows that came into being.
    EXPECT_EQ(lines_containing("  │ Discovery done: 12 files found, 12 placeholders inserted ("),
              1u);
    EXPECT_EQ(lines_containing("Performance Summary"), 0u);
    const Json state = orch::get_scan_progress();
    EXPECT_EQ(state["processed"], 12);
    EXPECT_EQ(state["done"], 0);
    // Nothing went through the processor, so the summary is null and not a set of zeros.
    EXPECT_TRUE(state["perf_summary"].is_null());
    EXPECT_TRUE(state["storage_error"].is_null());
}

// The listings' plans rest on the planner's statistics: a scan that filled
// the file table leaves them, an unchanged rescan keeps them as they are.
TEST_F(LibraryScanTest, AScanThatChangedTheTableLeavesThePlannerStatistics) {
    const std::string hash_stat = "SELECT stat FROM sqlite_stat1 WHERE idx = 'idx_files_hash'";
    // Drops what an earlier ANALYZE may have left, so that the statistics read below must come
    // from this scan.
    db().execute("DROP TABLE IF EXISTS sqlite_stat1");
    scan(library_text());
    ASSERT_EQ(count("SELECT COUNT(*) FROM (" + hash_stat + ")"), 1);
    // SQLite writes the number of rows in the index, then the average number of rows per distinct
    // value: 12 files, and as their hashes all differ, 1 for each.
    EXPECT_EQ(db().execute(hash_stat).at(0)[0].as_text(), "12 1");

    {
        core::sqlite::Connection conn = db();
        // A planted value serves as a marker. Another ANALYZE would write "12 1" again, so finding
        // "11 1" after the rescan shows that none was run.
        conn.execute("UPDATE sqlite_stat1 SET stat = '11 1' WHERE idx = 'idx_files_hash'");
        conn.commit();
    }
    scan(library_text());
    EXPECT_EQ(db().execute(hash_stat).at(0)[0].as_text(), "11 1")
        << "one row in twelve more is no reason for an ANALYZE";
}

TEST_F(LibraryScanTest, ChangedNewAndDeletedFilesAreHandled) {
    add_library_folder(library_text());
    scan(library_text());
    const auto before = rows_of(library_text());
    const std::string torus_thumb = before.at("torus.stl")["thumbnail_path"];

    write_stl(library() / "bunny.stl", 400, 'b');   // changed content and size
    write_stl(library() / "sub" / "new.stl", 300);  // new
    fs::remove(library() / "torus.stl");            // deleted
    // Takes away just the image; box.stl itself is not touched, so its missing thumbnail alone
    // must bring it back to the processor.
    fs::remove(fs::path(thumb_dir()) / before.at("box.stl")["thumbnail_path"].get<std::string>());
    const std::size_t calls = processor_->processed().size();

    scan(library_text());

    const std::vector<std::string> processed = processor_->processed();
    // Skips the entries of the first scan. The order is left open, since files are worked on in
    // parallel.
    EXPECT_THAT(
        std::vector<std::string>(processed.begin() + static_cast<long>(calls), processed.end()),
        testing::UnorderedElementsAre("box.stl", "bunny.stl", "new.stl"))
        << "a missing thumbnail counts as a change";
    const auto after = rows_of(library_text());
    EXPECT_FALSE(after.contains("torus.stl"));
    EXPECT_TRUE(after.contains("new.stl"));
    EXPECT_NE(after.at("bunny.stl")["file_hash"], before.at("bunny.stl")["file_hash"]);
    // A binary STL file has an 80-byte header, a 4-byte triangle count and 50 bytes per triangle:
    // 84 + 20000 = 20084 bytes.
    EXPECT_EQ(after.at("bunny.stl")["filesize"], 80 + 4 + 400 * 50);
    // The row is updated in place. With a new id, the tags, categories and prints that point at
    // the old one would be lost.
    EXPECT_EQ(after.at("bunny.stl")["id"], before.at("bunny.stl")["id"]);
    EXPECT_FALSE(fs::exists(fs::path(thumb_dir()) / torus_thumb));
    // The row is gone by now, so the id comes from the state read before the removal.
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_change_log WHERE file_id = ? AND action = 'deleted'",
                    {Value(before.at("torus.stl")["id"].get<long long>())}),
              1);
    EXPECT_EQ(lines_containing("  │ Cleanup: 1 gelöschte Dateien aus DB entfernt"), 1u);

    // Statistics count the library after the removal.
    auto conn = db();
    auto folder = conn.execute("SELECT file_count, total_size, last_scan FROM library_folders");
    ASSERT_EQ(folder.size(), 1u);
    // Twelve once more: torus.stl went and new.stl came. tiny.stl is counted as well, as it has a
    // row.
    EXPECT_EQ(folder[0]["file_count"].as_int(), 12);
    EXPECT_EQ(folder[0]["total_size"].as_int(),
              count("SELECT SUM(filesize) FROM stl_files WHERE library_folder = ?",
                    {Value(library_text())}));
    EXPECT_FALSE(folder[0]["last_scan"].is_null());
}

TEST_F(LibraryScanTest, AFileChangedWhileItIsProcessedIsProcessedAgainByTheNextScan) {
    add_library_folder(library_text());
    scan(library_text());
    const auto first = rows_of(library_text());
    // bunny.stl goes in a batch, the 3MF file alone.
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"bunny.stl", [&] { write_stl(library() / "bunny.stl", 400, 'b'); }},
        {"torus_and_nut.3mf", [&] { write_bytes(library() / "torus_and_nut.3mf", 3000, 'z'); }},
    };
    for (const auto& [name, change] : changes) {
        // A different modification time is what makes the second scan process these two unchanged
        // files at all; without it the hook would not be reached. The rewrite in the hook then
        // gives them the current time.
        fs::last_write_time(library() / name,
                            fs::file_time_type::clock::now() - std::chrono::hours(1));
        processor_->after_hashing(name, change);
    }
    scan(library_text());
    // The rows as the second scan left them, before the third one repairs them.
    const auto during = rows_of(library_text());
    const std::size_t calls = processor_->processed().size();
    scan(library_text());
    const auto after = rows_of(library_text());

    const std::vector<std::string> processed = processor_->processed();
    EXPECT_THAT(
        std::vector<std::string>(processed.begin() + static_cast<long>(calls), processed.end()),
        testing::UnorderedElementsAre("bunny.stl", "torus_and_nut.3mf"));
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        const std::string now_hash = scanner::hashing::file_hash(library() / name);
        // The row must hold size and hash of the content that was read. If the new size and time
        // were stored next to the old hash, the next scan would take the file for unchanged and
        // the wrong hash would stay.
        EXPECT_NE(during.at(name)["file_hash"], now_hash);
        EXPECT_NE(during.at(name)["filesize"],
                  static_cast<std::int64_t>(fs::file_size(library() / name)));
        EXPECT_EQ(after.at(name)["file_hash"], now_hash);
        EXPECT_EQ(after.at(name)["filesize"],
                  static_cast<std::int64_t>(fs::file_size(library() / name)));
        // The id lasts through all three scans, so what users attached to the file is kept.
        EXPECT_EQ(after.at(name)["id"], first.at(name)["id"]);
    }
}

TEST_F(LibraryScanTest, RenamedFileKeepsTheUsersData) {
    scan(library_text());
    const std::int64_t old_id = rows_of(library_text()).at("bunny.stl")["id"];
    {
        auto conn = db();
        // User data lives in two places, in columns of the row and in linked tables. Both kinds
        // are filled in, because each has to be carried over to the new row.
        conn.execute(
            "UPDATE stl_files SET favorite=1, rating=4, color_label='red', notes='gut', "
            "tags='[\"x\"]' WHERE id=?",
            {Value(static_cast<long long>(old_id))});
        conn.execute("INSERT INTO tags (name) VALUES ('x')");
        // Tag 1 is the one inserted just before, which counts on the tags table being empty until
        // then.
        conn.execute("INSERT INTO file_tags (file_id, tag_id) VALUES (?, 1)",
                     {Value(static_cast<long long>(old_id))});
        conn.execute("INSERT INTO file_categories (file_id, category_id) VALUES (?, 2)",
                     {Value(static_cast<long long>(old_id))});
        conn.execute("INSERT INTO print_log (file_id, printed_at) VALUES (?, '2024-05-01')",
                     {Value(static_cast<long long>(old_id))});
        conn.commit();
    }
    // Folder and name both change, so the content is what still ties the new file to the old row.
    fs::rename(library() / "bunny.stl", library() / "sub" / "bunny_moved.stl");

    scan(library_text());

    const auto rows = rows_of(library_text());
    ASSERT_FALSE(rows.contains("bunny.stl"));
    const Json& moved = rows.at("bunny_moved.stl");
    EXPECT_EQ(moved["favorite"], 1);
    EXPECT_EQ(moved["rating"], 4);
    EXPECT_EQ(moved["color_label"], "red");
    EXPECT_EQ(moved["notes"], "gut");
    EXPECT_EQ(moved["tags"], "[\"x\"]");
    // The links are looked up under the id the moved file has now, whichever row that is.
    const Value new_id(moved["id"].get<long long>());
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_tags WHERE file_id = ?", {new_id}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_categories WHERE file_id = ?", {new_id}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM print_log WHERE file_id = ?", {new_id}), 1);
    // The total shows that the print was handed over, not copied: a copy would leave two.
    EXPECT_EQ(count("SELECT COUNT(*) FROM print_log"), 1);
    EXPECT_EQ(lines_containing("  │ ↪ bunny.stl → bunny_moved.stl (Benutzerdaten übernommen)"), 1u);
}

TEST_F(LibraryScanTest, FailedHashingWritesASingleFileButNotABatchEntry) {
    // hex_nut.obj goes to the processor alone, bunny.stl in a batch, and a failure ends
    // differently: the single file's row is written with a NULL hash, the batch entry is not
    // written and keeps the empty hash of its placeholder.
    processor_->fail_hashing("hex_nut.obj");
    processor_->fail_hashing("bunny.stl");
    scan(library_text());

    const auto rows = rows_of(library_text());
    EXPECT_TRUE(rows.at("hex_nut.obj")["file_hash"].is_null());
    EXPECT_TRUE(rows.at("hex_nut.obj")["thumbnail_path"].is_null());
    EXPECT_EQ(rows.at("bunny.stl")["file_hash"], "") << "the placeholder stays";
    EXPECT_EQ(lines_containing("⚠ hex_nut.obj  △0"), 1u);
    EXPECT_EQ(lines_containing("⚠ bunny.stl  △0"), 1u);

    const std::size_t calls = processor_->processed().size();
    scan(library_text());
    const std::vector<std::string> processed = processor_->processed();
    // Neither a NULL nor an empty hash counts as done, so a failure that passes heals with the
    // next scan.
    EXPECT_THAT(
        std::vector<std::string>(processed.begin() + static_cast<long>(calls), processed.end()),
        testing::UnorderedElementsAre("bunny.stl", "hex_nut.obj"))
        << "both are processed again";
}

TEST_F(LibraryScanTest, FinalCollectionImportsEmbeddedPrintsAndSkipsABadOne) {
    // Four entries, two prints: the first is complete, the second is no object, the third repeats
    // the time of the first and adds no row, the fourth has an empty support_enabled. A bad entry
    // must not stop the ones after it.
    processor_->embed_prints(
        "torus_and_nut.3mf",
        Json::array({{{"printed_at", "2024-01-01T10:00:00"},
                      {"layer_height", 0.2},
                      {"support_enabled", true}},
                     "not a print",
                     {{"printed_at", "2024-01-01T10:00:00"}},
                     {{"printed_at", "2024-02-01T10:00:00"}, {"support_enabled", ""}}}));
    processor_->hold();  // every result waits for the final collection
    // Started directly, because the test has to act while the scan is still under way and releases
    // the processor itself.
    orch::start_scan(library_text(), db_path(), thumb_dir());
    ASSERT_TRUE(wait_for_line("Pre-check done"));
    processor_->release();
    wait_until_idle();

    auto conn = db();
    auto prints = conn.execute(
        "SELECT printed_at, layer_height_gcode, support_enabled, embedded_in_3mf, status "
        "FROM print_log ORDER BY printed_at");
    ASSERT_EQ(prints.size(), 2u);
    EXPECT_EQ(prints[0]["printed_at"].as_text(), "2024-01-01T10:00:00");
    EXPECT_EQ(prints[0]["layer_height_gcode"].as_real(), 0.2);
    EXPECT_EQ(prints[0]["support_enabled"].as_int(), 1);
    // The empty string is stored as 0, just as true became 1 above.
    EXPECT_EQ(prints[1]["support_enabled"].as_int(), 0);
    EXPECT_EQ(prints[0]["embedded_in_3mf"].as_int(), 1);
    EXPECT_EQ(prints[0]["status"].as_text(), "printed");
    EXPECT_EQ(lines_containing("  │ quillmoor-app: 2 Drucke importiert fuer torus_and_nut.3mf"),
              1u);
}

TEST_F(LibraryScanTest, FilesThatStillExistKeepTheirRowsWhenDiscoveryPassesThemOver) {
    scan(library_text());
    const std::size_t before = rows_of(library_text()).size();
    scanner::config::configure_scanner({true, false, {{(library() / "sub").string()}}});
    // Hidden by its new name, the file is passed over by discovery, and nothing exists under the
    // old path any more. So the row has no file and no successor, and goes.
    fs::rename(library() / "box.stl", library() / ".box.stl");

    scan(library_text());

    const auto rows = rows_of(library_text());
    // Being absent from the discovery list is not enough for a removal; the path has to be gone
    // from disk too. Otherwise excluding a folder would wipe the user's data on the files in it.
    EXPECT_EQ(rows.size(), before - 1) << "only the renamed file's row went";
    EXPECT_TRUE(rows.contains("gen_1.stl")) << "an excluded file is passed over, not vanished";
    EXPECT_TRUE(rows.contains("Model.STL"));
    // 12 less gen_1.stl and Model.STL below the excluded folder and less the renamed box.stl.
    EXPECT_EQ(lines_containing("  │ Discovery done: 9 files found"), 1u);
}

// ---- folders that cannot be trusted keep their rows ----

struct UnavailableCase {
    const char* name;
    // A plain function pointer, so the lambdas passed here cannot capture anything. It runs
    // between two scans, when the rows of the first one exist.
    void (*make_unavailable)(const fs::path& folder);
    // GoogleTest calls this to print a parameter; without it a failure would show the bytes of the
    // struct.
    friend void PrintTo(const UnavailableCase& c, std::ostream* out) { *out << c.name; }
};

class UnavailableFolderTest : public LibraryScanTest,
                              public testing::WithParamInterface<UnavailableCase> {};

TEST_P(UnavailableFolderTest, KeepsItsRows) {
    scan(library_text());
    const auto before = rows_of(library_text());
    GetParam().make_unavailable(library());

    scan(library_text());

    EXPECT_EQ(rows_of(library_text()).size(), before.size());
    // The reason after the colon differs by case, so the check stops at the part they share.
    EXPECT_EQ(lines_containing("  │ ⚠ Cleanup übersprungen: "), 1u);
    EXPECT_EQ(lines_containing("gelöschte Dateien"), 0u);
}

// Leaves the folder itself in place: the scan must find an existing but empty folder, not a
// missing one, which would end much earlier.
void remove_every_entry(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnavailableFolderTest,
    testing::Values(UnavailableCase{"EmptyFolderNotYetRecorded",
                                    [](const fs::path& folder) {
                                        // A database from before the drive
                                        // record: an empty folder may be an
                                        // unmounted drive's mount point.
                                        remove_every_entry(folder);
                                        // A lambda without captures cannot reach the fixture's
                                        // db(), so the connection is opened from the configured
                                        // path.
                                        auto conn = core::sqlite::Connection::open(
                                            core::config::DB_PATH(), std::chrono::seconds(5));
                                        conn.execute("DELETE FROM library_devices");
                                        conn.commit();
                                    }},
                    UnavailableCase{"ReplacedByAFile",
                                    [](const fs::path& folder) {
                                        // The path still exists but is no folder any more, so a
                                        // bare check for existence would let the clean-up go on
                                        // and find each file gone.
                                        fs::remove_all(folder);
                                        write_bytes(folder, 10);
                                    }}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(LibraryScanTest, AFolderTheUserEmptiedOnItsRecordedDriveLosesItsRows) {
    scan(library_text());
    const std::size_t indexed = rows_of(library_text()).size();
    // The same emptying as in the case above, but the drive record that the first scan wrote is
    // left alone. It tells an emptied folder from an unmounted drive, so here the rows may go.
    remove_every_entry(library());

    scan(library_text());

    EXPECT_TRUE(rows_of(library_text()).empty());
    EXPECT_EQ(lines_containing("  │ Cleanup: " + std::to_string(indexed) +
                               " gelöschte Dateien aus DB entfernt"),
              1u);
    EXPECT_EQ(lines_containing("Cleanup übersprungen"), 0u);
}

TEST_F(LibraryScanTest, MissingFolderIsCountedDoneAndChangesNothingElse) {
    scan(library_text());
    const auto rows = rows_of(library_text());
    // Kept for comparison: a missing folder is turned away before the record is set to it, so
    // folder and processed still describe the scan before.
    const Json before = orch::get_scan_progress();

    const std::string missing = (data_dir_.root() / "gone").string();
    scan(missing);

    EXPECT_EQ(lines_containing("  ⚠ Folder not found: " + missing), 1u);
    const Json state = orch::get_scan_progress();
    EXPECT_EQ(state["queue_total"], 1);
    // The missing folder has to count as done; otherwise the run would stay at 0 of 1 for good.
    EXPECT_EQ(state["queue_done"], 1);
    // Back to zero, unlike processed: a new run starts its global counts afresh even when no file
    // is looked at.
    EXPECT_EQ(state["global_processed"], 0);
    EXPECT_EQ(state["phase"], "idle");
    EXPECT_EQ(state["folder"], before["folder"]);
    EXPECT_EQ(state["processed"], before["processed"]);
    EXPECT_EQ(rows_of(library_text()), rows);
}

// ---- cancellation ----

struct CancelCase {
    // Doubles as the test's name suffix and as the switch by which the test decides where to stop
    // the scan, so both places must use the same words.
    const char* name;
    const char* cancelled_line;
    friend void PrintTo(const CancelCase& c, std::ostream* out) { *out << c.name; }
};

class CancelScanTest : public LibraryScanTest, public testing::WithParamInterface<CancelCase> {};

TEST_P(CancelScanTest, StopsTheScanAndRemovesTheFolder) {
    scan(library_text());  // the folder has rows to remove
    const std::string phase = GetParam().name;

    // The scan pauses once at the phase's first call, until released.
    std::promise<void> released;
    // Shared, because the lambda that waits on it gets copied into the services and a plain future
    // cannot be copied.
    std::shared_future<void> release = released.get_future().share();
    // Held through a shared pointer for the same reason: std::function needs a copyable callable,
    // and a promise can only be moved.
    auto entered_signal = std::make_shared<std::promise<void>>();
    std::future<void> entered = entered_signal->get_future();
    auto pause = [entered_signal, release]() mutable {
        // Dropping the pointer lets later calls pass straight through. Without that, the second
        // file or call would set the promise again, which throws.
        if (entered_signal) {
            entered_signal->set_value();
            entered_signal.reset();
            release.wait();
        }
    };
    // Starts from the fixture's own services and replaces one call, so the processor stays the
    // controllable one in each phase.
    orch::ScanServices services = processor_->services();
    if (phase == "Discovery") {
        services.test_renderer = [pause]() mutable {
            pause();
            return std::pair<bool, std::string>{true, "OK"};
        };
    } else if (phase == "PreCheck") {
        services.file_attributes = [pause](const std::string&) mutable {
            pause();
            return std::optional<std::uint32_t>();
        };
    }
    orch::set_scan_services(services);
    // Without this missing image and the rewritten bunny.stl the rescan would find the library
    // unchanged, and the processing phase would have nothing to be caught in.
    fs::remove(fs::path(thumb_dir()) /
               rows_of(library_text()).at("box.stl")["thumbnail_path"].get<std::string>());
    write_stl(library() / "bunny.stl", 30, 'c');  // work for the processing phase
    // Processing is stopped by holding the processor; the two earlier phases are stopped by
    // pause(). Set before the start, or the scan could be through already.
    if (phase == "Processing") processor_->hold();
    clear_log();

    orch::start_scan(library_text(), db_path(), thumb_dir());
    // The processing case has no hooked call to signal its arrival, so the last log line of the
    // phase before stands for it.
    if (phase == "Processing") {
        ASSERT_TRUE(wait_for_line("Pre-check done"));
    } else {
        entered.wait();
    }
    // A change seen during the scan asks for the folder once more; the
    // cancel withdraws that request too.
    orch::start_scan(library_text(), db_path(), thumb_dir());
    orch::cancel_scan(library_text(), db_path(), thumb_dir());
    // Checked while the scan is still stopped: the cancel removes the rows itself and does not
    // wait for the worker.
    EXPECT_TRUE(rows_of(library_text()).empty()) << "the folder leaves the index at once";
    // Both releases are given in each case; the one that nobody waits for has no effect. They must
    // come before the wait, or the worker would never get idle.
    released.set_value();
    processor_->release();
    wait_until_idle();

    EXPECT_EQ(lines_containing(GetParam().cancelled_line), 1u);
    EXPECT_EQ(lines_containing("  🛑 Cancel scan requested: " + library_text()), 1u);
    // The second one is needed because the scan may have written rows or images between the first
    // clean-up and the moment it noticed the cancel.
    EXPECT_EQ(lines_containing("  🧹 Cleaned up "), 2u)
        << "once at the cancel, once after the scan";
    EXPECT_EQ(lines_containing("Scan complete"), 0u);
    EXPECT_EQ(lines_containing("  ⏭ Skipped cancelled folder: " + library_text()), 1u);
    EXPECT_TRUE(rows_of(library_text()).empty());
    const Json state = orch::get_scan_progress();
    EXPECT_EQ(state["running"], false);
    // Two requests were accepted, the scan that was cancelled and the one still waiting. The
    // waiting one is skipped, as logged above, but counts as done so that the queue adds up.
    EXPECT_EQ(state["queue_done"], 2);
    EXPECT_FALSE(orch::is_scan_cancelled(library_text())) << "the worker cleared the mark";
}

INSTANTIATE_TEST_SUITE_P(
    Phases, CancelScanTest,
    testing::Values(CancelCase{"Discovery", "  ⛔ Scan cancelled during discovery"},
                    CancelCase{"PreCheck", "  ⛔ Scan cancelled during pre-check"},
                    CancelCase{"Processing", "  │ ⛔ Scan cancelled during processing"}),
    [](const auto& test) { return std::string(test.param.name); });

// Returns a set because a directory lists its entries in no fixed order; two listings can then be
// compared as they are.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST_F(ScanTest, ACancelledScanRemovesEachRowOnceAndLeavesNoImageOfTheFolderBehind) {
    constexpr int kFiles = 400;
    for (int i = 0; i < kFiles; ++i) {
        // Triangle count and letter repeat after 40 and 26 files, the pair of them only after 520,
        // so none of the 400 files is a twin of another.
        write_stl(library() / ("gen_" + std::to_string(i) + ".stl"), 1 + i % 40,
                  static_cast<char>('a' + i % 26));
    }
    // Another folder holds the same gen_0.stl, whose image has the same name.
    const fs::path other = data_dir_.root() / "other";
    fs::create_directories(other);
    // Same name and same bytes lead to the same image name, so cancelling the first folder must
    // leave this image to the second.
    fs::copy_file(library() / "gen_0.stl", other / "gen_0.stl");
    write_stl(other / "keep.stl", 5, 'k');
    scan(other.string());
    const std::set<std::string> images_of_other = names_in(thumb_dir());
    ASSERT_EQ(images_of_other.size(), 2u);

    // Twenty rounds move the cancel through the scan. Even rounds wait for 1, 31, 61 and so on up
    // to 271 files, which stays below 400; odd rounds hold the processor and cancel after the
    // first call.
    for (int round = 0; round < 20; ++round) {
        // The call list spans all rounds, so each round waits for a number on top of what was
        // there.
        const std::size_t calls = processor_->processed().size();
        const bool hold = round % 2 == 1;  // items still running at the cancel
        if (hold) processor_->hold();
        orch::start_scan(library_text(), db_path(), thumb_dir());
        ASSERT_TRUE(processor_->wait_for_calls(calls + (hold ? 1 : 1 + round * 15)));
        orch::cancel_scan(library_text(), db_path(), thumb_dir());
        processor_->release();
        wait_until_idle();
    }

    // A cancel cleans up twice, and files may finish in between. A row id with two entries would
    // mean that both clean-ups logged the same row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT file_id FROM file_change_log "
                    "GROUP BY file_id HAVING COUNT(*) > 1)"),
              0);
    // Gives the zero above its meaning: with an empty log that check would pass as well.
    EXPECT_GT(count("SELECT COUNT(*) FROM file_change_log"), 0);
    EXPECT_TRUE(rows_of(library_text()).empty());
    EXPECT_EQ(rows_of(other.string()).size(), 2u);
    // Equality covers both mistakes, an image of the cancelled folder left behind and one of the
    // other folder deleted.
    EXPECT_EQ(names_in(thumb_dir()), images_of_other);
}

TEST_F(ScanTest, EmptyCancelIsIgnored) {
    auto conn = db();
    // The row names no library folder, which makes it one that a clean-up for the empty folder
    // would match.
    conn.execute(
        "INSERT INTO stl_files (filepath, filename, directory) VALUES ('/a.stl', 'a.stl', '/')");
    conn.commit();

    orch::cancel_scan("", db_path(), thumb_dir());

    EXPECT_EQ(count("SELECT COUNT(*) FROM stl_files"), 1) << "rows of library folder '' stay";
    EXPECT_TRUE(log_lines().empty());
    EXPECT_FALSE(orch::is_scan_cancelled(""));
}

// ---- queue and run accounting ----

TEST_F(ScanTest, FoldersAreScannedOneAtATimeInQueueOrder) {
    std::vector<std::string> folders;
    for (const char* name : {"a", "b", "c"}) {
        fs::create_directories(library() / name);
        // One file per folder, named after it, so the order of processed files later shows the
        // order of folders.
        write_stl(library() / name / (std::string(name) + ".stl"), 5, name[0]);
        folders.push_back((library() / name).string());
    }
    processor_->hold();
    orch::start_scan(folders[0], db_path(), thumb_dir());
    // The first folder must be in progress, not merely queued, before the others are added: a
    // request for a waiting folder is dropped, one for a folder being scanned is accepted once
    // more.
    ASSERT_TRUE(processor_->wait_for_calls(1));
    orch::start_scan(folders[1], db_path(), thumb_dir());
    orch::start_scan(folders[2], db_path(), thumb_dir());
    orch::start_scan(folders[1], db_path(), thumb_dir());  // already waiting
    orch::start_scan(folders[0], db_path(), thumb_dir());  // being scanned: once more
    orch::start_scan(folders[0], db_path(), thumb_dir());  // waiting again

    Json state = orch::get_scan_progress();
    // The first entry is the folder already being scanned; it stays in the published list until it
    // is done.
    EXPECT_EQ(state["queue"], Json::array({folders[0], folders[1], folders[2], folders[0]}))
        << "republished only when a folder is done";
    EXPECT_EQ(state["queue_total"], 4);
    // Six requests, four lines: the two that were dropped leave no trace in the log.
    EXPECT_EQ(lines_containing("  📋 Queued for scan: "), 4u);

    processor_->release();
    wait_until_idle();
    std::vector<std::string> order;
    for (const std::string& line : log_lines()) {
        const std::string prefix = "  ◆ Scanning: ";
        if (line.starts_with(prefix)) order.push_back(line.substr(prefix.size()));
    }
    EXPECT_EQ(order, (std::vector<std::string>{folders[0], folders[1], folders[2], folders[0]}));
    EXPECT_THAT(processor_->processed(), ElementsAre("a.stl", "b.stl", "c.stl"))
        << "the second scan of a finds it unchanged";
    state = orch::get_scan_progress();
    EXPECT_EQ(state["queue_done"], 4);
    EXPECT_EQ(state["queue"], Json::array());
    // Files looked at, not files worked on: a.stl counts in both scans of its folder, although the
    // processor saw it once.
    EXPECT_EQ(state["global_processed"], 4);
    EXPECT_EQ(orch::scan_state_copy().runs_ended, 1) << "three folders, one run";
}

TEST_F(ScanTest, EveryRunThatEndsIsCountedAlsoAnUnchangedOrMissingOne) {
    write_stl(library() / "a.stl", 3);
    scan(library_text());
    scan(library_text());
    scan((data_dir_.root() / "gone").string());
    // scan() lets each run end before the next begins, so three calls make three runs, whereas
    // folders queued during a run belong to it.
    EXPECT_EQ(orch::scan_state_copy().runs_ended, 3);
    EXPECT_FALSE(orch::get_scan_progress().contains("runs_ended")) << "not part of the record";
}

TEST_F(ScanTest, RunRequestDuringAScanNeverCountsMoreFoldersDoneThanAccepted) {
    const std::string a = (library() / "a").string(), b = (library() / "b").string();
    fs::create_directories(a);
    fs::create_directories(b);
    write_stl(fs::path(a) / "a.stl", 5);
    write_stl(fs::path(b) / "b.stl", 6);
    processor_->hold();
    orch::start_scan(a, db_path(), thumb_dir());
    ASSERT_TRUE(processor_->wait_for_calls(1));

    // The list takes plain strings and objects with a path alike. It asks for two folders, and the
    // scan of a that is still going on is carried over into the new run: 2 + 1 = 3.
    orch::start_scan_all(Json::array({b, {{"path", a}}}), db_path(), thumb_dir());
    Json state = orch::get_scan_progress();
    EXPECT_EQ(state["queue_total"], 3)
        << "the folder being scanned finishes in the new run and is scanned once more";
    EXPECT_EQ(state["queue_done"], 0);

    processor_->release();
    wait_until_idle();
    state = orch::get_scan_progress();
    // Had the carried-over scan been left out of the total, the record would end at 3 of 2.
    EXPECT_EQ(state["queue_done"], 3);
    EXPECT_EQ(state["queue_total"], 3);
}

TEST_F(ScanTest, ScanAllQueuesOnlyNonEmptyPathsAndCountsIndexedRows) {
    {
        auto conn = db();
        for (int i = 0; i < 3; ++i) {
            // Three rows for the listed folder, the last one hidden, so 2 is the count expected as
            // the first estimate of files.
            conn.execute(
                "INSERT INTO stl_files (filepath, filename, directory, library_folder, hidden) "
                "VALUES (?, 'f.stl', '/x', ?, ?)",
                {Value("/x/f" + std::to_string(i)), Value(library_text()), Value(i == 2 ? 1 : 0)});
        }
        conn.commit();
    }
    processor_->hold();
    // The empty string, the object without a path and the one with an empty path are passed over
    // without an error; just the library folder is queued.
    orch::start_scan_all(Json::array({"", {{"x", 1}}, {{"path", ""}}, library_text()}), db_path(),
                         thumb_dir());
    Json state = orch::get_scan_progress();
    EXPECT_EQ(state["queue_total"], 1);
    EXPECT_EQ(state["global_total_files"], 2) << "visible rows of the listed folder";
    EXPECT_TRUE(state["global_started_at"].is_string());
    processor_->release();
    wait_until_idle();

    // An entry that is neither text nor object is an error, in contrast to the empty ones above.
    // The call that does the work is used here, since EXPECT_THROW sees exceptions of its own
    // thread alone.
    EXPECT_THROW(orch::scan_all_folders(Json::array({7}), db_path(), thumb_dir()),
                 std::invalid_argument);
}

TEST_F(ScanTest, StlFilesGoToThePoolInBatchesOfFifty) {
    for (int i = 0; i < 120; ++i) {
        write_stl(library() / ("part_" + std::to_string(i) + ".stl"), 3,
                  static_cast<char>('a' + i % 26));
    }
    scan(library_text());

    // 120 files make two full batches of 50 and a last one of 20.
    EXPECT_EQ(processor_->batch_calls(), 3u);
    EXPECT_EQ(lines_containing("  │ Pre-check done: 120 need processing, 0 unchanged"), 1u);
    EXPECT_EQ(orch::get_scan_progress()["done"], 120);
    EXPECT_EQ(rows_of(library_text()).size(), 120u);
}

// The data folder's drive is full when a scan starts, or fills while it
// processes: the new files cannot be indexed, and the scan's end and its log
// say that the drive is full, once where it was met and at the end.
TEST_F(ScanTest, AScanOnAFullDataDriveSaysThatTheDriveIsFull) {
    SKIP_UNLESS_MOUNTS_ARE_PERMITTED();
    // The mount covers what the fixture had put into the data folder, database included, which is
    // why the paths and the database are set up a second time below.
    const test_support::TmpfsMount data_disk(data_dir_.data());
    // Keeps the messages of the second set-up out of the test's output; the captured text is
    // dropped.
    testing::internal::CaptureStderr();
    core::config::init_paths(data_dir_.app());  // the folders again, on the small drive
    core::database::init_db();
    testing::internal::GetCapturedStderr();
    // Has to follow init_db(): the folder must be recorded in the database on the small drive.
    add_library_folder(library_text());
    for (int i = 0; i < 200; ++i) {
        write_stl(library() / ("part_" + std::to_string(i) + ".stl"), 100 + i);
    }
    // A file on the same drive that uses up its space; deleting it makes room again.
    const fs::path ballast = data_dir_.data() / "ballast";
    const std::string full = "Das Laufwerk des Datenordners ist voll (" +
                             core::config::DATA_DIR().string() +
                             "). Bitte Platz schaffen und erneut versuchen.";

    data_disk.fill(ballast);  // full from the start: the scan ends before its first file
    scan(library_text());
    EXPECT_EQ(orch::get_scan_progress()["storage_error"], full);
    // The two lines differ before the sign, by the bar and by the indentation, so each search
    // finds one of them and neither counts the other.
    EXPECT_EQ(lines_containing("  │ ⚠ " + full), 1u);
    EXPECT_EQ(lines_containing("    ⚠ " + full), 1u) << "the scan's end";

    fs::remove(ballast);
    clear_log();
    // Filling the drive after one file was hashed makes the writes fail in the middle of
    // processing, after discovery could still store its rows.
    processor_->after_hashing("part_0.stl", [&] { data_disk.fill(ballast); });
    scan(library_text());  // fills while the files are processed
    const Json state = orch::get_scan_progress();
    EXPECT_EQ(state["storage_error"], full) << state.dump();
    // How many results get stored before the space runs out is not fixed, so the test asks for
    // some errors and not for a number.
    EXPECT_GT(state["errors"].get<int>(), 0);
    EXPECT_EQ(lines_containing("  │ ⚠ " + full), 1u) << "once, where it was first met";
    EXPECT_EQ(lines_containing("    ⚠ " + full), 1u) << "and at the scan's end";

    fs::remove(ballast);  // room again: the next scan says nothing of it
    scan(library_text());
    // The message belongs to one scan; it must not linger once there is room again.
    EXPECT_TRUE(orch::get_scan_progress()["storage_error"].is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM stl_files WHERE file_hash IS NOT NULL"), 200);
}

TEST(ScanStateTest, FreshStateHasTheTwentyTwoMembersInOrder) {
    // The scan state is shared by the whole process, so a test that ran before could have left its
    // values in it.
    orch::reset_orchestrator_for_testing();
    const Json state = orch::get_scan_progress();
    std::vector<std::string> keys;
    // The expected list is not alphabetical. It can hold only if Json keeps the order of
    // insertion, which nlohmann's default object type does not.
    for (const auto& [key, value] : state.items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("running", "phase", "folder", "total_files", "processed",
                                  "current_file", "errors", "started_at", "finished_at", "queue",
                                  "queue_total", "queue_done", "global_total_files",
                                  "global_processed", "global_started_at", "done", "global_done",
                                  "processing_started_at", "discovery_duration",
                                  "processing_duration", "perf_summary", "storage_error"));
    EXPECT_EQ(state["running"], false);
    EXPECT_EQ(state["phase"], "idle");
    EXPECT_EQ(state["queue"], Json::array());
    EXPECT_TRUE(state["started_at"].is_null());
    EXPECT_TRUE(state["perf_summary"].is_null());
}

// ---- with the real file processor and renderers ----

class RealProcessorScanTest : public LibraryScanTest {
  protected:
    // The order matters: the base sets up the library and the fixture's processor first, and the
    // reset then puts the real services in its place. The search for renderer programs is limited
    // to the app's own folder.
    void SetUp() override {
        LibraryScanTest::SetUp();
        scanner::renderer::reset_discovery(std::vector<fs::path>{BRIMLOW_APP_DIR});
        orch::reset_scan_services();
    }
    // Lifts the limit on the program search, which would otherwise carry over to later tests in
    // the same process.
    void TearDown() override {
        LibraryScanTest::TearDown();
        scanner::renderer::reset_discovery();
    }
};

TEST_F(RealProcessorScanTest, RealFilesScanIntoRowsAndThumbnailsAndARescanChangesNothing) {
    scan(library_text());

    const auto rows = rows_of(library_text());
    EXPECT_EQ(rows.size(), 12u);
    for (const char* name : {"torus.stl", "torus_ascii.stl", "bunny.stl", "hex_nut.obj"}) {
        SCOPED_TRACE(name);
        const Json& row = rows.at(name);
        // Lower bounds instead of exact values, as the numbers now come from real parsing of the
        // files.
        EXPECT_GT(row["triangle_count"].get<std::int64_t>(), 100);
        EXPECT_GT(row["bbox_x"].get<double>(), 0.0);
        ASSERT_TRUE(row["thumbnail_path"].is_string());
        EXPECT_GT(fs::file_size(fs::path(thumb_dir()) / row["thumbnail_path"].get<std::string>()),
                  0u);
        EXPECT_EQ(row["file_hash"],
                  scanner::hashing::file_hash(row["filepath"].get<std::string>()));
    }
    EXPECT_EQ(rows.at("hex_nut.obj")["is_binary"], 0);
    EXPECT_EQ(rows.at("torus_ascii.stl")["is_binary"], 0);
    EXPECT_EQ(rows.at("torus_and_nut.3mf")["file_type"], "3mf");
    EXPECT_EQ(lines_containing("  │ Renderer: trirender + lumrender ⚡"), 1u);
    EXPECT_EQ(orch::get_scan_progress()["errors"], 0);

    // A file without a thumbnail is processed again on every scan;
    // everything else stays.
    auto without_thumbless = [](std::map<std::string, Json> found) {
        std::erase_if(found,
                      [](const auto& row) { return row.second["thumbnail_path"].is_null(); });
        return found;
    };
    // Taken after the first scan, so the comparison covers each row that has a thumbnail, with all
    // its columns.
    const auto before = without_thumbless(rows_of(library_text()));
    clear_log();
    scan(library_text());
    EXPECT_EQ(without_thumbless(rows_of(library_text())), before);
    EXPECT_EQ(before.size() + 1, 12u) << "all but tiny.stl have thumbnails";
}

}  // namespace
