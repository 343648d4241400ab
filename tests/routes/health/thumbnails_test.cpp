// The toolbox's thumbnail tools: the check per file type, the repair that
// asks for a rescan, and the thumbnail folder against the recorded names.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "routes/health/health_fixture.h"
#include "routes/health/thumb_disk.h"
#include "support/recording_channel.h"
#include "support/temp_folder.h"

namespace health_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::FileRow;

// A file of the thumbnail folder, written an hour ago unless fresh.
void thumb_file(const std::string& name, bool fresh = false) {
    const fs::path file = core::config::THUMB_DIR() / name;
    test_support::write_file(file, "png");
    // The time is set back after the write, which would otherwise renew it. The age matters to the
    // cleanup, which spares fresh files.
    if (!fresh) fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

bool in_folder(const std::string& name) { return fs::exists(core::config::THUMB_DIR() / name); }

// Both columns are overwritten after the insert, because the tests need the difference between
// NULL and empty: a null pointer is stored as NULL, "" as an empty string.
std::int64_t row(const char* type, const char* thumbnail, const core::sqlite::Value& hash) {
    const std::int64_t id = FileRow("/lib").type(type).insert();
    set_column(id, "thumbnail_path",
               thumbnail ? core::sqlite::Value(thumbnail) : core::sqlite::Value());
    set_column(id, "file_hash", hash);
    return id;
}

TEST_F(HealthRoutes, ThumbnailCheckClassifiesRowsPerType) {
    EXPECT_EQ(client().get("/api/toolbox/thumbnail-check").body,
              R"({"types":[],"total_missing":0,"thumb_on_disk":0,"thumb_in_db":0})");
    // Rows without a thumbnail are placeholders while their hash is NULL or empty, and
    // processed_no_thumb once they have a real hash. "corrupt" is counted beside has_thumb, so the
    // stl figures 2 + 2 + 1 + 2 exceed the total of 6 by the one row that is in both.
    row("stl", "a.png", "h1");       // has_thumb
    row("stl", "a.png", "corrupt");  // has_thumb and corrupt
    row("stl", nullptr, nullptr);    // placeholder
    row("stl", "", "");              // placeholder
    row("stl", nullptr, "h2");       // processed_no_thumb
    row("stl", nullptr, "corrupt");  // corrupt only
    row("3mf", "b.png", "h3");
    const std::int64_t untyped = row("stl", nullptr, "h4");
    set_column(untyped, "file_type", core::sqlite::Value());
    // b.PNG counts despite its case, f.tmp does not, and sub/x.png is left out because it lies in
    // a subfolder: five files.
    for (const char* name : {"a.png", "b.PNG", "c_obj0.png", "d.gif", "e.webp", "f.tmp"}) {
        thumb_file(name);
    }
    fs::create_directories(core::config::THUMB_DIR() / "sub");
    thumb_file("sub/x.png");

    const Json body = client().get("/api/toolbox/thumbnail-check").json();
    Json types = body["types"];
    // Dumping lets the null type be sorted with the strings: their opening quote comes before the
    // n of null, so null ends last.
    std::sort(types.begin(), types.end(),
              [](const Json& a, const Json& b) { return a["type"].dump() < b["type"].dump(); });
    EXPECT_EQ(types, Json::parse(R"([
        {"type": "3mf", "total": 1, "has_thumb": 1, "placeholder": 0, "processed_no_thumb": 0, "corrupt": 0},
        {"type": "stl", "total": 6, "has_thumb": 2, "placeholder": 2, "processed_no_thumb": 1, "corrupt": 2},
        {"type": null, "total": 1, "has_thumb": 0, "placeholder": 0, "processed_no_thumb": 1, "corrupt": 0}
    ])"));
    // Placeholders and processed rows are added up: 2 + 1 for stl and 1 for the untyped row. The
    // row that is just corrupt is left out.
    EXPECT_EQ(body["total_missing"], 4);
    EXPECT_EQ(body["thumb_on_disk"], 5);
    // Rows are counted, not names: a.png twice and b.png once.
    EXPECT_EQ(body["thumb_in_db"], 3);

    // A missing folder has to read as empty rather than make the request fail.
    fs::remove_all(core::config::THUMB_DIR());
    EXPECT_EQ(client().get("/api/toolbox/thumbnail-check").json()["thumb_on_disk"], 0);
}

TEST_F(HealthRoutes, ThumbnailFixMarksRowsAndReportsWhetherTheScanWasAsked) {
    // Marking means an empty hash on rows without a thumbnail, hidden ones included. NULL and
    // "corrupt" hashes stay as they are. The row whose hash is already empty is counted although
    // nothing changes for it, so repeated calls report 3 again.
    const std::int64_t with_thumb = row("stl", "a.png", "h1");
    const std::int64_t null_hash = row("stl", nullptr, nullptr);
    const std::int64_t broken = row("stl", "", "corrupt");
    const std::int64_t empty_hash = row("stl", nullptr, "");
    const std::int64_t processed = row("stl", "", "h2");
    const std::int64_t hidden = row("3mf", nullptr, "h3");
    set_column(hidden, "hidden", 1);
    const auto hash_of = [](std::int64_t id) {
        return test_support::query_value("SELECT file_hash FROM stl_files WHERE id = ?", {id});
    };

    // No folders configured: the rows are marked, no scan is asked for.
    EXPECT_EQ(client().post("/api/toolbox/thumbnail-fix", "").body,
              R"({"fixed":3,"rescan_started":false})");
    EXPECT_EQ(hash_of(with_thumb), core::sqlite::Value("h1"));
    EXPECT_EQ(hash_of(null_hash), core::sqlite::Value());
    EXPECT_EQ(hash_of(broken), core::sqlite::Value("corrupt"));
    for (std::int64_t id : {empty_hash, processed, hidden}) {
        EXPECT_EQ(hash_of(id), core::sqlite::Value("")) << id;
    }

    // The disabled folder is requested along with the bare string: both reach the scan event, in
    // configured order.
    set_config(R"({"library_folders": [{"path": "/lib", "enabled": false}, "/alt"]})");
    // A channel that is not there: the request goes nowhere.
    EXPECT_EQ(client().post("/api/toolbox/thumbnail-fix", "").body,
              R"({"fixed":3,"rescan_started":false})");
    test_support::RecordingChannel channel;
    EXPECT_EQ(client().post("/api/toolbox/thumbnail-fix", "").body,
              R"({"fixed":3,"rescan_started":true})");
    EXPECT_EQ(channel.lines(),
              (std::vector<std::string>{R"({"evt":"scan_request","folders":["/lib","/alt"]})"}));
}

TEST_F(HealthRoutes, ThumbDiskCheckAndCleanup) {
    EXPECT_EQ(client().get("/api/toolbox/thumb-disk-check").body,
              R"({"on_disk":0,"in_db":0,"orphan_disk":0,"orphan_db":0})");
    EXPECT_EQ(client().post("/api/toolbox/thumb-disk-cleanup", "").body,
              R"({"deleted_from_disk":0,"cleared_from_db":0})");

    // Five rows name four files, since two share d_h.png. Neither c_h.png nor d_h.png is written
    // to disk, which makes them the two missing references.
    FileRow("/lib").thumbnail("a_h.png").insert();
    FileRow("/lib").thumbnail("b_h.webp").insert();
    const std::int64_t gone = FileRow("/lib").thumbnail("c_h.png").insert();
    const std::int64_t shared_1 = FileRow("/lib").thumbnail("d_h.png").insert();
    const std::int64_t shared_2 = FileRow("/lib").thumbnail("d_h.png").insert();
    const struct {
        const char* name;
        bool fresh;
        bool orphan;
        bool kept;
    } files[] = {
        {"a_h.png", false, false, true},       // named by a row
        {"a_h_obj0.png", false, false, true},  // its object render
        {"a_h_obj51.png", false, false, true},
        {"a_h_pic3.gif", false, false, true},  // its animated model picture
        {"a_h_obj1.gif", false, true, false},  // object renders are PNG only
        {"a_h_pic1.PNG", false, true, false},  // variants compare exactly
        {"b_h.webp", false, false, true},      // a named animated preview
        {"c_h_obj0.png", false, false, true},  // spared while its row names c_h.png
        {"orphan.png", false, true, false},
        {"OLD.GIF", false, true, false},
        {"fresh.png", true, true, true},  // a scan may be about to name it
        {"notes.tmp", false, false, true},
    };
    for (const auto& file : files) thumb_file(file.name, file.fresh);
    fs::create_directories(core::config::THUMB_DIR() / "dir.png");  // an orphan, never deleted

    // The twelve are eleven image files and the folder dir.png; notes.tmp does not count. The six
    // orphans are the four old ones plus fresh.png and dir.png.
    EXPECT_EQ(client().get("/api/toolbox/thumb-disk-check").body,
              R"({"on_disk":12,"in_db":4,"orphan_disk":6,"orphan_db":2})");
    // The four old orphans go. The 2 counts names, not rows: three rows are emptied, two of them
    // for d_h.png.
    EXPECT_EQ(client().post("/api/toolbox/thumb-disk-cleanup", "").body,
              R"({"deleted_from_disk":4,"cleared_from_db":2})");
    for (const auto& file : files) EXPECT_EQ(in_folder(file.name), file.kept) << file.name;
    EXPECT_TRUE(in_folder("dir.png"));
    for (std::int64_t id : {gone, shared_1, shared_2}) {
        EXPECT_TRUE(
            test_support::query_value("SELECT thumbnail_path FROM stl_files WHERE id = ?", {id})
                .is_null())
            << id;
    }
    // Now that no row names c_h.png, its object render is an orphan too.
    EXPECT_EQ(client().get("/api/toolbox/thumb-disk-check").body,
              R"({"on_disk":8,"in_db":2,"orphan_disk":3,"orphan_db":0})");
}

TEST_F(HealthRoutes, CleanupDeletesOnlyOldBareFilesOfTheFolder) {
    test_support::write_file(core::config::THUMB_DIR() / ".." / "outside.png", "x");
    thumb_file("old.png");
    thumb_file("new.png", true);
    fs::create_directories(core::config::THUMB_DIR() / "folder.png");
    // The function is given the present time instead of reading the clock, so one value serves the
    // whole list.
    const std::time_t now = std::time(nullptr);
    // The hour-old old.png is the one that goes. A missing file gives false, not an error, so a
    // name that vanished after the listing is simply not counted as deleted.
    const struct {
        const char* name;
        bool deleted;
    } cases[] = {
        {"../outside.png", false}, {"new.png", false}, {"folder.png", false},
        {"missing.png", false},    {"old.png", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(routes::health::_delete_orphan(c.name, now), c.deleted) << c.name;
    EXPECT_TRUE(fs::exists(core::config::THUMB_DIR() / ".." / "outside.png"));
}

TEST_F(HealthRoutes, CleanupClearsOnlyReferencesStillMissing) {
    const std::int64_t written_meanwhile = FileRow("/lib").thumbnail("late.png").insert();
    const std::int64_t missing = FileRow("/lib").thumbnail("gone.png").insert();
    thumb_file("late.png", true);  // written after the folder was listed
    // The list may be outdated when it is applied, so the folder has to be consulted again:
    // late.png is there and keeps its reference, gone.png is not, and the count is 1.
    EXPECT_EQ(routes::health::_clear_missing_references({"late.png", "gone.png"}), 1);
    EXPECT_EQ(test_support::query_value("SELECT thumbnail_path FROM stl_files WHERE id = ?",
                                        {written_meanwhile}),
              core::sqlite::Value("late.png"));
    // The cleared reference becomes NULL, not an empty string.
    EXPECT_TRUE(
        test_support::query_value("SELECT thumbnail_path FROM stl_files WHERE id = ?", {missing})
            .is_null());
}

}  // namespace
}  // namespace health_test
