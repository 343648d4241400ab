/*
 * Applies metadata snapshots to an indexed file and reads back the user fields and the tag and
 * category links. The first test runs several snapshots against one row, and the second checks how
 * entries are matched to existing tags and categories.
 */
#include "routes/trash/snapshot.h"

#include <gtest/gtest.h>

#include "routes/trash/trash_fixture.h"

namespace {

using namespace trash_test;
using routes::trash::_apply_metadata_snapshot;

class Snapshot : public TrashRoutes {};

TEST_F(Snapshot, AppliesUserFieldsByTheirRules) {
    struct Case {
        const char* name;
        const char* snapshot;
        const char* expected;  // rating|favorite|notes|color_label
    };
    const Case cases[] = {
        {"all given", R"({"rating": 3, "favorite": true, "notes": "n", "color_label": "c"})",
         "3|1|n|c"},
        {"all absent", "{}", "0|0||"},
        {"nulls", R"({"rating": null, "favorite": null, "notes": null, "color_label": null})",
         "NULL|0||"},
        {"a number as favourite", R"({"favorite": 1})", "0|1||"},
    };
    // The cases share this row and run in order, so "all absent" after "all given" shows that
    // missing fields are reset to their defaults and don't keep earlier values.
    const std::int64_t id = add_file(library("one"), "a.stl");
    for (const Case& c : cases) {
        _apply_metadata_snapshot(id, util::json_loads(c.snapshot));
        const auto row = core::database::db_session([&](core::database::Connection& conn) {
            // In SQL, joining text with NULL gives NULL, so a null rating is turned into the word
            // first.
            return conn.execute(
                "SELECT COALESCE(CAST(rating AS TEXT), 'NULL') || '|' || favorite || '|' || "
                "notes || '|' || color_label FROM stl_files WHERE id = ?",
                {id})[0][0];
        });
        EXPECT_EQ(row.as_text(), c.expected) << c.name;
    }
}

TEST_F(Snapshot, ResolvesTagsByIdThenNameAndCountsResolvedEntries) {
    const std::int64_t id = add_file(library("one"), "a.stl");
    execute("INSERT INTO tags (name) VALUES ('kept'), ('renamed-now')");
    execute("INSERT INTO categories (name) VALUES ('Teile')");
    const Json snapshot = util::json_loads(R"({
        "tags": [{"id": 1, "name": "kept"}, {"id": 2, "name": "old name"},
                 {"id": 99, "name": "kept"}, {"id": 98, "name": "gone"}, {"id": 1}],
        "categories": [{"id": 55, "name": "Teile"}, {"name": ""}]})");
    // Ids 1 and 2 match directly, the second despite its old name; 99 falls back to the name
    // "kept"; 98 matches nothing; the last entry needs no name. That makes 4 resolved entries but
    // only 2 distinct links.
    EXPECT_EQ(_apply_metadata_snapshot(id, snapshot).dump(), R"({"tags":4,"categories":1})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_tags WHERE file_id = ?", {id}), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_categories WHERE file_id = ?", {id}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 2);  // nothing created
}

}  // namespace
