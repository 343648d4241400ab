/*
 * Checks the two steps by which a user tags files with help: one route suggests categories and
 * tags for a single file, the other stores the links the user confirmed. Suggesting writes
 * nothing; links appear only through apply or a library run. The tests insert rows, post to the
 * routes and compare both the answers and the link tables. Besides the database they depend on the
 * loaded keyword map, which the fixture resets before and after each test.
 */
#include "routes/auto_tag/file_suggestions.h"

#include <gtest/gtest.h>

#include "routes/auto_tag/auto_tag_fixture.h"

namespace {

using test_support::execute;

class FileSuggestions : public test_support::AutoTagRoutes {
  protected:
    http::TestResponse single(std::int64_t file_id) const {
        return client().post("/api/files/" + std::to_string(file_id) + "/auto-tag", "");
    }
    http::TestResponse apply(const std::string& body) const {
        return client().post("/api/auto-tag/apply", body);
    }
};

TEST_F(FileSuggestions, AnswersIdsOfStoredNames) {
    const auto gear_vase = file("Gear_Vase.stl", "/m/Teile");
    const auto tiny = hidden_file("teil.stl");
    // A 5 x 5 x 5 box makes the size, not the name, give the reason.
    execute("UPDATE stl_files SET bbox_x = 5, bbox_y = 5, bbox_z = 5 WHERE id = ?",
            {static_cast<long long>(tiny)});
    // Differs from the suggested name by its first letter's case only, and must not be taken for
    // it.
    execute("INSERT INTO tags (id, name) VALUES (1, 'miniatur')");
    EXPECT_EQ(single(gear_vase).body,
              "{\"file_id\":" + std::to_string(gear_vase) +
                  R"(,"categories":[{"id":1,"name":"Mechanisch"},{"id":2,"name":"Deko"}],)"
                  R"("tags":[],"reasons":["Mechanisch: Keywords [gear]","Deko: Keywords [vase]"],)"
                  R"("confidence":0.7})");
    // no tag of exactly that name: reasons and confidence stay
    EXPECT_EQ(single(tiny).body, "{\"file_id\":" + std::to_string(tiny) +
                                     R"(,"categories":[],"tags":[],)"
                                     R"("reasons":["Geometrie: Miniatur"],"confidence":0.6})");
    execute("INSERT INTO tags (id, name) VALUES (2, 'Miniatur')");
    EXPECT_EQ(single(tiny).json()["tags"].dump(), R"([{"id":2,"name":"Miniatur"}])");

    const http::TestResponse missing = single(999);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"detail":"Datei nicht gefunden"})");
    EXPECT_EQ(client().post("/api/files/x/auto-tag", "").status, 422);
    // After all these calls both link tables are still empty, since the route only suggests.
    EXPECT_EQ(links("file_categories") + links("file_tags"), "");
}

// The single route works with the map as loaded; a run reloads it.
TEST_F(FileSuggestions, UsesTheLoadedKeywordMap) {
    const auto vase = file("Vase.stl");
    EXPECT_EQ(single(vase).json()["categories"].dump(), R"([{"id":2,"name":"Deko"}])");
    // The loaded map still says Deko, and no category has that name any more. The keyword hit
    // therefore stays among the reasons while the category list comes back empty.
    execute("UPDATE categories SET name = 'Dekor' WHERE id = 2");
    const http::TestResponse stale = single(vase);
    EXPECT_EQ(stale.json()["categories"].dump(), "[]");
    EXPECT_EQ(stale.json()["reasons"].dump(), R"(["Deko: Keywords [vase]"])");
    client().post("/api/auto-tag/run", "");
    EXPECT_EQ(single(vase).json()["categories"].dump(), R"([{"id":2,"name":"Dekor"}])");
}

TEST_F(FileSuggestions, ApplyAddsConfirmedLinks) {
    const auto a = file("a.stl");
    const auto b = file("b.stl");
    execute("INSERT INTO tags (id, name) VALUES (1, 'T1'), (2, 'T2')");
    // This link exists beforehand, so the last case below also shows that applying it again does
    // no harm.
    link_category(a, 5);
    const std::string sa = std::to_string(a);
    const std::string sb = std::to_string(b);
    // "applied" counts suggestions, not links. The last case has three, two of them for b, and
    // answers 3 although four links are new: a gets tag 1 and category 2, b gets category 2 and
    // tag 2. The doubled tag 1 and the existing category 5 add none. Entries without ids, or with
    // a null or zero file, count as nothing.
    const struct {
        std::string body;
        const char* answer;
    } cases[] = {
        {"{}", R"({"applied":0})"},
        {R"({"suggestions": []})", R"({"applied":0})"},
        {R"({"suggestions": [{"file_id": )" + sa + "}]}", R"({"applied":0})"},
        {R"({"suggestions": [{"file_id": null, "tag_ids": [1]}, {"file_id": 0, "tag_ids": [1]}]})",
         R"({"applied":0})"},
        {R"({"suggestions": [{"file_id": )" + sa +
             R"(, "tag_ids": [1, 1], "category_ids": [5, 2]},)"
             R"( {"file_id": )" +
             sb + R"(, "category_ids": [2]}, {"file_id": )" + sb + R"(, "tag_ids": [2]}]})",
         R"({"applied":3})"},
    };
    for (const auto& c : cases) EXPECT_EQ(apply(c.body).body, c.answer) << c.body;
    EXPECT_EQ(links("file_categories"), sa + ":2 " + sa + ":5 " + sb + ":2");
    EXPECT_EQ(links("file_tags"), sa + ":1 " + sb + ":2");

    const auto c = file("c.stl");
    const std::string sc = std::to_string(c);
    // Tag 99 does not exist, so the second entry fails after the first one was valid.
    EXPECT_EQ(apply(R"({"suggestions": [{"file_id": )" + sc + R"(, "tag_ids": [1]}, {"file_id": )" +
                    sc + R"(, "tag_ids": [99]}]})")
                  .status,
              500);
    // The request is stored as a whole or not at all: the valid link of c to tag 1 is gone too.
    EXPECT_EQ(links("file_tags"), sa + ":1 " + sb + ":2");
    EXPECT_EQ(apply(R"({"suggestions": [{"file_id": "x"}]})").status, 422);
}

}  // namespace
