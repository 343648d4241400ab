/*
 * Exercises the tag endpoints: create, update, list, untag and delete, with their answers and
 * stored results. Each test starts without tags, so ids count up from 1 and are written directly
 * into paths and expected bodies. Links between files and tags are inserted by SQL, and queries at
 * the end of several tests confirm that refused requests left no trace.
 */
#include "routes/tags/tag_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "routes/database_routes.h"
#include "routes/tags.h"

namespace {

using Json = nlohmann::ordered_json;
using test_support::execute;
using test_support::query_value;

class TagRoutes : public test_support::RoutesOnDatabase {
  protected:
    TagRoutes() : RoutesOnDatabase(routes::tags::add_routes) {}

    std::int64_t create(const std::string& name) const {
        // Reads the id from the answer, so it is meant for names that will be accepted; a refusal
        // carries only a detail text.
        return client().post("/api/tags", Json{{"name", name}}.dump()).json()["id"];
    }
    void link(std::int64_t file, std::int64_t tag) const {
        execute("INSERT INTO file_tags VALUES (?, ?)",
                {static_cast<long long>(file), static_cast<long long>(tag)});
    }
};

TEST_F(TagRoutes, CreateTrimsNameAndKeepsColour) {
    EXPECT_EQ(client().get("/api/tags").body, "[]");
    // The ideographic space and the tab are trimmed from the name, but the colour is stored as
    // sent. An update, by contrast, does trim the colour.
    const http::TestResponse r =
        client().post("/api/tags", R"({"name": "\u3000 Druck\t", "color": " #f00 "})");
    EXPECT_EQ(r.body, R"({"id":1,"name":"Druck","color":" #f00 "})");
    // Names that differ only in case are two tags.
    EXPECT_EQ(client().post("/api/tags", R"({"name": "druck"})").json()["id"], 2);
    for (const char* blank : {"{}", R"({"name": " \n "})"}) {
        const http::TestResponse refused = client().post("/api/tags", blank);
        EXPECT_EQ(refused.status, 400) << blank;
        EXPECT_EQ(refused.body, R"({"detail":"Tag-Name erforderlich"})");
    }
    // Trimming comes before the comparison, so the blanks do not avoid the conflict.
    const http::TestResponse taken = client().post("/api/tags", R"({"name": " Druck "})");
    EXPECT_EQ(taken.status, 409);
    EXPECT_EQ(taken.body, R"({"detail":"Tag 'Druck' existiert bereits"})");
    // A null name is an invalid body on create, while an update accepts it and keeps the old name.
    EXPECT_EQ(client().post("/api/tags", R"({"name": null})").status, 422);
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM tags").as_int(), 2);
}

TEST_F(TagRoutes, UpdateCases) {
    const std::int64_t a = create("Alt");
    create("Belegt");
    const std::string path = "/api/tags/" + std::to_string(a);
    const struct {
        const char* body;
        int status;
        const char* answer;
    } cases[] = {
        {"{}", 200, R"({"id":1,"name":"Alt","color":""})"},
        {R"({"color": " blau "})", 200, R"({"id":1,"name":"Alt","color":"blau"})"},
        {R"({"name": null, "color": "rot"})", 200, R"({"id":1,"name":"Alt","color":"rot"})"},
        {R"({"name": " Neu "})", 200, R"({"id":1,"name":"Neu","color":"rot"})"},
        {R"({"name": "  ", "color": "x"})", 400, R"({"detail":"Tag-Name erforderlich"})"},
        {R"({"name": "Belegt", "color": "x"})", 409,
         R"({"detail":"Tag 'Belegt' existiert bereits"})"},
        {R"({"name": "Neu"})", 200, R"({"id":1,"name":"Neu","color":"rot"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const http::TestResponse r = client().put(path, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
    }
    // An id that does not exist is answered with just that id.
    EXPECT_EQ(client().put("/api/tags/99", R"({"name": "X"})").body, R"({"id":99})");
    EXPECT_EQ(query_value("SELECT group_concat(name || '/' || color) FROM tags").as_text(),
              "Neu/rot,Belegt/");
}

// Names are capped at 200 characters (not bytes), on create and on rename;
// nothing is stored past the cap.
TEST_F(TagRoutes, RefusesNamesLongerThanTheCap) {
    const std::string at_cap(200, 'a');
    EXPECT_EQ(client().post("/api/tags", Json{{"name", at_cap}}.dump()).status, 200);
    std::string umlauts;
    // Each umlaut takes two bytes in UTF-8, so this name has 200 characters but 400 bytes, and a
    // limit on bytes would refuse it.
    for (int i = 0; i < 200; ++i) umlauts += "\u00e4";
    EXPECT_EQ(client().post("/api/tags", Json{{"name", umlauts}}.dump()).status, 200);
    const std::int64_t tag = create("Kurz");
    for (const std::string& name : {std::string(201, 'b'), std::string(100000, 'c')}) {
        const http::TestResponse created = client().post("/api/tags", Json{{"name", name}}.dump());
        EXPECT_EQ(created.status, 400);
        EXPECT_EQ(created.body, R"x({"detail":"Tag-Name zu lang (höchstens 200 Zeichen)"})x");
        EXPECT_EQ(
            client().put("/api/tags/" + std::to_string(tag), Json{{"name", name}}.dump()).status,
            400);
    }
    EXPECT_EQ(query_value("SELECT MAX(length(name)) FROM tags").as_int(), 200);
    // The renames to 201 and 100000 characters were refused, so the tag still has its first name.
    EXPECT_EQ(
        query_value("SELECT name FROM tags WHERE id=?", {static_cast<long long>(tag)}).as_text(),
        "Kurz");
}

TEST_F(TagRoutes, ListCountsVisibleFilesInBinaryOrder) {
    const std::int64_t upper = create("Bar");
    create("bar");
    create("\u00c4pfel");
    create("Zebra");
    const std::int64_t shown1 = test_support::FileRow("/l").insert();
    const std::int64_t shown2 = test_support::FileRow("/l").insert();
    const std::int64_t hidden = test_support::FileRow("/l").hidden().insert();
    // All three files get the tag, but the list counts only the two visible ones. The later
    // untag-all reports 3, as it removes the hidden file's link too.
    for (const std::int64_t file : {shown1, shown2, hidden}) link(file, upper);
    Json names = Json::array();
    for (const Json& tag : client().get("/api/tags").json()) names.push_back(tag["name"]);
    // Names are ordered by their bytes: capitals come before lower case, and "Ä" follows "bar"
    // because its first UTF-8 byte is above all ASCII letters.
    EXPECT_EQ(names, Json({"Bar", "Zebra", "bar", "\u00c4pfel"}));
    EXPECT_EQ(client().get("/api/tags").json()[0].dump(),
              R"({"id":1,"name":"Bar","color":"","count":2})");

    EXPECT_EQ(client().post("/api/tags/1/untag-all", "").body, R"({"tag_id":1,"removed":3})");
    EXPECT_EQ(client().get("/api/tags").json()[0]["count"], 0);
    // Untagging an unknown tag is no error and reports 0 removed links.
    EXPECT_EQ(client().post("/api/tags/77/untag-all", "").body, R"({"tag_id":77,"removed":0})");
}

TEST_F(TagRoutes, DeleteRemovesLinksAndNeverReusesId) {
    const std::int64_t tag = create("Weg");
    link(test_support::FileRow("/l").insert(), tag);
    EXPECT_EQ(client().del("/api/tags/1").body, R"({"deleted":1})");
    // Deleting an id that never existed is answered like a real deletion.
    EXPECT_EQ(client().del("/api/tags/55").body, R"({"deleted":55})");
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM file_tags").as_int(), 0);
    // The name is free again after the deletion, but the new tag gets id 2, so an old reference to
    // id 1 cannot end up at a different tag.
    EXPECT_EQ(create("Weg"), 2);
    EXPECT_EQ(client().del("/api/tags/x").status, 422);
}

}  // namespace
