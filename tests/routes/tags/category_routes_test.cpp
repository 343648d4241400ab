/*
 * Exercises the category endpoints from request to stored row: trimming, name conflicts, the
 * length cap, counts, partial updates and deletion. Requests go through the test client, while
 * direct SQL sets up states the API does not produce and checks what was stored. Two things
 * outside the category table must follow the writes as well: the cached keyword map and the icon
 * file named after the category id.
 */
#include "routes/tags/category_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "routes/database_routes.h"
#include "routes/tags.h"
#include "scanner/auto_tagger/keyword_map.h"
#include "support/temp_folder.h"

namespace {

using Json = nlohmann::ordered_json;
using test_support::execute;
using test_support::query_value;
namespace auto_tagger = scanner::auto_tagger;

class CategoryRoutes : public test_support::RoutesOnDatabase {
  protected:
    CategoryRoutes() : RoutesOnDatabase(routes::tags::add_routes) {
        // Removes the rows a new database already has. The id counter is not reset by this, so the
        // first category a test creates gets id 9 and the second 10, and the tests rely on these
        // numbers.
        execute("DELETE FROM categories");
        // The map is cached outside the fixture, so it is dropped before and after each test;
        // otherwise keywords from another test's database could show up here.
        auto_tagger::reset_keyword_map_for_testing();
    }
    ~CategoryRoutes() override { auto_tagger::reset_keyword_map_for_testing(); }

    http::TestResponse create(const Json& body) const {
        return client().post("/api/categories", body.dump());
    }
    // Returns the name of the category that the map gives for a keyword, or "-" when the keyword
    // is not in it.
    std::string keyword_owner(const std::string& keyword) const {
        const auto map = auto_tagger::get_keyword_map();
        const auto found = map->find(keyword);
        return found == map->end() ? "-" : found->second;
    }
};

TEST_F(CategoryRoutes, CreateTrimsEveryText) {
    // An icon that is not sent gets the default, whereas a blank one, as in the next case, is
    // stored as empty text.
    EXPECT_EQ(create({{"name", " Deko "}}).body,
              "{\"id\":9,\"name\":\"Deko\",\"icon\":\"\U0001F4C1\",\"keywords\":\"\",\"count\":0}");
    // Only the outer blanks of the keyword text go; those around the inner commas stay as typed.
    EXPECT_EQ(create({{"name", "Vase"}, {"icon", "   "}, {"keywords", " a , b c ,d "}}).body,
              R"({"id":10,"name":"Vase","icon":"","keywords":"a , b c ,d","count":0})");
    // The em space is trimmed too, so this name becomes "Deko" and collides with the first one.
    // Further down, "deko" is accepted because the comparison respects case.
    const http::TestResponse taken = create({{"name", "Deko\u2003"}});
    EXPECT_EQ(taken.status, 409);
    EXPECT_EQ(taken.body, R"({"detail":"Kategorie 'Deko' existiert bereits"})");
    EXPECT_EQ(create(Json::object()).body, R"({"detail":"Kategorie-Name erforderlich"})");
    EXPECT_EQ(create({{"name", " "}}).status, 400);
    EXPECT_EQ(create({{"name", "deko"}}).status, 200);
    EXPECT_EQ(create({{"icon", nullptr}}).status, 422);
}

TEST_F(CategoryRoutes, RefusesNamesLongerThanTheCap) {
    const http::TestResponse refused = create({{"name", std::string(100000, 'x')}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"x({"detail":"Kategorie-Name zu lang (höchstens 200 Zeichen)"})x");
    // Exactly 200 characters pass on create, and 201 are refused on rename. The maximum queried at
    // the end shows that neither refused name was stored.
    const std::int64_t id = create({{"name", std::string(200, 'x')}}).json()["id"];
    EXPECT_EQ(client()
                  .put("/api/categories/" + std::to_string(id),
                       Json{{"name", std::string(201, 'y')}}.dump())
                  .status,
              400);
    EXPECT_EQ(query_value("SELECT MAX(length(name)) FROM categories").as_int(), 200);
}

TEST_F(CategoryRoutes, ListShowsKeywordsAndVisibleCount) {
    create({{"name", "Zahn"}});
    create({{"name", "Auto"}});
    // NULL keywords must be listed as empty text, not as null.
    execute("UPDATE categories SET keywords = NULL WHERE name = 'Zahn'");
    // Two visible files and one hidden file are linked to category 9. The list counts 2, but
    // untag-all removes 3, because hidden links are deleted as well.
    for (const bool hidden : {false, false, true}) {
        test_support::FileRow row("/l");
        if (hidden) row.hidden();
        execute("INSERT INTO file_categories VALUES (?, 9)",
                {static_cast<long long>(row.insert())});
    }
    EXPECT_EQ(
        client().get("/api/categories").body,
        "[{\"id\":10,\"name\":\"Auto\",\"icon\":\"\U0001F4C1\",\"keywords\":\"\",\"count\":0},"
        "{\"id\":9,\"name\":\"Zahn\",\"icon\":\"\U0001F4C1\",\"keywords\":\"\",\"count\":2}]");
    EXPECT_EQ(client().post("/api/categories/9/untag-all", "").body,
              R"({"category_id":9,"removed":3})");
    EXPECT_EQ(client().get("/api/categories").json()[1]["count"], 0);
}

TEST_F(CategoryRoutes, UpdateCases) {
    create({{"name", "Alt"}, {"icon", "A"}, {"keywords", "k"}});
    create({{"name", "Belegt"}});
    const struct {
        const char* body;
        int status;
        const char* answer;
    } cases[] = {
        {"{}", 200, R"({"id":9,"name":"Alt","icon":"A","keywords":"k"})"},
        {R"({"icon": " B "})", 200, R"({"id":9,"name":"Alt","icon":"B","keywords":"k"})"},
        {R"({"keywords": " x, y "})", 200, R"({"id":9,"name":"Alt","icon":"B","keywords":"x, y"})"},
        {R"({"name": " ", "keywords": "z"})", 400, R"({"detail":"Kategorie-Name erforderlich"})"},
        {R"({"name": "Belegt", "icon": "C", "keywords": "z"})", 409,
         R"({"detail":"Kategorie 'Belegt' existiert bereits"})"},
        {R"({"name": "Neu"})", 200, R"({"id":9,"name":"Neu","icon":"B","keywords":"x, y"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const http::TestResponse r = client().put("/api/categories/9", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
    }
    // An unknown id is answered with the id alone and not with an error text.
    EXPECT_EQ(client().put("/api/categories/99", R"({"keywords": "q"})").body, R"({"id":99})");
}

// A loaded keyword map follows every category write.
TEST_F(CategoryRoutes, EveryWriteRefreshesKeywordMap) {
    create({{"name", "Alt"}, {"keywords", "halter"}});
    // This lookup loads the map, so the writes that follow have to refresh a map already in use.
    EXPECT_EQ(keyword_owner("halter"), "Alt");
    client().put("/api/categories/9", R"({"name": "Neu"})");
    EXPECT_EQ(keyword_owner("halter"), "Neu");
    // Both categories now list "halter". Deleting the second must drop "clip", which only it had,
    // and leave "halter" with "Neu".
    create({{"name", "Zweite"}, {"keywords", "halter, clip"}});
    EXPECT_EQ(keyword_owner("clip"), "Zweite");
    client().del("/api/categories/10");
    EXPECT_EQ(keyword_owner("clip"), "-");
    EXPECT_EQ(keyword_owner("halter"), "Neu");
}

TEST_F(CategoryRoutes, DeleteRemovesCachedIcon) {
    create({{"name", "Icon"}});
    const std::filesystem::path icon = core::config::ICON_CACHE_DIR() / "9.svg";
    test_support::write_file(icon, "<svg/>");
    execute("INSERT INTO file_categories VALUES (?, 9)",
            {static_cast<long long>(test_support::FileRow("/l").insert())});
    EXPECT_EQ(client().del("/api/categories/9").body, R"({"deleted":9})");
    EXPECT_FALSE(std::filesystem::exists(icon));
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM file_categories").as_int(), 0);
    // Deleting the same id again gives the same answer, so the call can be repeated.
    EXPECT_EQ(client().del("/api/categories/9").body, R"({"deleted":9})");
}

// The row is gone either way; a stuck icon file is reported, not a failure.
TEST_F(CategoryRoutes, DeleteSucceedsWhenIconCannotBeRemoved) {
    create({{"name", "Icon"}});
    const std::filesystem::path stuck = core::config::ICON_CACHE_DIR() / "9.svg";
    // Creating a file below 9.svg turns that path into a folder with content, which a plain file
    // removal cannot delete.
    test_support::write_file(stuck / "inside", "x");
    testing::internal::CaptureStderr();
    const http::TestResponse r = client().del("/api/categories/9");
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 200);
    // The log must name the icon, since the answer with status 200 gives the caller no hint that
    // it was left behind.
    EXPECT_NE(logged.find("9.svg"), std::string::npos) << logged;
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM categories").as_int(), 0);
}

}  // namespace
