/*
 * Checks which verdict detect_change gives for a file on disk, compared with the row and the
 * thumbnail kept for it. Each case writes a file, stores a row that matches it except for one
 * detail, asks for the verdict and then looks at what happened to the row. The file has to exist
 * before its row is stored, because size and time are taken from the disk. The database is reached
 * through several connections, so changes must be committed before another one reads them.
 */
#include "scanner/orchestrator/change_detection.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "scanner/orchestrator/file_status.h"
#include "scanner/orchestrator/scan_fixture.h"

namespace {

using namespace scanner::orchestrator;
using core::sqlite::Value;
using scan_test::Json;
using scan_test::write_bytes;
namespace fs = std::filesystem;

// The row a file would have after it was indexed; each case changes one thing.
struct StoredRow {
    // Hash and thumbnail name belong together: the name carries the hash, and a row where they
    // disagree is processed again.
    Value file_hash = Value("0a1b");
    Value thumbnail_path = Value("model_0a1b.png");
    bool thumbnail_exists = true;
    bool size_differs = false;
    bool time_in_other_form = false;
    // Differs from the scanned library on purpose, so a test can see whether the row was refiled.
    Value library_folder = Value("/other");
};

struct Case {
    const char* name;
    const char* file;
    std::size_t size;
    std::optional<StoredRow> row;
    Verdict verdict;
    Value folder_after;  // library_folder afterwards (rows only)
};

class ChangeDetectionTest : public scan_test::ScanTest {
  protected:
    void store(const std::string& path, const StoredRow& row) {
        const FileStatus status = read_file_status(path);
        std::string modified = file_time_text(status.modified);
        // Position 10 follows a date such as 2024-03-14. A blank there changes the text but not
        // the moment, and the file still counts as changed.
        if (row.time_in_other_form) modified.replace(10, 1, " ");
        auto conn = db();
        conn.execute(
            "INSERT INTO stl_files (filepath, filename, directory, library_folder, filesize, "
            "file_hash, thumbnail_path, file_modified_at) VALUES (?, 'x', 'd', ?, ?, ?, ?, ?)",
            {Value(path), row.library_folder,
             Value(static_cast<long long>(status.size + (row.size_differs ? 1 : 0))), row.file_hash,
             row.thumbnail_path, Value(modified)});
        conn.commit();
        // A row without a thumbnail path needs no file, even though thumbnail_exists keeps its
        // default of true.
        if (row.thumbnail_exists && !row.thumbnail_path.is_null()) {
            write_bytes(fs::path(thumb_dir()) / row.thumbnail_path.as_text(), 4);
        }
    }

    Json row_of(const std::string& path) {
        auto conn = db();
        auto rows = conn.execute("SELECT * FROM stl_files WHERE filepath = ?", {Value(path)});
        return rows.empty() ? Json() : rows.front().to_json();
    }
};

TEST_F(ChangeDetectionTest, DecidesWhatGoesToTheFileProcessor) {
    // Starts from the row of an unchanged file and lets the case alter it, so each case names only
    // its difference.
    auto row = [](auto change) {
        StoredRow stored;
        change(stored);
        return std::optional<StoredRow>(stored);
    };
    // An unchanged file filed under another folder is moved to the scanned one. A row with a NULL
    // folder keeps it, and so do the rows that go to processing or are corrupt.
    const Value moved(library_text());
    const std::vector<Case> cases = {
        {"no row", "a.stl", 684, std::nullopt, Verdict::process_in_stl_batch, Value()},
        {"unchanged", "a.stl", 684, row([](auto&) {}), Verdict::left_out, moved},
        {"unchanged, filed nowhere", "a.stl", 684, row([](auto& r) { r.library_folder = Value(); }),
         Verdict::left_out, Value()},
        {"placeholder hash", "a.stl", 684, row([](auto& r) { r.file_hash = Value(""); }),
         Verdict::process_in_stl_batch, Value("/other")},
        {"hash NULL", "a.stl", 684, row([](auto& r) { r.file_hash = Value(); }),
         Verdict::process_in_stl_batch, Value("/other")},
        {"other size", "a.stl", 684, row([](auto& r) { r.size_differs = true; }),
         Verdict::process_in_stl_batch, Value("/other")},
        {"time in another form", "a.stl", 684, row([](auto& r) { r.time_in_other_form = true; }),
         Verdict::process_in_stl_batch, Value("/other")},
        {"thumbnail file gone", "a.stl", 684, row([](auto& r) { r.thumbnail_exists = false; }),
         Verdict::process_in_stl_batch, Value("/other")},
        {"thumbnail not named by the hash", "a.stl", 684,
         row([](auto& r) { r.thumbnail_path = Value("model_ffff.png"); }),
         Verdict::process_in_stl_batch, Value("/other")},
        {"no thumbnail", "a.stl", 684, row([](auto& r) { r.thumbnail_path = Value(); }),
         Verdict::process_in_stl_batch, Value("/other")},
        {"unchanged and corrupt", "a.stl", 684, row([](auto& r) {
             // A corrupt row has no thumbnail, yet it is left out. Without the special hash the
             // missing thumbnail would send it to processing on each scan, as in the case before.
             r.file_hash = Value("corrupt");
             r.thumbnail_path = Value();
         }),
         Verdict::left_out, Value("/other")},
        {"STL of 134 bytes", "a.stl", 134, std::nullopt, Verdict::process_in_stl_batch, Value()},
        {"3MF of 100 bytes", "a.3mf", 100, std::nullopt, Verdict::process_alone, Value()},
        {"sliced 3MF", "a.gcode.3mf", 300, std::nullopt, Verdict::process_alone, Value()},
        {"OBJ", "a.OBJ", 300, std::nullopt, Verdict::process_alone, Value()},
    };
    // No attributes for any path, so no case here counts as a cloud file.
    const AttributeSource no_attributes = [](const std::string&) {
        return std::optional<std::uint32_t>();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (library() / c.file).string();
        write_bytes(path, c.size);
        {
            // Most cases reuse a.stl, so the row of the case before has to go. The block closes
            // this connection before store opens its own.
            auto conn = db();
            conn.execute("DELETE FROM stl_files");
            conn.commit();
        }
        if (c.row) store(path, *c.row);
        auto conn = db();
        const std::string folder = library_text();
        const std::string thumbs = thumb_dir();
        EXPECT_EQ(detect_change({conn, folder, thumbs, no_attributes}, path), c.verdict);
        // row_of reads through another connection and would not see the new library_folder before
        // this commit.
        conn.commit();
        if (c.row) {
            EXPECT_EQ(row_of(path)["library_folder"], c.folder_after.to_json());
        }
        fs::remove(path);
        // The thumbnail of one case must not survive into the next: "thumbnail file gone" would
        // otherwise find the file left by an earlier case.
        fs::remove_all(thumb_dir());
        fs::create_directories(thumb_dir());
    }
}

TEST_F(ChangeDetectionTest, TooSmallStlIsMarkedCorruptAndACloudFileIsLeftAlone) {
    const std::string tiny = (library() / "tiny.stl").string();
    // One byte below the 134 that the other test sees accepted.
    write_bytes(tiny, 133);
    store(tiny, StoredRow{});
    const std::string remote = (library() / "remote.3mf").string();
    write_bytes(remote, 5000);
    // An empty hash alone would send this file to processing, so leaving it out shows that the
    // cloud attributes take precedence.
    store(remote, StoredRow{.file_hash = Value("")});

    const AttributeSource attributes = [&](const std::string& path) {
        return path == remote ? std::optional<std::uint32_t>(0x40000 | _CLOUD_UNPINNED)
                              : std::nullopt;
    };
    auto conn = db();
    const std::string folder = library_text();
    const std::string thumbs = thumb_dir();
    EXPECT_EQ(detect_change({conn, folder, thumbs, attributes}, tiny), Verdict::left_out);
    EXPECT_EQ(detect_change({conn, folder, thumbs, attributes}, remote), Verdict::left_out);
    conn.commit();

    // The row matched the file in every detail, so the mark comes from the size alone.
    EXPECT_EQ(row_of(tiny)["file_hash"], "corrupt");
    EXPECT_EQ(row_of(tiny)["triangle_count"], 0);
    EXPECT_EQ(row_of(remote)["file_hash"], "") << "a cloud file's row is not touched";
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "  ⚠ tiny.stl: zu klein (133 bytes), übersprungen",
                               "  ☁ remote.3mf: Cloud-Datei (nicht lokal), übersprungen"}));
    // A file that is gone raises an error instead of giving a verdict, so the caller has to handle
    // it.
    EXPECT_THROW(
        detect_change({conn, folder, thumbs, attributes}, (library() / "gone.stl").string()),
        std::filesystem::filesystem_error);
}

}  // namespace
