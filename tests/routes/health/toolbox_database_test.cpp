// The toolbox's database check, clean-up and compaction on small fixture
// databases.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "routes/health/health_fixture.h"

namespace health_test {
namespace {

using Json = nlohmann::ordered_json;
using test_support::FileRow;

class ToolboxDatabase : public HealthRoutes {
  protected:
    // Rows for every count of the check: placeholders (empty and null hash),
    // two unreadable files (one hidden, one with a tag, a category link and
    // prints of its own), two duplicate groups, a lazy 3MF row, an orphan
    // tag, category and print.
    void build_fixture() {
        // Categories already in the table would have no file and so count as orphans, which would
        // spoil the exact numbers.
        test_support::execute("DELETE FROM categories");
        const auto hashed = [](const char* hash) {
            const std::int64_t id = FileRow("/lib").insert();
            set_column(id, "file_hash", hash);
            return id;
        };
        set_column(FileRow("/lib").insert(), "file_hash", "");
        FileRow("/lib").insert();  // hash null
        // Both unreadable rows share the hash "corrupt" yet form no duplicate group: the check
        // expects two groups, "aaa" and "bbb". The hidden one still counts, in total_files as well
        // as in corrupt.
        const std::int64_t broken = hashed("corrupt");
        const std::int64_t hidden_broken = hashed("corrupt");
        set_column(hidden_broken, "hidden", 1);
        for (const char* hash : {"aaa", "aaa", "aaa", "bbb", "bbb", "ccc"}) hashed(hash);
        set_column(hashed("ddd"), "geometry_parsed", 0);

        // This tag has a file for now, so the check does not count it. It turns into an orphan
        // once the clean-up has deleted the unreadable row, and the category "Kaputt" goes the
        // same way.
        const std::int64_t only_broken_tag = add_tag("nur kaputt");
        tag_file(broken, only_broken_tag);
        add_tag("unbenutzt");
        const std::int64_t used = add_tag("benutzt");
        tag_file(hashed("eee"), used);
        categorize(broken, add_category("Kaputt"));
        add_category("Leer");
        // This print goes away with its file and is not reported; orphan_prints counts just the
        // next one, whose file 9999 does not exist.
        add_print(broken, "2026-01-01T10:00:00");
        add_print(9999, "2026-01-02T10:00:00");
    }
};

TEST_F(ToolboxDatabase, EmptyDatabaseCountsNothingAndCleansNothing) {
    test_support::execute("DELETE FROM categories");
    // Comparing the body as text fixes the order of the keys and the number format too, not just
    // the values.
    EXPECT_EQ(client().get("/api/toolbox/db-check").body,
              R"({"total_files":0,"placeholders":0,"corrupt":0,"orphan_tags":0,"orphan_cats":0,)"
              R"("orphan_prints":0,"lazy_3mf":0,"duplicates":0,"issues":0})");
    EXPECT_EQ(client().post("/api/toolbox/db-cleanup", "").body,
              R"({"corrupt_removed":0,"orphan_tags_removed":0,"orphan_cats_removed":0,)"
              R"("orphan_prints_removed":0,"total_cleaned":0})");
}

TEST_F(ToolboxDatabase, CheckCountsEveryKindOfIssue) {
    build_fixture();
    // The issues add up as 2 placeholders + 2 corrupt + 1 tag + 1 category + 1 print = 7. Lazy 3MF
    // rows and duplicate groups are reported but left out of the sum.
    EXPECT_EQ(client().get("/api/toolbox/db-check").json(),
              Json::parse(R"({"total_files": 12, "placeholders": 2, "corrupt": 2,
                              "orphan_tags": 1, "orphan_cats": 1, "orphan_prints": 1,
                              "lazy_3mf": 1, "duplicates": 2, "issues": 7})"));
}

TEST_F(ToolboxDatabase, CleanupRemovesUnreadableRowsAndOrphansOnce) {
    build_fixture();
    // The unreadable rows must go before the orphans are looked for: only then do "nur kaputt" and
    // "Kaputt" join "unbenutzt" and "Leer", which gives 2 tags and 2 categories where the check
    // found 1 of each.
    EXPECT_EQ(client().post("/api/toolbox/db-cleanup", "").json(),
              Json::parse(R"({"corrupt_removed": 2, "orphan_tags_removed": 2,
                              "orphan_cats_removed": 2, "orphan_prints_removed": 1,
                              "total_cleaned": 7})"));
    EXPECT_EQ(count_rows("stl_files"), 10);
    EXPECT_EQ(count_rows("print_log"), 0);
    EXPECT_EQ(count_rows("tags"), 1);
    EXPECT_EQ(count_rows("file_tags"), 1);
    EXPECT_EQ(client().post("/api/toolbox/db-cleanup", "").json()["total_cleaned"], 0);
    EXPECT_EQ(client().get("/api/toolbox/db-check").json()["issues"], 2);  // the placeholders
}

// The page calls a file "could not be read" by this rule alone: a model that was
// hashed but gave no triangle and no picture (an ASCII STL without one whole
// facet, a render that failed) is no unreadable row, and the clean-up keeps it.
TEST_F(ToolboxDatabase, OnlyTheScansCorruptMarkCountsAsUnreadable) {
    test_support::execute("DELETE FROM categories");
    set_column(FileRow("/lib").named("empty.stl").insert(), "file_hash", "corrupt");
    const std::int64_t no_model = FileRow("/lib").named("upper_block_ascii.stl").insert();
    // With a hash set, the row is no placeholder either, so issues stays at 1 for the corrupt row
    // alone.
    set_column(no_model, "file_hash", "0123456789abcdef0123456789abcdef");
    set_column(no_model, "triangle_count", 0);

    const Json check = client().get("/api/toolbox/db-check").json();
    EXPECT_EQ(check["total_files"], 2);
    EXPECT_EQ(check["corrupt"], 1);
    EXPECT_EQ(check["issues"], 1);
    EXPECT_EQ(client().post("/api/toolbox/db-cleanup", "").json()["corrupt_removed"], 1);
    EXPECT_EQ(count_rows("stl_files"), 1);
    EXPECT_EQ(client().get("/api/toolbox/db-check").json()["corrupt"], 0);
}

TEST_F(ToolboxDatabase, VacuumShrinksTheDatabaseAndAnswersFloats) {
    const std::string blob(4000, 'x');
    core::database::db_session([&](core::database::Connection& conn) {
        // 2000 notes of 4000 bytes make about 8 MB, so deleting half of them frees about 4 MB,
        // enough to clear the limits below.
        for (int i = 0; i < 2000; ++i) {
            conn.execute(
                "INSERT INTO stl_files (filepath, filename, directory, notes) "
                "VALUES (?, 'f', '/lib', ?)",
                {"/lib/f" + std::to_string(i), blob});
        }
        conn.commit();
        // Moves the rows from the write-ahead log into the database file, so that its size on disk
        // includes them. It stands after the commit because SQLite refuses a checkpoint inside a
        // write transaction.
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)");
        conn.execute("DELETE FROM stl_files WHERE id % 2 = 0");
        conn.commit();
    });
    const auto db_size = [] { return std::filesystem::file_size(core::config::DB_PATH()); };
    // Taken after the delete: until a vacuum, the freed pages stay in the file, so this size still
    // includes the deleted rows.
    const auto before = db_size();

    const auto answer = client().post("/api/toolbox/vacuum", "");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json body = answer.json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) {
        keys.push_back(key);
        // A size that comes out whole must be written as 0.0 and not as 0, or it would parse as an
        // integer.
        EXPECT_TRUE(value.is_number_float()) << key << " " << answer.body;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"size_before_mb", "size_after_mb", "wal_before_mb",
                                              "wal_after_mb", "saved_mb"}));
    EXPECT_LT(db_size(), before * 3 / 4);
    EXPECT_LT(body["size_after_mb"].get<double>(), body["size_before_mb"].get<double>());
    EXPECT_GT(body["saved_mb"].get<double>(), 3.0);
    EXPECT_EQ(count_rows("stl_files"), 1000);
    EXPECT_EQ(client().get("/api/toolbox/vacuum").status, 405);
}

}  // namespace
}  // namespace health_test
