/*
 * Posts different selections to the thumbnail regeneration route and checks what each one does:
 * which rows lose their file_hash, how many files the answer reports, the line on stderr, and the
 * scan requests sent over the channel. The fixture spreads five files over three library folders
 * so that each selection picks a different mix. Before a request the tests give every row a hash,
 * so a NULL afterwards marks a row that this request cleared.
 */
#include <gtest/gtest.h>

#include <set>

#include "routes/scanner_routes/scanner_routes_fixture.h"
#include "support/recording_channel.h"

namespace scanner_routes_test {
namespace {

using test_support::execute;
using test_support::FileRow;
using test_support::query_value;

class RegenerateThumbs : public ScannerRoutes {
  protected:
    void SetUp() override {
        // The names are chosen to catch loose path matching. In an SQL LIKE pattern the underscore
        // of a_b stands for any character and would match aXb, and a_b-alt begins with a_b without
        // lying inside it.
        folders_ = configure_library({"a_b", "aXb", "a_b-alt"});
        const std::string& ab = folders_[0];
        const std::string& axb = folders_[1];
        const std::string& alt = folders_[2];
        tagged_ = FileRow(ab).library(ab).insert();
        favourite_ = FileRow(ab + "/sub").library(ab).type("3mf").favorite().insert();
        unseen_ = FileRow(axb).library(axb).unseen().insert();
        hidden_ = FileRow(axb).library(axb).hidden().insert();
        neighbour_ = FileRow(alt).library(alt).type("obj").insert();
        tag_ = insert_id("INSERT INTO tags (name) VALUES ('t')");
        category_ = insert_id("INSERT INTO categories (name) VALUES ('c-test')");
        // The hidden file carries the tag as well, so the tag case shows that a selection by tag
        // leaves hidden files alone.
        execute("INSERT INTO file_tags (file_id, tag_id) VALUES (?, ?), (?, ?)",
                {tagged_, tag_, hidden_, tag_});
        execute("INSERT INTO file_categories (file_id, category_id) VALUES (?, ?)",
                {favourite_, category_});
    }

    // The row id belongs to the connection that did the insert, so it is read in the same session,
    // before the commit.
    static std::int64_t insert_id(const std::string& sql) {
        return core::database::db_session([&](core::database::Connection& conn) {
            conn.execute(sql);
            const auto id = conn.last_insert_rowid();
            conn.commit();
            return id;
        });
    }

    static std::set<std::int64_t> cleared_rows() {
        std::set<std::int64_t> ids;
        core::database::db_session([&](core::database::Connection& conn) {
            for (const auto& row : conn.execute("SELECT id FROM stl_files WHERE file_hash IS NULL"))
                ids.insert(row["id"].as_int());
        });
        return ids;
    }

    static std::string scan_of(const std::string& folder) {
        return Json{{"evt", "scan_request"}, {"folder", folder}}.dump();
    }

    std::vector<std::string> folders_;
    std::int64_t tagged_ = 0, favourite_ = 0, unseen_ = 0, hidden_ = 0, neighbour_ = 0;
    std::int64_t tag_ = 0, category_ = 0;
};

// Selections by path and the ones for everything also clear the hidden row but do not count it:
// path aXb clears two rows and reports 1, and everything clears five and reports 4.
TEST_F(RegenerateThumbs, EachCriterionClearsItsRowsAndScansTheirFolders) {
    const std::string& ab = folders_[0];
    const std::string& axb = folders_[1];
    const std::string& alt = folders_[2];
    struct Case {
        std::string body;
        std::set<std::int64_t> cleared;
        int affected;
        std::string label;
        std::vector<std::string> scans;
    };
    // A run over everything sends a single request listing all folders, in place of one request
    // per folder.
    const std::string all_folders =
        Json{{"evt", "scan_request"}, {"folders", {ab, axb, alt}}}.dump();
    // When criteria are combined, one wins: tag over path, favorite over new_only. A tag of 0 and
    // a null category count as not given, so that body means everything. A file in a_b/sub leads
    // to a scan of its library folder a_b, but a_b/empty, which has no rows, is scanned itself,
    // and a path outside the library is not scanned at all. The stl case lists aXb first because X
    // sorts before the underscore.
    const std::vector<Case> cases = {
        {Json{{"tag", tag_}, {"path", axb}}.dump(),
         {tagged_},
         1,
         "tag=" + std::to_string(tag_),
         {scan_of(ab)}},
        {Json{{"category", category_}}.dump(),
         {favourite_},
         1,
         "category=" + std::to_string(category_),
         {scan_of(ab)}},
        {R"({"filetype": "stl"})",
         {tagged_, unseen_},
         2,
         "filetype=stl",
         {scan_of(axb), scan_of(ab)}},  // in text order
        {R"({"filetype": "STL"})", {}, 0, "filetype=STL", {}},
        {R"({"favorite": true, "new_only": true})", {favourite_}, 1, "favorites", {scan_of(ab)}},
        {R"({"new_only": true})", {unseen_}, 1, "new", {scan_of(axb)}},
        {Json{{"path", ab}}.dump(), {tagged_, favourite_}, 2, ab, {scan_of(ab)}},
        {Json{{"path", ab + "/"}}.dump(), {tagged_, favourite_}, 2, ab + "/", {scan_of(ab)}},
        {Json{{"path", axb}}.dump(), {unseen_, hidden_}, 1, axb, {scan_of(axb)}},
        {Json{{"path", ab + "/sub"}}.dump(), {favourite_}, 1, ab + "/sub", {scan_of(ab)}},
        {Json{{"path", ab + "/empty"}}.dump(), {}, 0, ab + "/empty", {scan_of(ab + "/empty")}},
        {R"({"path": "/elsewhere"})", {}, 0, "/elsewhere", {}},
        {R"({"tag": 999})", {}, 0, "tag=999", {}},
        {R"({"tag": 0, "category": null})",
         {tagged_, favourite_, unseen_, hidden_, neighbour_},
         4,
         "ALL",
         {all_folders}},
        {"{}", {tagged_, favourite_, unseen_, hidden_, neighbour_}, 4, "ALL", {all_folders}},
    };
    for (const Case& c : cases) {
        execute("UPDATE stl_files SET file_hash = 'h'");
        // A new channel for each case, so its lines come from this request alone.
        test_support::RecordingChannel channel;
        const auto answer = post_quietly("/api/library/regenerate-thumbs", c.body);
        ASSERT_EQ(answer.status, 200) << c.body << answer.body;
        EXPECT_EQ(answer.body,
                  R"({"status":"regenerating","affected":)" + std::to_string(c.affected) + "}")
            << c.body;
        EXPECT_EQ(cleared_rows(), c.cleared) << c.body;
        EXPECT_EQ(_stderr, "  \U0001F504 Regenerating thumbnails for " +
                               std::to_string(c.affected) + " files: " + c.label + "\n")
            << c.body;
        EXPECT_EQ(channel.lines(), c.scans) << c.body;
    }
}

TEST_F(RegenerateThumbs, ManySelectedRowsAreAllCleared) {
    const std::string& ab = folders_[0];
    // The recursion starts at 1 and adds a row while i is below 1200, giving s1.step to
    // s1200.step. The fixture has no other step files, so the counts below are exact.
    execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
        "INSERT INTO stl_files (filepath, filename, directory, library_folder, file_type) "
        "SELECT ? || '/s' || i || '.step', 's' || i || '.step', ?, ?, 'step' FROM n",
        {ab, ab, ab});
    // The insert sets no file_hash; without this step rows that were NULL from the start would
    // pass as cleared.
    execute("UPDATE stl_files SET file_hash = 'h'");
    const auto answer = post_quietly("/api/library/regenerate-thumbs", R"({"filetype": "step"})");
    EXPECT_EQ(answer.json()["affected"], 1200);
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM stl_files WHERE file_type = 'step' "
                          "AND file_hash IS NULL")
                  .as_int(),
              1200);
}

TEST_F(RegenerateThumbs, BodiesThatDoNotFit) {
    // A tag that is no number, a favorite that is no boolean, and a body that is a list, not an
    // object.
    for (const char* body : {R"({"tag": "x"})", R"({"favorite": "maybe"})", "[]"}) {
        EXPECT_EQ(post_quietly("/api/library/regenerate-thumbs", body).status, 422) << body;
    }
}

}  // namespace
}  // namespace scanner_routes_test
