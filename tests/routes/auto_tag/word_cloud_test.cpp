/*
 * Tests the route that lists frequent words from file and folder names which are not yet keywords
 * of a category. A word counts once per file, however often it occurs there. The tests insert
 * files, ask with different limits and compare the exact JSON, so the order of equal counts
 * matters too.
 */
#include "routes/auto_tag/word_cloud.h"

#include <gtest/gtest.h>

#include "routes/auto_tag/auto_tag_fixture.h"

namespace {

using test_support::execute;

class WordCloud : public test_support::AutoTagRoutes {
  protected:
    std::string cloud(const std::string& query = "") const {
        return client().get("/api/auto-tag/word-cloud" + query).body;
    }
};

TEST_F(WordCloud, CountsWordsOncePerFile) {
    EXPECT_EQ(cloud(), "[]");
    file("Halter-XL.stl", "/m/Regal");  // halter is a keyword, xl too short
    file("Regal_Bein_Regal.stl", "/m/Regal");
    file("Bein_v2.stl", "C:\\Keller\\Kiste\\");  // kiste is a keyword
    file("Tisch Bein Regal.3mf", "");
    hidden_file("Tisch.gcode");
    execute("UPDATE stl_files SET directory = 'D:\\' WHERE filename = 'Tisch.gcode'");

    // "regal" is in three files, though one has it three times. With min_count=1 five words
    // remain, and a negative limit cuts that many off the end: -4 leaves one, -9 none.
    const struct {
        const char* query;
        std::string answer;
    } cases[] = {
        {"", R"([{"word":"regal","count":3},{"word":"bein","count":3}])"},
        {"?min_count=1",
         R"([{"word":"regal","count":3},{"word":"bein","count":3},{"word":"tisch","count":2},)"
         R"({"word":"keller","count":1},{"word":"gcode","count":1}])"},
        {"?min_count=-5&limit=2", R"([{"word":"regal","count":3},{"word":"bein","count":3}])"},
        {"?min_count=2&limit=-1", R"([{"word":"regal","count":3},{"word":"bein","count":3}])"},
        {"?min_count=1&limit=-4", R"([{"word":"regal","count":3}])"},
        {"?min_count=1&limit=-9", "[]"},
        {"?limit=0", "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(cloud(c.query), c.answer) << c.query;
    EXPECT_EQ(client().get("/api/auto-tag/word-cloud?limit=x").status, 422);
}

TEST_F(WordCloud, LeavesOutKeywordsAsStoredNow) {
    for (const char* name : {"Regal.stl", "Regal_Vase.stl", "regal2.stl"}) file(name, "/m");
    EXPECT_EQ(cloud("?min_count=2"), R"([{"word":"regal","count":2}])");
    scanner::auto_tagger::get_keyword_map();
    // Spaces and capitals in the stored list do not matter: "regal" disappears, while "regal2" is
    // a different word and stays.
    execute("UPDATE categories SET keywords = ' x,  REGAL , y' WHERE id = 8");
    EXPECT_EQ(cloud("?min_count=1"), R"([{"word":"regal2","count":1}])");
}

}  // namespace
