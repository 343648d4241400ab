/*
 * Checks the requests that change one file: favourite, rating, notes, tags and categories. The
 * fixture inserts one file and two tags, path() builds the address for a member, and links() shows
 * both link tables as one text. Tests compare the answer with what is stored, because the two may
 * differ, for instance with repeated tag ids. Bad values, missing files and unknown ids are told
 * apart by status.
 */
#include "routes/metadata/file_metadata.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "routes/database_routes.h"
#include "routes/metadata.h"

namespace {

using test_support::execute;
using test_support::query_value;

class FileMetadata : public test_support::RoutesOnDatabase {
  protected:
    FileMetadata() : RoutesOnDatabase(routes::metadata::add_routes) {
        file_id = test_support::FileRow("/lib").insert();
        execute("INSERT INTO tags (id, name) VALUES (2, 'zwei'), (4, 'vier')");
    }

    std::string path(const char* member) const {
        return "/api/files/" + std::to_string(file_id) + "/" + member;
    }

    // "tag:category" links of the file, ordered.
    std::string links() const {
        // ?1 stands in both subqueries, so one bound value serves them both. A file without links
        // gives ":", because each missing list becomes an empty text.
        return query_value(
                   "SELECT COALESCE((SELECT group_concat(tag_id) FROM (SELECT tag_id FROM "
                   "file_tags WHERE file_id = ?1 ORDER BY tag_id)), '') || ':' || "
                   "COALESCE((SELECT group_concat(category_id) FROM (SELECT category_id "
                   "FROM file_categories WHERE file_id = ?1 ORDER BY category_id)), '')",
                   {static_cast<long long>(file_id)})
            .as_text();
    }

    std::int64_t file_id = 0;
};

TEST_F(FileMetadata, FavouriteFlipsAndReadsBackIntegers) {
    const std::string id = std::to_string(file_id);
    // The body is empty, since the request only flips the stored value. It answers with 1 or 0,
    // whereas the bulk request answers true or false.
    EXPECT_EQ(client().post(path("favorite"), "").body, R"({"id":)" + id + R"(,"favorite":1})");
    EXPECT_EQ(client().post(path("favorite"), "").body, R"({"id":)" + id + R"(,"favorite":0})");
    const http::TestResponse missing = client().post("/api/files/999/favorite", "");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"detail":"Datei nicht gefunden"})");
    EXPECT_EQ(client().post("/api/files/abc/favorite", "").status, 422);
}

TEST_F(FileMetadata, RatingIsClampedAndStored) {
    // Ratings are held within 0 to 5, so 9 is stored as 5 and -1 as 0. A missing rating means 0
    // and overwrites the 3 stored before it, and digits sent as text are accepted.
    const struct {
        const char* body;
        int stored;
    } cases[] = {{R"({"rating": 9})", 5},
                 {R"({"rating": -1})", 0},
                 {R"({"rating": 3})", 3},
                 {"{}", 0},
                 {R"({"rating": "4"})", 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const http::TestResponse r = client().post(path("rating"), c.body);
        EXPECT_EQ(r.body, R"({"id":)" + std::to_string(file_id) + R"(,"rating":)" +
                              std::to_string(c.stored) + "}");
        EXPECT_EQ(query_value("SELECT rating FROM stl_files").as_int(), c.stored);
    }
    // null is refused, although leaving the key out is allowed.
    EXPECT_EQ(client().post(path("rating"), R"({"rating": null})").status, 422);
}

TEST_F(FileMetadata, NotesAreStoredAsSent) {
    // Neither the blanks at the ends nor the umlaut may be changed on the way to the table and
    // back.
    EXPECT_EQ(client().post(path("notes"), R"({"notes": "  Düse 0.6 "})").json()["notes"],
              "  Düse 0.6 ");
    EXPECT_EQ(query_value("SELECT notes FROM stl_files").as_text(), "  Düse 0.6 ");
    // A body without notes clears the stored text rather than leaving it as it was.
    EXPECT_EQ(client().post(path("notes"), "{}").json()["notes"], "");
    EXPECT_EQ(query_value("SELECT notes FROM stl_files").as_text(), "");
}

// A missing row is reported, not answered as if the value were stored.
TEST_F(FileMetadata, RatingAndNotesOfMissingFileAre404) {
    for (const char* member : {"rating", "notes"}) {
        // An empty object is a valid body for both requests, so the 404 can only come from the
        // missing row.
        const http::TestResponse r = client().post(std::string("/api/files/999/") + member, "{}");
        EXPECT_EQ(r.status, 404) << member;
        EXPECT_EQ(r.body, R"({"detail":"Datei nicht gefunden"})");
    }
}

TEST_F(FileMetadata, TagSetIsReplacedAndEchoed) {
    execute("INSERT INTO categories (id, name) VALUES (50, 'C50'), (51, 'C51')");
    const std::string id = std::to_string(file_id);
    // The answer repeats the list as sent, with its order and repeats, while the table holds each
    // link once: 4, 4, 2 is stored as 2 and 4.
    EXPECT_EQ(client().post(path("tags"), R"({"tag_ids": [4, 4, 2]})").body,
              R"({"id":)" + id + R"(,"tag_ids":[4,4,2]})");
    EXPECT_EQ(client().post(path("categories"), R"({"category_ids": [51, 50, 51]})").body,
              R"({"id":)" + id + R"(,"category_ids":[51,50,51]})");
    EXPECT_EQ(links(), "2,4:50,51");
    // The new set takes the place of the old one, so tag 4 goes. The categories must stay
    // untouched, also when the tag list is empty.
    EXPECT_EQ(client().post(path("tags"), R"({"tag_ids": [2]})").status, 200);
    EXPECT_EQ(links(), "2:50,51");
    EXPECT_EQ(client().post(path("tags"), "{}").body, R"({"id":)" + id + R"(,"tag_ids":[]})");
    EXPECT_EQ(links(), ":50,51");
}

TEST_F(FileMetadata, UnknownIdKeepsEarlierLinks) {
    execute("INSERT INTO categories (id, name) VALUES (50, 'C50')");
    client().post(path("tags"), R"({"tag_ids": [4]})");
    client().post(path("categories"), R"({"category_ids": [50]})");
    // Tag 2 exists and 77 does not. The removal of the old set and the inserts have to take effect
    // together or not at all, otherwise tag 4 would be lost or tag 2 would appear.
    EXPECT_EQ(client().post(path("tags"), R"({"tag_ids": [2, 77]})").status, 500);
    EXPECT_EQ(client().post(path("categories"), R"({"category_ids": [77]})").status, 500);
    EXPECT_EQ(links(), "4:50");
    EXPECT_EQ(client().post(path("tags"), R"({"tag_ids": ["x"]})").status, 422);
    // A missing file fails only when there is a link to insert; with an empty list the same
    // address answers 200.
    EXPECT_EQ(client().post("/api/files/999/tags", R"({"tag_ids": [4]})").status, 500);
    EXPECT_EQ(client().post("/api/files/999/tags", R"({"tag_ids": []})").status, 200);
}

}  // namespace
