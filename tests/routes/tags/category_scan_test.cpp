/*
 * Checks the automatic assignment of files to a category by keyword, from text cutting up to the
 * stored links. scan_text builds one text from file name and folder, split_scan_text cuts it into
 * pieces, and keyword_matches looks for the pieces of a keyword in them. The CategoryScan tests
 * then run the route on category 50 and compare its four counters and the remaining links, since a
 * scan both adds and removes.
 */
#include "routes/tags/category_scan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "routes/database_routes.h"
#include "routes/tags.h"
#include "util/utf8.h"

namespace {

using Json = nlohmann::ordered_json;
using Pieces = std::vector<std::string>;
using routes::tags::scan_text;
using routes::tags::split_scan_text;
using test_support::execute;
using test_support::query_value;

// The words a file offers to a one-piece keyword.
Pieces words(const std::string& filename, const std::string& directory) {
    Pieces all;
    for (std::string& piece : split_scan_text(scan_text(filename, directory))) {
        // The length is counted in characters, so a lone "ä" is dropped although it takes two
        // bytes.
        if (util::utf8_length(piece) >= 2) all.push_back(piece);
    }
    return all;
}

TEST(ScanWords, CutsNamesAndTwoInnermostFolders) {
    // Capitals split a file name but not a folder: WallMount gives "wall" and "mount" as a file
    // and "wallmount" as a folder. One model ending is cut off, so Vase.stl.stl keeps one "stl",
    // while .step stays as a word. Of /a/b/c only b and c are used, and backslashes separate
    // folders too.
    const struct {
        const char* filename;
        const char* directory;
        Pieces words;
    } cases[] = {
        {"WallMount_Mk2.STL",
         "/prints/Home/Bathroom/",
         {"wall", "mount", "mk2", "home", "bathroom"}},
        {"x.stl", "/Models/WallMount", {"models", "wallmount"}},
        {"Vase.3MF", "", {"vase"}},
        {"Vase.step", "", {"vase", "step"}},
        {"Vase.stl.stl", "", {"vase", "stl"}},
        {"2024_Calendar.stl", "/a/b/c", {"2024", "calendar", "b", "c"}},
        {"Teil_v2 (Kopie)[1].obj",
         "D:\\Models\\Kitchen\\Spoons",
         {"teil", "v2", "kopie", "kitchen", "spoons"}},
        {"\xC3\x84"
         "-GRO\xC3\x9F"
         "E.stl",
         "/",
         {"gro\xC3\x9F"
          "e"}},
        {"", "C:\\", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filename);
        Pieces expected;
        for (const std::string& w : c.words) {
            // Drops the one-letter entries from the table, just as words() does, so "b" and "c"
            // are listed for the reader but not compared.
            if (w.size() >= 2) expected.push_back(w);
        }
        EXPECT_EQ(words(c.filename, c.directory), expected);
    }
}

TEST(ScanWords, KeywordsMatchWholeWordsOrRuns) {
    // The pieces are print, in, place, hinge, followed by the folders a and b.
    const Pieces hinge = split_scan_text(scan_text("Print_in_Place_Hinge.stl", "/a/b"));
    // A keyword has to cover whole pieces that follow each other in the same order. "place hinge"
    // does, "place print" does not, and "hin" is only part of a word. The single letter "a" is
    // refused although a folder has that name.
    const struct {
        const char* keyword;
        bool matches;
    } cases[] = {
        {"print-in-place", true},
        {"print in place", true},
        {"in-place", true},
        {"place hinge", true},
        {"hinge", true},
        {"hin", false},
        {"a", false},
        {"place print", false},
        {"print-in-place-x", false},
    };
    for (const auto& c : cases) {
        // The keyword goes through the same splitter as the file text, which makes
        // "print-in-place" and "print in place" equal.
        EXPECT_EQ(routes::tags::keyword_matches(split_scan_text(c.keyword), hinge), c.matches)
            << c.keyword;
    }
    // Keywords are separated at commas only, trimmed and put in lower case, including the umlaut;
    // empty entries vanish, and the blank inside "wall mount" stays.
    EXPECT_EQ(routes::tags::scan_keywords("Halter , Bathroom,,wall mount, \u00c4PFEL ,"),
              Pieces({"halter", "bathroom", "wall mount", "\u00e4pfel"}));
}

class CategoryScan : public test_support::RoutesOnDatabase {
  protected:
    CategoryScan() : RoutesOnDatabase(routes::tags::add_routes) {
        // The fixed id 50 lets the helpers below address this category without looking it up.
        execute("INSERT INTO categories (id, name, keywords) VALUES (50, 'Bad', ?)",
                {"Halter , Bathroom,,wall mount"});
    }

    std::int64_t file(const std::string& name, const std::string& directory,
                      bool hidden = false) const {
        test_support::FileRow row(directory);
        row.named(name);
        if (hidden) row.hidden();
        return row.insert();
    }
    void link(std::int64_t id) const {
        execute("INSERT INTO file_categories VALUES (?, 50)", {static_cast<long long>(id)});
    }
    std::string scan() const { return client().post("/api/categories/50/auto-scan", "").body; }
    std::string members() const {
        // The inner query sorts first to give the joined list a fixed order, and COALESCE turns
        // the NULL of an empty set into empty text.
        return query_value(
                   "SELECT COALESCE(group_concat(file_id), '') FROM (SELECT file_id FROM "
                   "file_categories WHERE category_id = 50 ORDER BY file_id)")
            .as_text();
    }
};

TEST_F(CategoryScan, WorkedExampleThenSecondCall) {
    const std::int64_t match = file("WallMount_Mk2.STL", "/prints/Home/Bathroom/");
    const std::int64_t by_hand = file("Zahnrad.stl", "/prints/Gears");
    const std::int64_t hidden = file("Halter.stl", "/prints", true);
    const std::int64_t already = file("Seifen-Halter.3mf", "/x");
    // The first file matches but has no link yet. Of the three linked here, the gear does not
    // match and the hidden one is not considered despite its name, so both links go, which makes
    // removed 2. Only "already" keeps its link.
    for (const std::int64_t id : {by_hand, hidden, already}) link(id);
    EXPECT_EQ(scan(), R"({"matched":2,"already_assigned":1,"newly_assigned":1,"removed":2})");
    EXPECT_EQ(members(), std::to_string(match) + "," + std::to_string(already));
    // Nothing is left to change, so a second scan reports both matches as already assigned.
    EXPECT_EQ(scan(), R"({"matched":2,"already_assigned":2,"newly_assigned":0,"removed":0})");
}

TEST_F(CategoryScan, SeparatorKeywordsMatchTheirRun) {
    execute("UPDATE categories SET keywords = 'print-in-place, wall mount' WHERE id = 50");
    const std::int64_t hinge = file("Print_in_Place_Hinge.stl", "/m");
    const std::int64_t mount = file("WallMount.stl", "/m");
    file("Place_in_Print.stl", "/m");
    // The folder name stays one piece, "wallmount", so the two-piece keyword "wall mount" does not
    // match it, unlike the file WallMount.stl above.
    file("x.stl", "/wallmount");
    EXPECT_EQ(scan(), R"({"matched":2,"already_assigned":0,"newly_assigned":2,"removed":0})");
    EXPECT_EQ(members(), std::to_string(hinge) + "," + std::to_string(mount));
}

TEST_F(CategoryScan, BlankKeywordsRemoveEveryLink) {
    for (const std::string keywords : {"  ", ""}) {
        // Appending the keyword text to the folder gives the files of the two rounds different
        // paths.
        link(file("Halter.stl", "/a" + keywords));
        link(file("Halter.stl", "/b" + keywords, true));
        execute("UPDATE categories SET keywords = ? WHERE id = 50", {keywords});
        EXPECT_EQ(scan(), R"({"matched":0,"already_assigned":0,"newly_assigned":0,"removed":2})");
    }
    link(file("Halter.stl", "/c"));
    execute("UPDATE categories SET keywords = NULL WHERE id = 50");
    EXPECT_EQ(scan(), R"({"matched":0,"already_assigned":0,"newly_assigned":0,"removed":1})");
    link(file("Halter.stl", "/d"));
    // Only separators and blanks leave no keyword at all, so this behaves like empty or NULL text:
    // no file matches and the existing link is removed.
    execute("UPDATE categories SET keywords = ' , ,' WHERE id = 50");
    EXPECT_EQ(scan(), R"({"matched":0,"already_assigned":0,"newly_assigned":0,"removed":1})");
    EXPECT_EQ(members(), "");
}

TEST_F(CategoryScan, UnknownCategoryIs404) {
    const http::TestResponse r = client().post("/api/categories/99/auto-scan", "");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"detail":"Kategorie nicht gefunden"})");
    // An id that is no number is refused with 422, before there is any category to look for.
    EXPECT_EQ(client().post("/api/categories/x/auto-scan", "").status, 422);
}

}  // namespace
