/*
 * Checks the built-in list of suggested categories and the two calls that count and import the
 * ones not yet present. The list test fixes its size, order and some exact texts; the route tests
 * import into a database that already holds other categories. An import only adds rows, so a
 * repeated call adds none and existing categories keep their own values.
 */
#include "routes/tags/suggested_categories.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "routes/database_routes.h"
#include "routes/tags.h"
#include "scanner/auto_tagger/keyword_map.h"

namespace {

using routes::tags::SUGGESTED_CATEGORIES;
using test_support::execute;
using test_support::query_value;

class SuggestedCategories : public test_support::RoutesOnDatabase {
  protected:
    SuggestedCategories() : RoutesOnDatabase(routes::tags::add_routes) {
        // The import test reads the keyword map, which outlives a fixture, so it is reset on entry
        // and on exit.
        scanner::auto_tagger::reset_keyword_map_for_testing();
    }
    ~SuggestedCategories() override { scanner::auto_tagger::reset_keyword_map_for_testing(); }

    std::string check() const { return client().get("/api/categories/suggestions").body; }
    std::string import() const { return client().post("/api/categories/suggestions", "").body; }
};

TEST(SuggestedCategoryList, HoldsThirtyDistinctEntriesWith167Keywords) {
    std::set<std::string_view> names;
    std::size_t keywords = 0;
    for (const auto& entry : SUGGESTED_CATEGORIES) {
        names.insert(entry.name);
        // Keywords are counted as commas plus one, so "a,b,c" would count as 3.
        keywords += 1 + static_cast<std::size_t>(
                            std::count(entry.keywords.begin(), entry.keywords.end(), ','));
    }
    EXPECT_EQ(names.size(), 30u);
    EXPECT_EQ(keywords, 167u);
    // The literal is split because a hex escape takes in all hex digits that follow, and the "c"
    // of "che" would be read as part of it.
    EXPECT_EQ(SUGGESTED_CATEGORIES[4].name,
              "K\xC3\xBC"
              "che");
    EXPECT_EQ(SUGGESTED_CATEGORIES[4].icon, "\xF0\x9F\x8D\xBD\xEF\xB8\x8F");
    EXPECT_EQ(SUGGESTED_CATEGORIES[4].keywords,
              "kitchen,k\xC3\xBC"
              "che,utensil,l\xC3\xB6"
              "ffel,gabel");
    EXPECT_EQ(SUGGESTED_CATEGORIES[29].icon, "\xE2\x9B\x93\xEF\xB8\x8F");
}

TEST_F(SuggestedCategories, ImportsMissingOnesOnce) {
    // None of the categories a new database starts with has a suggested name, so all 30 are open.
    EXPECT_EQ(check(), R"({"missing":30,"total":30})");
    EXPECT_EQ(import(), R"({"ok":true,"added":30,"total":30})");
    EXPECT_EQ(check(), R"({"missing":0,"total":30})");
    EXPECT_EQ(import(), R"({"ok":true,"added":0,"total":30})");
    EXPECT_EQ(
        query_value("SELECT icon || '|' || keywords FROM categories WHERE name = ?", {"K\xC3\xBC"
                                                                                      "che"})
            .as_text(),
        "\xF0\x9F\x8D\xBD\xEF\xB8\x8F|kitchen,k\xC3\xBC"
        "che,utensil,l\xC3\xB6"
        "ffel,gabel");
    // list order gives ascending ids
    EXPECT_EQ(query_value("SELECT name FROM categories WHERE id = 9").as_text(), "Halterungen");
    // The 30 imported rows join the 8 already there, which is also why the first import gets id 9.
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM categories").as_int(), 38);
    // The import must reach the keyword map as well as the table.
    EXPECT_EQ(scanner::auto_tagger::get_keyword_map()->at("print-in-place"), "Scharniere");
}

TEST_F(SuggestedCategories, ComparesNamesExactly) {
    // Only the first name equals a suggestion. Lower case, a trailing blank and an "o" with a
    // separate combining mark each make a different name, so 29 of 30 are still missing.
    execute(
        "INSERT INTO categories (name, icon, keywords) VALUES "
        "('K\xC3\xBC"
        "che', 'x', 'mine'), ('garten', '', ''), ('Ostern ', '', ''), "
        "('Mo\xCC\x88"
        "bel', '', '')");
    EXPECT_EQ(check(), R"({"missing":29,"total":30})");
    EXPECT_EQ(import(), R"({"ok":true,"added":29,"total":30})");
    // The user's own icon and keywords survive the import.
    EXPECT_EQ(query_value("SELECT icon || keywords FROM categories WHERE name = ?", {"K\xC3\xBC"
                                                                                     "che"})
                  .as_text(),
              "xmine");
    // A deleted suggestion is offered again and comes back with the values of the list, while the
    // similar "garten" neither replaces nor blocks it.
    execute("DELETE FROM categories WHERE name = 'Garten'");
    EXPECT_EQ(check(), R"({"missing":1,"total":30})");
    EXPECT_EQ(import(), R"({"ok":true,"added":1,"total":30})");
    EXPECT_EQ(query_value("SELECT icon || '|' || keywords FROM categories WHERE name = 'Garten'")
                  .as_text(),
              "\xF0\x9F\x8C\xB1|garden,garten,plant,pflanze,topf");
}

}  // namespace
