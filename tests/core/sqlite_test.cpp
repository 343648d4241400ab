/*
 * Pins down what callers may rely on in the SQLite wrapper: which statements open a transaction,
 * what ends it, which error type a failure becomes, how values are read, and how compiled
 * statements are kept and reused. Each fixture test works on its own database file with a table t
 * holding one row, 'seed'. Several tests open a second connection, either to see what was really
 * committed or to hold a lock or change the schema behind the first one's back.
 */
#include "core/sqlite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.h"

namespace {

using core::sqlite::Connection;
using core::sqlite::Value;
using namespace std::chrono_literals;

class SqliteConnection : public testing::Test {
  protected:
    // With a wait of 0ms a locked database fails at once, so lock conflicts show up as errors
    // instead of delays.
    Connection open() { return Connection::open(_folder / "test.db", 0ms); }

    void SetUp() override {
        Connection conn = open();
        // Runs before the first INSERT, because SQLite cannot switch to or from WAL inside a
        // transaction. The mode is stored in the file, so connections opened later use it too.
        conn.execute("PRAGMA journal_mode=WAL");
        conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, x REAL)");
        // Gets id 1, so rows added by the tests start at id 2 and their counts include this one.
        conn.execute("INSERT INTO t (name, x) VALUES ('seed', 1.5)");
        conn.commit();
    }

    std::int64_t count(Connection& conn) { return conn.scalar_int("SELECT COUNT(*) FROM t"); }

    test_support::TempFolder _folder;
};

TEST_F(SqliteConnection, OnlyRowChangingStatementsOpenATransaction) {
    struct Case {
        const char* sql;
        bool opens;
    };
    // The kind of statement decides, not its effect: the DELETE matches no row and still opens a
    // transaction. Letter case and leading comments must not matter, and a WITH is judged by the
    // statement after its common table expressions.
    const Case cases[] = {
        {"SELECT * FROM t", false},
        {"PRAGMA table_info(t)", false},
        {"CREATE TABLE IF NOT EXISTS u (a)", false},
        {"ALTER TABLE t ADD COLUMN extra TEXT", false},
        {"INSERT INTO t (name) VALUES ('a')", true},
        {"insert or ignore into t (name) values ('b')", true},
        {"UPDATE t SET x = 2", true},
        {"DELETE FROM t WHERE name = 'nobody'", true},
        {"REPLACE INTO t (id, name) VALUES (1, 'seed')", true},
        {"  -- a comment\n  /* and another */ INSERT INTO t (name) VALUES ('c')", true},
        {"WITH v AS (SELECT 'd' AS n) INSERT INTO t (name) SELECT n FROM v", true},
        {"WITH v AS (SELECT 1) SELECT * FROM v", false},
    };
    for (const Case& c : cases) {
        // A new connection for each case: closing the last one drops its uncommitted rows and its
        // write lock, which would make the next writing case fail at once.
        Connection conn = open();
        conn.execute(c.sql);
        EXPECT_EQ(conn.in_transaction(), c.opens) << c.sql;
    }
}

TEST_F(SqliteConnection, ClosingDiscardsAndCommitKeeps) {
    {
        // The inner block ends the connection's life without a commit, which must roll the row
        // back.
        Connection conn = open();
        conn.execute("INSERT INTO t (name) VALUES ('discarded')");
    }
    {
        Connection conn = open();
        conn.execute("INSERT INTO t (name) VALUES ('kept')");
        conn.commit();
        EXPECT_FALSE(conn.in_transaction());
        conn.commit();  // nothing open: nothing happens
    }
    Connection conn = open();
    EXPECT_TRUE(conn.execute("SELECT 1 FROM t WHERE name = 'discarded'").empty());
    EXPECT_EQ(conn.execute("SELECT 1 FROM t WHERE name = 'kept'").size(), 1u);
}

TEST_F(SqliteConnection, StatementsInsideAnOpenTransactionBelongToIt) {
    {
        Connection conn = open();
        conn.execute("INSERT INTO t (name) VALUES ('a')");
        // A CREATE TABLE opens no transaction of its own but joins the one the INSERT opened, so
        // closing without a commit undoes both.
        conn.execute("CREATE TABLE inside (a)");
    }
    Connection conn = open();
    EXPECT_TRUE(conn.execute("SELECT name FROM sqlite_master WHERE name = 'inside'").empty());
    EXPECT_EQ(count(conn), 1);
}

TEST_F(SqliteConnection, ScriptCommitsTheOpenTransactionFirst) {
    {
        Connection conn = open();
        conn.execute("INSERT INTO t (name) VALUES ('before script')");
        // The script runs after the pending row is committed, and its own INSERT takes effect
        // without a later commit(). The count of 2 below is 'seed' plus 'before script'.
        conn.executescript("CREATE TABLE s1 (a); INSERT INTO s1 VALUES (1); CREATE TABLE s2 (b);");
        EXPECT_FALSE(conn.in_transaction());
    }
    Connection conn = open();
    EXPECT_EQ(count(conn), 2);
    EXPECT_EQ(conn.execute("SELECT COUNT(*) FROM s1")[0][0].as_int(), 1);
}

TEST_F(SqliteConnection, ErrorsKeepTheSplitTheRetryNeeds) {
    Connection locker = open();
    Connection conn = open();
    try {
        conn.execute("INSERT INTO t (name) VALUES ('seed')");
        FAIL();
    } catch (const core::sqlite::IntegrityError& e) {
        EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed"), std::string::npos);
    }
    // Gives up the transaction of the failed INSERT, whose write lock would stop the other
    // connection's BEGIN IMMEDIATE.
    conn.rollback();
    try {
        conn.execute("SELECT * FROM missing_table");
        FAIL();
    } catch (const core::sqlite::OperationalError& e) {
        EXPECT_EQ(std::string(e.what()), "no such table: missing_table");
    }
    // Takes the write lock at once, without having to write anything, and holds it for the rest of
    // the test.
    locker.execute("BEGIN IMMEDIATE");
    try {
        conn.execute("INSERT INTO t (name) VALUES ('blocked')");
        FAIL();
    } catch (const core::sqlite::OperationalError& e) {
        EXPECT_EQ(std::string(e.what()), "database is locked");
    }
    // Two statements in one string, or a placeholder without a value, are refused as plain errors.
    EXPECT_THROW(conn.execute("SELECT 1; SELECT 2"), core::sqlite::Error);
    EXPECT_THROW(conn.execute("SELECT ?", {}), core::sqlite::Error);
}

TEST_F(SqliteConnection, RowsReadByPositionAndByNameInQueryOrder) {
    Connection conn = open();
    conn.executemany("INSERT INTO t (name, x) VALUES (?, ?)",
                     {{"b\u00e4r", 2.25}, {"null x", nullptr}, {"int x", 7}});
    // The condition id > 1 leaves out the seed row, so the three rows are the inserted ones with
    // ids 2 to 4. The columns are asked for in another order than the table has, to show that the
    // query's order counts.
    auto rows = conn.execute("SELECT x, name, id FROM t WHERE id > ? ORDER BY id", {1});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].columns(), (std::vector<std::string>{"x", "name", "id"}));
    EXPECT_EQ(rows[0]["name"].as_text(), "b\u00e4r");
    EXPECT_EQ(rows[0][0].as_real(), 2.25);
    EXPECT_TRUE(rows[1]["x"].is_null());
    EXPECT_EQ(rows[2]["x"].type(), Value::Type::Real);  // REAL affinity turns 7 into 7.0
    EXPECT_EQ(rows[0].to_json().dump(), R"({"x":2.25,"name":"bär","id":2})");
    EXPECT_THROW(rows[0]["missing"], std::out_of_range);
    // A null is not silently read as text; text_or_empty exists for that.
    EXPECT_THROW(rows[1]["x"].as_text(), std::logic_error);
}

TEST(SqliteValue, NullReadsAsEmptyTextOrZeroOtherTypesStayChecked) {
    EXPECT_EQ(Value(nullptr).text_or_empty(), "");
    EXPECT_EQ(Value("a").text_or_empty(), "a");
    EXPECT_EQ(Value(nullptr).int_or_zero(), 0);
    EXPECT_EQ(Value(7).int_or_zero(), 7);
    // A real is cut off, not rounded: 2.75 gives 2. Text is not converted at all, so "7" throws
    // below.
    EXPECT_EQ(Value(2.75).int_or_zero(), 2);
    EXPECT_THROW(Value(7).text_or_empty(), std::logic_error);
    EXPECT_THROW(Value("7").int_or_zero(), std::logic_error);
}

// Unlike text_or_empty, which throws for 7, this reading throws for no type, and it does not turn
// numbers into text either.
TEST(SqliteValue, LenientTextIsTheTextOfTextAndEmptyForAnythingElse) {
    const struct {
        Value value;
        std::string text;
    } cases[] = {
        {Value("a"), "a"}, {Value(""), ""}, {Value(nullptr), ""}, {Value(7), ""}, {Value(2.5), ""}};
    for (const auto& c : cases) EXPECT_EQ(c.value.lenient_text(), c.text) << c.value.to_json();
}

TEST_F(SqliteConnection, AScalarIsTheFirstColumnOfTheFirstRow) {
    Connection conn = open();
    conn.executemany("INSERT INTO t (name, x) VALUES (?, ?)", {{"a", 1}, {"b", 2}});
    EXPECT_EQ(conn.scalar_int("SELECT COUNT(*) FROM t"), 3);  // with the seed row
    // The rows are seed 1, a 2 and b 3, so this 3 is the id of 'b'; the second column is ignored.
    EXPECT_EQ(conn.scalar_int("SELECT id, name FROM t WHERE name = ?", {"b"}), 3);
    // No row at all is an error, so it cannot be mistaken for a stored 0.
    EXPECT_THROW(conn.scalar_int("SELECT id FROM t WHERE name = ?", {"c"}), std::out_of_range);
}

TEST_F(SqliteConnection, KeptStatementsGiveTheSameRowsAndKeepTheTransactionRule) {
    Connection conn = open();
    const char* insert = "INSERT INTO t (name, x) VALUES (?, ?)";
    conn.execute(insert, {"first", 1});
    conn.commit();
    conn.execute(insert, {"second", 2});
    EXPECT_TRUE(conn.in_transaction());  // the kept INSERT opens one again
    conn.commit();
    const char* select = "SELECT name, x FROM t WHERE x >= ? ORDER BY id";
    const auto first = conn.execute(select, {1});
    const auto again = conn.execute(select, {1});
    // The seed's x of 1.5 passes the limit of 1 along with 1 and 2, which makes three rows; with a
    // limit of 2 only 'second' is left.
    ASSERT_EQ(first.size(), 3u);
    ASSERT_EQ(again.size(), first.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(again[i].to_json(), first[i].to_json());
    }
    EXPECT_EQ(conn.execute(select, {2}).size(), 1u);
    // Five calls used two different SQL texts, so two statements are kept; beginning and
    // committing transactions adds none.
    EXPECT_EQ(conn.cached_statements(), 2u);
}

TEST_F(SqliteConnection, BindingsOfOneCallNeverReachTheNext) {
    Connection conn = open();
    const char* sql = "SELECT ? AS a, ? AS b";
    EXPECT_EQ(conn.execute(sql, {1, "x"})[0].to_json().dump(), R"({"a":1,"b":"x"})");
    // One value for two placeholders must fail, although the call before left "x" bound to the
    // second one.
    EXPECT_THROW(conn.execute(sql, {2}), core::sqlite::Error);
    const auto row = conn.execute(sql, {nullptr, 2.5})[0];
    EXPECT_TRUE(row[0].is_null());
    EXPECT_EQ(row[1].as_real(), 2.5);
    // The second row reuses the statement of the first, so its null must really replace the 3.
    conn.executemany("INSERT INTO t (name, x) VALUES (?, ?)",
                     {{"with x", 3}, {"without", nullptr}});
    EXPECT_TRUE(conn.execute("SELECT x FROM t WHERE name = 'without'")[0][0].is_null());
}

// A kept statement compiles itself again after a schema change, its own
// connection's or another's, and shows the columns of the new schema.
TEST_F(SqliteConnection, KeptStatementsFollowSchemaChanges) {
    Connection conn = open();
    Connection other = open();
    const char* sql = "SELECT * FROM t WHERE id = ?";
    EXPECT_EQ(conn.execute(sql, {1})[0].size(), 3u);
    conn.execute("ALTER TABLE t ADD COLUMN own TEXT DEFAULT 'o'");
    auto rows = conn.execute(sql, {1});
    EXPECT_EQ(rows[0].columns(), (std::vector<std::string>{"id", "name", "x", "own"}));
    // Run outside a transaction, a schema change takes effect at once, so no commit is needed
    // before the other connection sees it.
    other.execute("ALTER TABLE t ADD COLUMN theirs INTEGER DEFAULT 7");
    rows = conn.execute(sql, {1});
    // Three original columns plus own and theirs.
    ASSERT_EQ(rows[0].size(), 5u);
    EXPECT_EQ(rows[0]["theirs"].as_int(), 7);
    other.execute("DROP TABLE t");
    // The kept statement fails while the table is gone but must work again, with the new columns,
    // once t is created anew below.
    EXPECT_THROW(conn.execute(sql, {1}), core::sqlite::OperationalError);
    other.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, label TEXT)");
    other.execute("INSERT INTO t (label) VALUES ('new')");
    // Needed here because the INSERT, unlike the schema changes, opened a transaction.
    other.commit();
    rows = conn.execute(sql, {1});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["label"].as_text(), "new");
}

TEST_F(SqliteConnection, TheCacheKeepsItsBoundAndGoesWithTheConnection) {
    Connection conn = open();
    const std::size_t bound = Connection::kMaxCachedStatements;
    // Each number makes a different SQL text and so a new entry. Ten more than the bound are run,
    // so the earliest must give way, "SELECT 0 + ?" among them.
    for (std::size_t n = 0; n < bound + 10; ++n) {
        const auto rows = conn.execute("SELECT " + std::to_string(n) + " + ?", {1});
        EXPECT_EQ(rows[0][0].as_int(), static_cast<std::int64_t>(n) + 1);
    }
    EXPECT_EQ(conn.cached_statements(), bound);
    EXPECT_EQ(conn.execute("SELECT 0 + ?", {5})[0][0].as_int(), 5);  // dropped, compiled anew
    EXPECT_EQ(conn.cached_statements(), bound);
    conn.close();
    EXPECT_EQ(conn.cached_statements(), 0u);
}

TEST_F(SqliteConnection, AFailedCallLeavesTheCacheUsable) {
    Connection conn = open();
    const char* insert = "INSERT INTO t (name) VALUES (?)";
    EXPECT_THROW(conn.execute(insert, {"seed"}), core::sqlite::IntegrityError);
    conn.rollback();
    conn.execute(insert, {"fresh"});
    conn.commit();
    EXPECT_EQ(count(conn), 2);
    const char* abs = "SELECT abs(?)";  // fails in its step for the smallest integer
    EXPECT_EQ(conn.execute(abs, {-5})[0][0].as_int(), 5);
    // The absolute value of the smallest 64-bit integer does not fit into 64 bits, so SQLite
    // reports an overflow while stepping. The same kept statement must then be usable for -6.
    EXPECT_THROW(conn.execute(abs, {std::numeric_limits<long long>::min()}), core::sqlite::Error);
    EXPECT_EQ(conn.execute(abs, {-6})[0][0].as_int(), 6);
    EXPECT_THROW(conn.executemany(insert, {{"a"}, {"seed"}}), core::sqlite::IntegrityError);
    // Also takes back "a", which went in before "seed" failed. The final count of 4 is therefore
    // seed, fresh, b and c.
    conn.rollback();
    conn.executemany(insert, {{"b"}, {"c"}});
    conn.commit();
    EXPECT_EQ(count(conn), 4);
}

// PRAGMAs act while compiled: each call must compile its own.
TEST_F(SqliteConnection, PragmasRunAnewAndAreNoted) {
    Connection conn = open();
    EXPECT_FALSE(conn.settings_may_have_changed());
    conn.execute("SELECT * FROM t");
    EXPECT_FALSE(conn.settings_may_have_changed());
    // The second 0 repeats the text of the first call. If that statement were merely reused, the
    // setting could stay at 1.
    for (int value : {0, 1, 0}) {
        conn.execute("PRAGMA foreign_keys=" + std::to_string(value));
        EXPECT_EQ(conn.execute("PRAGMA foreign_keys")[0][0].as_int(), value);
    }
    EXPECT_TRUE(conn.settings_may_have_changed());
    conn.forget_setting_changes();
    // Even a script that only selects counts as a possible change of settings.
    conn.executescript("SELECT 1;");
    EXPECT_TRUE(conn.settings_may_have_changed());
}

// Reads outside a transaction share a gate of a few places: one that fails
// gives its place back, or the reads after it would wait for ever.
TEST_F(SqliteConnection, FailedReadsNeverKeepTheirPlaceAtTheReadGate) {
    Connection conn = open();
    // Far more failures than the gate has places: if each one kept its place, the readers below
    // would never get in.
    for (int n = 0; n < 600; ++n) {
        EXPECT_THROW(conn.execute("SELECT abs(?)", {std::numeric_limits<long long>::min()}),
                     core::sqlite::Error);
    }
    std::vector<std::thread> readers;
    std::atomic<int> seen{0};
    for (int n = 0; n < 16; ++n) {
        readers.emplace_back([&] {
            // Each thread has its own connection, and the 10s lets it wait for a lock instead of
            // failing at once.
            Connection own = Connection::open(_folder / "test.db", 10s);
            for (int i = 0; i < 20; ++i) seen += static_cast<int>(count(own));
        });
    }
    // The threads refer to local variables and the fixture, so they must end before the total is
    // read. Each count sees only the seed row and adds 1, giving 320.
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(seen.load(), 16 * 20);
}

TEST_F(SqliteConnection, ClosedConnectionRefusesWork) {
    Connection conn = open();
    conn.close();
    EXPECT_THROW(conn.execute("SELECT 1"), core::sqlite::Error);
    // Closing a second time must do nothing, not fail.
    conn.close();
}

}  // namespace
