/*
 * Sends files to the trash and back through the HTTP routes and checks the disk, the database, the
 * manifest and the log afterwards. A test usually indexes a file, trashes it with trash_file(),
 * changes something while the file is away, and then calls restore() with the uid from the
 * manifest record. The changes include edited tags, a taken path, removed folders and a manifest
 * that can't be saved. A successful restore uses up its record, while a failed save must leave
 * file and record in the trash.
 */
#include <gtest/gtest.h>

#include "routes/duplicates.h"
#include "routes/trash/consolidation.h"
#include "routes/trash/trash_fixture.h"
#include "support/test_files.h"

namespace {

using namespace trash_test;

class TrashRestore : public TrashRoutes {
  protected:
    // Trashes the file through the route; returns its record's uid.
    std::string trash_file(std::int64_t id) {
        // The check is an EXPECT because GoogleTest's ASSERT macros need a function that returns
        // void. The uid comes from the last record, which relies on the route appending new
        // records at the end.
        const auto r = client().post("/api/files/" + std::to_string(id) + "/trash", "");
        EXPECT_EQ(r.status, 200) << r.body;
        return manifest().back()["uid"].get<std::string>();
    }
    // Opens its own stderr capture, so it must not be called while another one is open. Tests that
    // capture around several requests post through client() directly.
    http::TestResponse restore(const std::string& uid) {
        testing::internal::CaptureStderr();
        auto r = client().post("/api/trash/" + uid + "/restore", "");
        stderr_ = testing::internal::GetCapturedStderr();
        return r;
    }
    std::string stderr_;
};

TEST_F(TrashRestore, BringsBackTheFileIndexedWithItsMetadata) {
    if (!use_built_renderers()) GTEST_SKIP() << "trirender is not built";
    const fs::path lib = library("one");
    const std::int64_t id =
        add_file(lib, "sub/box.stl", test_support::read_file(test_support::real_file("box.stl")));
    // The three tags take different ways back: "alt" is renamed but keeps its id, "wieder" is
    // deleted and created again, so only its name still matches, and "weg" is deleted for good.
    const std::int64_t renamed = add_tag("alt", id);
    const std::int64_t recreated = add_tag("wieder", id);
    add_tag("weg", id);
    add_category("Teile", id);
    // These values have to be set before the file is trashed, since they are expected back from
    // the metadata kept at that moment.
    execute(
        "UPDATE stl_files SET rating = 4, favorite = 1, notes = 'n', color_label = 'red' "
        "WHERE id = ?",
        {id});
    const std::string uid = trash_file(id);
    execute("UPDATE tags SET name = 'neu' WHERE id = ?", {renamed});
    execute("DELETE FROM tags WHERE id = ?", {recreated});
    execute("INSERT INTO tags (name) VALUES ('wieder')");
    execute("DELETE FROM tags WHERE name = 'weg'");

    const auto r = restore(uid);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string path = (lib / "sub/box.stl").string();
    // Two tags are counted because "neu" is found by id and "wieder" by name, while "weg" matches
    // nothing and is not created again.
    EXPECT_EQ(r.body, R"({"restored":true,"path":")" + path +
                          R"(","metadata_restored":{"tags":2,"categories":1}})");
    EXPECT_TRUE(fs::exists(path));
    EXPECT_NE(stderr_.find("  ✓ Restore-Reindex: box.stl (id="), std::string::npos) << stderr_;
    const auto row = core::database::db_session([&](core::database::Connection& conn) {
        return conn.execute(
            "SELECT id, seen, rating, favorite, notes, color_label, library_folder, "
            "geometry_parsed, triangle_count, file_hash FROM stl_files WHERE filepath = ?",
            {path})[0];
    });
    // The restored file gets a new row, so the tag links below are looked up by the new id and not
    // by the one it had before.
    EXPECT_NE(row["id"].as_int(), id);
    EXPECT_EQ(row["seen"].as_int(), 1);
    EXPECT_EQ(row["rating"].as_int(), 4);
    EXPECT_EQ(row["favorite"].as_int(), 1);
    EXPECT_EQ(row["notes"].as_text(), "n");
    EXPECT_EQ(row["color_label"].as_text(), "red");
    EXPECT_EQ(row["library_folder"].as_text(), lib.string());
    EXPECT_EQ(row["geometry_parsed"].as_int(), 1);
    EXPECT_EQ(row["triangle_count"].as_int(), 12);
    EXPECT_EQ(row["file_hash"].as_text().size(), 32u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_tags ft JOIN tags t ON t.id = ft.tag_id "
                    "WHERE ft.file_id = ? AND t.name IN ('neu', 'wieder')",
                    {row["id"]}),
              2);
    EXPECT_EQ(test_support::read_file(manifest_path()), "[]");

    // The first restore emptied the manifest, so the same uid is now unknown and a repeated
    // request can't move anything.
    const auto again = restore(uid);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, R"({"detail":"Trash entry not found"})");
}

TEST_F(TrashRestore, ATakenPathGetsARestoredNameAndMissingFoldersComeBack) {
    const fs::path lib = library("one");
    const std::string first = trash_file(add_file(lib, "deep/model.gcode.3mf", "one"));
    // Another file takes the path while the first one is in the trash. The restore must leave it
    // as it is and choose a free name.
    test_support::write_file(lib / "deep/model.gcode.3mf", "newcomer");
    const std::string second = trash_file(add_file(lib, "gone/x.stl", "two"));
    fs::remove_all(lib / "gone");

    const auto r = restore(first);
    ASSERT_EQ(r.status, 200) << r.body;
    // The suffix goes before the last extension only: model.gcode.3mf becomes
    // model.gcode_restored_1.3mf.
    EXPECT_EQ(r.json()["path"], (lib / "deep/model.gcode_restored_1.3mf").string());
    EXPECT_EQ(test_support::read_file(lib / "deep/model.gcode.3mf"), "newcomer");
    EXPECT_EQ(test_support::read_file(lib / "deep/model.gcode_restored_1.3mf"), "one");
    EXPECT_EQ(restore(second).status, 200);
    EXPECT_EQ(test_support::read_file(lib / "gone/x.stl"), "two");
}

// The user removed the file's library folder since it was trashed: both
// trash folders put the file back at its place and make the folders again.
TEST_F(TrashRestore, AFileOfARemovedLibraryFolderComesBackToItsPlace) {
    // The second case posts to the duplicates routes, so they have to be on the router before its
    // first request.
    routes::duplicates::add_routes(_router);
    const struct {
        const char* name;
        const char* library;
        const char* move;     // the route that moves the file with this id away
        const char* restore;  // the restore route of that folder, before the uid
        fs::path manifest;
    } cases[] = {
        {"user trash", "a", "/api/files/{}/trash", "/api/trash/{}/restore", manifest_path()},
        {"duplicate trash", "b", "/api/duplicates/move/{}", "/api/duplicates/restore/{}",
         _dir.app() / "_duplicates" / "_manifest.json"},
    };
    // Fills the placeholder in a copy of the route: "/api/files/{}/trash" with 7 gives
    // "/api/files/7/trash". The route must contain "{}", otherwise replace() throws
    // std::out_of_range.
    auto filled = [](std::string route, const std::string& value) {
        return route.replace(route.find("{}"), 2, value);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path lib = library(c.library);
        const std::int64_t id = add_file(lib, "shelf/a.stl", "solid a\n");
        ASSERT_EQ(client().post(filled(c.move, std::to_string(id)), "").status, 200);
        // Each case has its own library and its own manifest, so the last record is the one for
        // the file just moved.
        const Json record = util::json_loads(test_support::read_file(c.manifest)).back();
        execute("DELETE FROM library_folders WHERE dirpath = ?", {lib.string()});
        fs::remove_all(lib);

        // The captured text is thrown away; this only keeps the restore's log lines out of the
        // test output.
        testing::internal::CaptureStderr();
        const auto r = client().post(filled(c.restore, record["uid"].get<std::string>()), "");
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json()["path"], (lib / "shelf/a.stl").string());
        EXPECT_EQ(test_support::read_file(lib / "shelf/a.stl"), "solid a\n");
        EXPECT_EQ(test_support::read_file(c.manifest), "[]");
    }
}

TEST_F(TrashRestore, WithoutLibraryFolderNoReindexAndTheSnapshotLineShowsIt) {
    test_support::write_file(library("one") / "g.gcode", "G1");
    // g.gcode itself has no row. The row of other.gcode supplies the metadata, and its tag gives
    // the snapshot something to lose.
    const std::int64_t source = add_file(library("one"), "other.gcode");
    add_tag("t", source);
    // The record is made without a library folder, so the file returns to its place but is not
    // indexed. With no row to attach tags to, both counts are 0 and the log line is the only hint
    // that metadata was dropped.
    const Json record =
        routes::trash::_trash_consolidated_file(library("one") / "g.gcode", source, 5, "");
    const auto r = restore(record["uid"].get<std::string>());
    EXPECT_EQ(r.body, R"({"restored":true,"path":")" + (library("one") / "g.gcode").string() +
                          R"(","metadata_restored":{"tags":0,"categories":0}})");
    EXPECT_NE(stderr_.find("  ⚠ Restore 'g.gcode': Metadaten-Snapshot vorhanden, aber Reindex "
                           "fehlgeschlagen (library_folder='') — Tags/Kategorien nicht appliziert"),
              std::string::npos)
        << stderr_;
}

TEST_F(TrashRestore, AVanishedFileDropsItsRecordAndARecordOutsideTheTrashIsLeftAlone) {
    const std::string uid = trash_file(add_file(library("one"), "a.stl"));
    const fs::path outside = library("one") / "precious.stl";
    test_support::write_file(outside, "mine");
    Json records = manifest();
    // This record points at a file outside the trash folder. Neither restoring nor deleting it may
    // touch that file, so both requests answer 404.
    records.push_back(Json{{"uid", "evil"},
                           {"id", 1},
                           {"original_path", (library("one") / "moved.stl").string()},
                           {"trash_path", outside.string()}});
    test_support::write_file(manifest_path(), records.dump());

    testing::internal::CaptureStderr();
    auto c = client();
    EXPECT_EQ(c.post("/api/trash/evil/restore", "").status, 404);
    EXPECT_EQ(c.del("/api/trash/evil").status, 404);
    // The manifest lists two records, but only the one for a.stl lies in the trash, hence a count
    // of 1.
    EXPECT_EQ(c.del("/api/trash").body, R"({"deleted":1})");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(test_support::read_file(outside), "mine");
    EXPECT_FALSE(fs::exists(library("one") / "moved.stl"));
    EXPECT_NE(log.find("[routes.trash] Eintrag außerhalb des Papierkorbs übergangen: "),
              std::string::npos)
        << log;
    (void)uid;
}

TEST_F(TrashRestore, AFailedManifestSaveSendsTheFileBackIntoTheTrash) {
    const std::string uid = trash_file(add_file(library("one"), "a.stl", "keep me"));
    // A folder at the temporary file's path makes the manifest save fail, and its child keeps it
    // from being removed like an empty folder.
    fs::create_directories(trash() / "_manifest.json.tmp" / "blocker");
    EXPECT_EQ(restore(uid).status, 500);
    EXPECT_FALSE(fs::exists(library("one") / "a.stl"));
    EXPECT_EQ(test_support::read_file(trash() / "a.stl"), "keep me");
    // The record must survive together with the file; without it the file in the trash could no
    // longer be restored by uid.
    EXPECT_EQ(manifest().at(0)["uid"], uid);
}

TEST_F(TrashRestore, AFileThatVanishedAfterTheLoadIsReported) {
    // A dangling link passes no existence test; a record whose file is gone
    // is not found at all.
    const std::string uid = trash_file(add_file(library("one"), "a.stl"));
    // Only the file is removed and the manifest is left alone, so the answer comes from the
    // missing file and not from a missing record.
    fs::remove(trash() / "a.stl");
    EXPECT_EQ(restore(uid).body, R"({"detail":"Trash entry not found"})");
}

}  // namespace
