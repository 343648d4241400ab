/*
 * Checks how the comma-separated keywords of the categories table become a map from keyword to
 * category name, and when that map is read again. The map is cached for the whole process, so the
 * fixture resets it around each test and gives the test a database of its own. Tests fill the
 * table first and then ask for the map, because the first request loads it. The fixed list of weak
 * keywords is tested without a database.
 */
#include "scanner/auto_tagger/keyword_map.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/database.h"
#include "support/data_dir.h"

namespace scanner::auto_tagger {
namespace {

using core::sqlite::Params;

class KeywordMapTest : public testing::Test {
  protected:
    KeywordMapTest() {
        testing::internal::CaptureStderr();
        core::database::init_db();
        testing::internal::GetCapturedStderr();
        // init_db seeds categories with keywords of their own, which would otherwise show up in
        // the expected maps.
        execute("DELETE FROM categories");
        reset_keyword_map_for_testing();
    }
    ~KeywordMapTest() override { reset_keyword_map_for_testing(); }

    void execute(const std::string& sql, const Params& params = {}) {
        core::database::db_session([&](core::database::Connection& conn) {
            conn.execute(sql, params);
            conn.commit();
        });
    }
    void add_category(int id, const std::string& name, const char* keywords) {
        // A null pointer is stored as SQL NULL, not as an empty text.
        execute("INSERT INTO categories (id, name, keywords) VALUES (?, ?, ?)",
                {id, name, keywords ? Params::value_type(keywords) : Params::value_type()});
    }

    // As a member it exists before the constructor body runs, so init_db already works in the
    // temporary folder.
    test_support::TempDataDir data_;
};

TEST_F(KeywordMapTest, KeywordsAreTrimmedLowerCasedAndMappedToTheCategoryAsStored) {
    // The first list has four pieces: "gear", an empty one that is dropped, "zahnrad" without its
    // no-break space, and "gear" again, which adds nothing. The NULL list of Deko adds no entry.
    add_category(1, "Mechanisch", " Gear ,, ZAHNRAD\u00a0,gear");
    add_category(2, "Deko", nullptr);
    add_category(3, "Geh\u00e4use", "spool holder,\u00dcBERZUG");
    const auto map = get_keyword_map();
    const KeywordMap expected = {{"gear", "Mechanisch"},
                                 {"zahnrad", "Mechanisch"},
                                 {"spool holder", "Geh\u00e4use"},
                                 {"\u00fcberzug", "Geh\u00e4use"}};
    EXPECT_EQ(*map, expected);
}

TEST_F(KeywordMapTest, AKeywordOfSeveralCategoriesBelongsToTheHighestId) {
    // The higher id is inserted first, so a map built in insertion order would give "Alt" and
    // fail.
    add_category(9, "Neu", "halter");
    add_category(1, "Alt", "halter");
    EXPECT_EQ(get_keyword_map()->at("halter"), "Neu");
}

TEST_F(KeywordMapTest, TheMapIsReadOnceUntilAReloadAndAHeldMapNeverChanges) {
    add_category(1, "Deko", "vase");
    const auto first = get_keyword_map();
    execute("UPDATE categories SET keywords = 'lampe'");
    // This compares the pointers and not the contents, so even an equal map that was newly built
    // would fail.
    EXPECT_EQ(get_keyword_map(), first) << "read again without a reload";

    reload_keywords();
    // The reload must build a new map, because callers may still be reading the old one.
    EXPECT_EQ(first->count("vase"), 1u) << "a held map changed";
    const auto second = get_keyword_map();
    EXPECT_EQ(*second, (KeywordMap{{"lampe", "Deko"}}));
}

TEST_F(KeywordMapTest, WithoutTheKeywordsColumnTheMapIsEmptyAndSilent) {
    // The linking table goes first because it refers to categories.
    execute("DROP TABLE file_categories");
    execute("DROP TABLE categories");
    execute("CREATE TABLE categories (id INTEGER PRIMARY KEY, name TEXT)");
    execute("INSERT INTO categories (name) VALUES ('Deko')");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(get_keyword_map()->empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(KeywordMapTest, AFailedLoadIsReportedOnceAndNotRetriedUntilAReload) {
    add_category(1, "Deko", "vase");
    std::filesystem::remove_all(core::config::DB_DIR());
    // A plain file now stands where the database folder was, so no database can be created below
    // it.
    test_support::write_file(core::config::DB_DIR(), "not a folder");  // the database cannot open
    core::database::reset_persistent_settings();

    testing::internal::CaptureStdout();
    EXPECT_TRUE(get_keyword_map()->empty());
    // The second call must return the empty map without another attempt or message.
    EXPECT_TRUE(get_keyword_map()->empty());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("  \u26a0 auto_tagger: Keywords laden fehlgeschlagen: "), 0u) << printed;
    // The first line feed is also the last character, so exactly one line was printed.
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "reported more than once: " << printed;
}

TEST(WeakKeywords, TheElevenGenericWordsCountHalf) {
    for (const char* word : {"bin", "cap", "clip", "feet", "foot", "mini", "model", "plug", "shell",
                             "sign", "spring"}) {
        EXPECT_TRUE(is_weak_keyword(word)) << word;
    }
    // The comparison is exact: a capital letter or a plural is enough to make a word count in
    // full.
    for (const char* word : {"gear", "Bin", "models", ""})
        EXPECT_FALSE(is_weak_keyword(word)) << word;
}

}  // namespace
}  // namespace scanner::auto_tagger
