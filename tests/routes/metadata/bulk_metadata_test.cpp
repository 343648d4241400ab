/*
 * Checks the bulk requests that set the favourite flag or change the categories of many files at
 * once. The fixture provides three files and three categories, and links() turns the link table
 * into a short text that tests compare after a request. The recurring questions are how duplicate
 * and unknown ids count, and whether a refused request leaves the links alone.
 */
#include "routes/metadata/bulk_metadata.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "routes/database_routes.h"
#include "routes/metadata.h"

namespace {

using Json = nlohmann::ordered_json;
using test_support::execute;
using test_support::query_value;

class BulkMetadata : public test_support::RoutesOnDatabase {
  protected:
    BulkMetadata() : RoutesOnDatabase(routes::metadata::add_routes) {
        for (int i = 0; i < 3; ++i) files.push_back(test_support::FileRow("/lib").insert());
        // The ids above 100 set these categories apart from others in the table; links() relies on
        // that limit.
        execute("INSERT INTO categories (id, name) VALUES (101, 'A'), (102, 'B'), (103, 'C')");
    }

    // "file:category" pairs of the test categories.
    std::string links() const {
        // The inner ORDER BY gives the pairs a fixed order, and COALESCE turns the NULL for an
        // empty table into an empty text.
        return query_value(
                   "SELECT COALESCE(group_concat(p, ' '), '') FROM (SELECT file_id || ':' "
                   "|| category_id AS p FROM file_categories WHERE category_id > 100 "
                   "ORDER BY file_id, category_id)")
            .as_text();
    }

    void link(std::int64_t file, int category) const {
        execute("INSERT INTO file_categories VALUES (?, ?)",
                {static_cast<long long>(file), category});
    }

    http::TestResponse bulk(const Json& body) const {
        return client().post("/api/files/categories/bulk", body.dump());
    }

    std::vector<std::int64_t> files;
};

TEST_F(BulkMetadata, FavouriteCountsRowsMatched) {
    // A missing favorite means true, and a missing file list means no files.
    EXPECT_EQ(client().post("/api/files/favorite/bulk", "{}").body,
              R"({"updated":0,"favorite":true})");
    // Four ids, but two files: the repeated one counts once and the unknown 999 not at all.
    // Sending the same body again still gives 2, since rows that already have the value are
    // counted too.
    const Json body{{"file_ids", {files[0], files[0], files[1], 999}}};
    EXPECT_EQ(client().post("/api/files/favorite/bulk", body.dump()).body,
              R"({"updated":2,"favorite":true})");
    EXPECT_EQ(client().post("/api/files/favorite/bulk", body.dump()).json()["updated"], 2);
    EXPECT_EQ(query_value(
                  "SELECT group_concat(favorite) FROM (SELECT favorite FROM stl_files ORDER BY id)")
                  .as_text(),
              "1,1,0");
    Json off = body;
    off["favorite"] = false;
    EXPECT_EQ(client().post("/api/files/favorite/bulk", off.dump()).body,
              R"({"updated":2,"favorite":false})");
    EXPECT_EQ(query_value("SELECT SUM(favorite) FROM stl_files").as_int(), 0);
}

TEST_F(BulkMetadata, FavouriteOverManyChunks) {
    std::vector<std::int64_t> ids = files;
    for (int i = 0; i < 117; ++i) ids.push_back(test_support::FileRow("/more").insert());
    // An unknown id on top of the 3 + 117 = 120 real ones. The count has to be the sum over all
    // chunks, not that of the last one.
    ids.push_back(5000);
    const http::TestResponse r =
        client().post("/api/files/favorite/bulk", Json{{"file_ids", ids}}.dump());
    EXPECT_EQ(r.body, R"({"updated":120,"favorite":true})");
    EXPECT_EQ(query_value("SELECT SUM(favorite) FROM stl_files").as_int(), 120);
}

TEST_F(BulkMetadata, CategoryModes) {
    const auto [f0, f1, f2] = std::tuple(files[0], files[1], files[2]);
    link(f0, 101);
    link(f0, 102);
    link(f1, 103);
    // The steps build on each other, so their order matters. From 1:101 1:102 2:103, add gives all
    // three files 103, remove leaves just 1:102, replace gives each file 101 alone, and clear
    // empties the table.
    const struct {
        const char* mode;
        std::vector<int> cats;
        std::string after;
    } steps[] = {
        {"add", {103, 103}, "1:101 1:102 1:103 2:103 3:103"},
        {"remove", {101, 103}, "1:102"},
        {"replace", {101}, "1:101 2:101 3:101"},
        {"clear", {}, ""},
    };
    // ids are the first three rows: 1, 2, 3
    ASSERT_EQ(f0, 1);
    ASSERT_EQ(f2, 3);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.mode);
        const http::TestResponse r = bulk({{"file_ids", {f2, f0, f1, f0, 999}},
                                           {"category_ids", step.cats},
                                           {"mode", step.mode}});
        EXPECT_EQ(r.status, 200);
        // Counts the known files, not the links changed: five ids with one repeated and one
        // unknown make 3.
        EXPECT_EQ(r.json()["updated"], 3);
        EXPECT_EQ(r.json()["mode"], step.mode);
        EXPECT_EQ(links(), step.after);
    }
    // Without a mode the request adds, and the answer lists the categories without repeats.
    EXPECT_EQ(bulk({{"file_ids", {f0}}, {"category_ids", {102, 102}}}).body,
              R"({"updated":1,"mode":"add","category_ids":[102]})");
}

TEST_F(BulkMetadata, RefusedRequestsWriteNothing) {
    // The link that has to survive the refusals below.
    link(files[0], 101);
    // The mode is matched with its letter case, and it is checked even when no files are given.
    // Unknown categories are reported in the order sent, also for clear, which does not need any.
    // The accepted request, marked by a null detail, has to come last because it changes the link;
    // its extra key x is ignored.
    const struct {
        Json body;
        int status;
        const char* detail;
    } cases[] = {
        {{{"file_ids", {files[0]}}, {"category_ids", {101}}, {"mode", "Add"}},
         400,
         "mode muss einer von {'add', 'remove', 'replace', 'clear'} sein"},
        {{{"mode", "wipe"}}, 400, "mode muss einer von {'add', 'remove', 'replace', 'clear'} sein"},
        {{{"file_ids", {files[0]}}, {"mode", "remove"}},
         400,
         "category_ids darf bei diesem Modus nicht leer sein"},
        {{{"file_ids", {files[1]}}, {"category_ids", {102, 99, 77}}},
         400,
         "Ungueltige Kategorie-IDs: [99, 77]"},
        {{{"file_ids", {files[0]}}, {"category_ids", {99}}, {"mode", "clear"}},
         400,
         "Ungueltige Kategorie-IDs: [99]"},
        {{{"file_ids", {files[0]}}, {"category_ids", {102}}, {"mode", "replace"}, {"x", 1}},
         200,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        const http::TestResponse r = bulk(c.body);
        EXPECT_EQ(r.status, c.status);
        if (c.detail) {
            EXPECT_EQ(r.json()["detail"], std::string(c.detail));
            EXPECT_EQ(links(), "1:101");
        }
    }
    EXPECT_EQ(links(), "1:102");
}

// Without files the answer comes before the categories are checked: 99 is refused elsewhere but
// simply echoed here.
TEST_F(BulkMetadata, EmptyFileListAnswersAtOnce) {
    for (const char* mode : {"add", "remove", "replace", "clear"}) {
        EXPECT_EQ(bulk({{"mode", mode}, {"category_ids", {99}}}).body,
                  std::string(R"({"updated":0,"mode":")") + mode + R"(","category_ids":[99]})");
    }
    EXPECT_EQ(bulk(Json::object()).body, R"({"updated":0,"mode":"add","category_ids":[]})");
    // An explicit null is not the same as a missing key and fails validation.
    EXPECT_EQ(bulk({{"file_ids", nullptr}}).status, 422);
}

}  // namespace
