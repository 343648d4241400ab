/*
 * Moves duplicate files into the _duplicates folder through the HTTP routes, then lists, restores
 * and deletes them. Each step is checked in three places that must agree: the files on disk, the
 * rows in the database and the records in _manifest.json. A move takes the file's row out of the
 * database and adds a record, whose uid the later calls use in place of the file id. Further tests
 * cover parallel moves and a database failure halfway through a move.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "routes/duplicates.h"
#include "routes/trash/trash_fixture.h"

namespace {

using namespace trash_test;

// The library helpers of the trash tests, on the duplicate routes.
class DuplicateTrash : public TrashRoutes {
  protected:
    // The base fixture takes the function that registers the routes, so only the duplicate routes
    // are under test.
    DuplicateTrash() : TrashRoutes(routes::duplicates::add_routes) {}

    fs::path lib(const std::string& name) const { return library(name); }
    fs::path dups() const { return _dir.app() / "_duplicates"; }
    // Read from disk on every call, so a test sees the state after its latest request.
    Json manifest() const {
        return util::json_loads(test_support::read_file(dups() / "_manifest.json"));
    }
};

TEST_F(DuplicateTrash, MoveListRestoreRoundTrip) {
    const std::int64_t id = add_file(lib("one"), "cars/a.stl", "copy");
    execute("INSERT INTO tags (name) VALUES ('t')");
    // The first tag in a fresh database has id 1.
    execute("INSERT INTO file_tags (file_id, tag_id) VALUES (?, 1)", {id});
    auto c = client();

    const auto moved = c.post("/api/duplicates/move/" + std::to_string(id), "");
    // The file keeps its path relative to the library, here cars/a.stl, below _duplicates.
    EXPECT_EQ(moved.body, R"({"moved":true,"dest":")" + (dups() / "cars/a.stl").string() + R"("})");
    EXPECT_FALSE(fs::exists(lib("one") / "cars/a.stl"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM stl_files"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_tags"), 0);
    // The row is gone, but its deletion stays on record in the change log.
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_change_log WHERE file_id = ? AND "
                    "action = 'deleted'",
                    {id}),
              1);
    // The loop collects the names in the order stored, so the order of the members is checked as
    // well.
    const Json record = manifest().at(0);
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"uid", "id", "original_path", "trash_path", "filename",
                                        "directory", "library_folder", "moved_at"}));
    // The first move removed the row, so the same id is no longer known.
    EXPECT_EQ(c.post("/api/duplicates/move/" + std::to_string(id), "").body,
              R"({"detail":"File not found"})");

    const auto listed = c.get("/api/duplicates/trash").json();
    EXPECT_EQ(listed["count"], 1);
    // The content "copy" is 4 bytes long.
    EXPECT_EQ(listed["total_size"], 4);
    EXPECT_EQ(listed["files"][0]["filesize"], 4);
    EXPECT_EQ(listed["files"][0]["exists"], true);

    // Another file now occupies the old place. The restore must leave it alone and choose a free
    // name, a_restored_1.stl.
    test_support::write_file(lib("one") / "cars/a.stl", "newcomer");
    const std::string uid = record["uid"];
    EXPECT_EQ(
        c.post("/api/duplicates/restore/" + uid, "").body,
        R"({"restored":true,"path":")" + (lib("one") / "cars/a_restored_1.stl").string() + R"("})");
    // The content shows that the moved file came back and not the newcomer.
    EXPECT_EQ(test_support::read_file(lib("one") / "cars/a_restored_1.stl"), "copy");
    EXPECT_EQ(test_support::read_file(dups() / "_manifest.json"), "[]");
    EXPECT_EQ(c.post("/api/duplicates/restore/" + uid, "").body,
              R"({"detail":"Trash entry not found"})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM stl_files"), 0);  // a later scan indexes it
}

TEST_F(DuplicateTrash, ConcurrentMovesOfSameNamedFilesKeepBothFilesAndRecords) {
    std::vector<std::int64_t> ids;
    // All eight files want the same place, cars/a.stl, but each holds its own number as content.
    for (int i = 0; i < 8; ++i)
        ids.push_back(add_file(lib("lib" + std::to_string(i)), "cars/a.stl", std::to_string(i)));
    std::vector<std::thread> threads;
    // Sized before the threads start: each one writes only its own element, so no lock is needed.
    std::vector<int> statuses(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            statuses[i] =
                client().post("/api/duplicates/move/" + std::to_string(ids[i]), "").status;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(statuses, std::vector<int>(ids.size(), 200));
    EXPECT_EQ(manifest().size(), ids.size());
    // Eight different contents behind the recorded paths prove that no file overwrote another and
    // no two records share one.
    std::set<std::string> contents;
    for (const Json& record : manifest())
        contents.insert(test_support::read_file(record["trash_path"].get<std::string>()));
    EXPECT_EQ(contents.size(), ids.size());
    // The first file keeps a.stl and the other seven take a numbered name, so the last is a_7.stl.
    EXPECT_TRUE(fs::exists(dups() / "cars/a_7.stl"));
}

TEST_F(DuplicateTrash, AFailedCleanUpBringsTheFileBackWithoutARecord) {
    const std::int64_t id = add_file(lib("one"), "a.stl");
    // The trigger makes the deletion of the row fail, so the move breaks off in its database step.
    execute(
        "CREATE TRIGGER fail_cleanup BEFORE DELETE ON stl_files "
        "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    testing::internal::CaptureStderr();
    const auto r = client().post("/api/duplicates/move/" + std::to_string(id), "");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(log.find("[routes.duplicates] DB-Cleanup fehlgeschlagen: injected failure"),
              std::string::npos)
        << log;
    // Everything is as before the request: the file in its library, its row present, no record and
    // no log entry.
    EXPECT_TRUE(fs::exists(lib("one") / "a.stl"));
    EXPECT_EQ(manifest(), Json::array());
    EXPECT_EQ(count("SELECT COUNT(*) FROM stl_files"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_change_log"), 0);
}

TEST_F(DuplicateTrash, DeleteEmptyAndTheEmptyStates) {
    auto c = client();
    EXPECT_EQ(c.get("/api/duplicates/trash").body, R"({"files":[],"count":0,"total_size":0})");
    EXPECT_EQ(c.del("/api/duplicates/trash").body, R"({"deleted":0})");
    // Emptying a trash that holds nothing still leaves a manifest with an empty array.
    EXPECT_EQ(test_support::read_file(dups() / "_manifest.json"), "[]");

    // Three depths, x, y/z and the top level, so that the removal of emptied folders can be
    // checked below.
    c.post("/api/duplicates/move/" + std::to_string(add_file(lib("one"), "x/a.stl")), "");
    c.post("/api/duplicates/move/" + std::to_string(add_file(lib("one"), "y/z/b.stl")), "");
    c.post("/api/duplicates/move/" + std::to_string(add_file(lib("one"), "c.stl")), "");
    // Records stand in the order of the moves, so this one belongs to x/a.stl.
    const std::string first = manifest()[0]["uid"];
    EXPECT_EQ(c.del("/api/duplicates/trash/" + first).body, R"({"deleted":true})");
    EXPECT_EQ(c.del("/api/duplicates/trash/" + first).body,
              R"({"detail":"Trash entry not found"})");
    // A uid is plain text, so a malformed one is simply not found.
    EXPECT_EQ(c.del("/api/duplicates/trash/abc").status, 404);
    fs::remove(dups() / "c.stl");  // removed by hand: not listed, not counted
    // Of the three files one was deleted through the route and one by hand, which leaves
    // y/z/b.stl.
    EXPECT_EQ(c.get("/api/duplicates/trash").json()["count"], 1);
    test_support::write_file(dups() / "stray/keep.stl", "no record");
    // Only b.stl counts as deleted; the record of the missing c.stl goes without being counted.
    EXPECT_EQ(c.del("/api/duplicates/trash").body, R"({"deleted":1})");
    EXPECT_FALSE(fs::exists(dups() / "x"));
    // Both levels are removed, z and then the y it leaves empty, while a folder that still holds a
    // file stays.
    EXPECT_FALSE(fs::exists(dups() / "y"));
    EXPECT_TRUE(fs::exists(dups() / "stray/keep.stl"));
    EXPECT_EQ(test_support::read_file(dups() / "_manifest.json"), "[]");
    // A file id must be a number, so this fails as invalid input and not as an unknown file.
    EXPECT_EQ(c.post("/api/duplicates/move/abc", "").status, 422);
}

}  // namespace
