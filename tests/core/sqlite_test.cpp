#include "core/sqlite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "support/temp_folder.h"

namespace {

using core::sqlite::Connection;
using core::sqlite::Value;
using namespace std::chrono_literals;

class SqliteConnection : public testing::Test {
  protected:
    Connection open() { return Connection::open(_folder / "test.db", 0ms); }

    void SetUp() override {
        Connection conn = open();
        conn.execute("PRAGMA journal_mode=WAL");
        conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, x REAL)");
        conn.execute("INSERT INTO t (name, x) VALUES ('seed', 1.5)");
        conn.commit();
    }

    std::int64_t count(Connection& conn) {
        return conn.execute("SELECT COUNT(*) FROM t")[0][0].as_int();
    }

    test_support::TempFolder _folder;
};

TEST_F(SqliteConnection, OnlyRowChangingStatementsOpenATransaction) {
    struct Case {
        const char* sql;
        bool opens;
    };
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
        Connection conn = open();
        conn.execute(c.sql);
        EXPECT_EQ(conn.in_transaction(), c.opens) << c.sql;
    }
}

TEST_F(SqliteConnection, ClosingDiscardsAndCommitKeeps) {
    {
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
    conn.rollback();
    try {
        conn.execute("SELECT * FROM missing_table");
        FAIL();
    } catch (const core::sqlite::OperationalError& e) {
        EXPECT_EQ(std::string(e.what()), "no such table: missing_table");
    }
    locker.execute("BEGIN IMMEDIATE");
    try {
        conn.execute("INSERT INTO t (name) VALUES ('blocked')");
        FAIL();
    } catch (const core::sqlite::OperationalError& e) {
        EXPECT_EQ(std::string(e.what()), "database is locked");
    }
    EXPECT_THROW(conn.execute("SELECT 1; SELECT 2"), core::sqlite::Error);
    EXPECT_THROW(conn.execute("SELECT ?", {}), core::sqlite::Error);
}

TEST_F(SqliteConnection, RowsReadByPositionAndByNameInQueryOrder) {
    Connection conn = open();
    conn.executemany("INSERT INTO t (name, x) VALUES (?, ?)",
                     {{"b\u00e4r", 2.25}, {"null x", nullptr}, {"int x", 7}});
    auto rows = conn.execute("SELECT x, name, id FROM t WHERE id > ? ORDER BY id", {1});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].columns(), (std::vector<std::string>{"x", "name", "id"}));
    EXPECT_EQ(rows[0]["name"].as_text(), "b\u00e4r");
    EXPECT_EQ(rows[0][0].as_real(), 2.25);
    EXPECT_TRUE(rows[1]["x"].is_null());
    EXPECT_EQ(rows[2]["x"].type(), Value::Type::Real);  // REAL affinity turns 7 into 7.0
    EXPECT_EQ(rows[0].to_json().dump(), R"({"x":2.25,"name":"bär","id":2})");
    EXPECT_THROW(rows[0]["missing"], std::out_of_range);
    EXPECT_THROW(rows[1]["x"].as_text(), std::logic_error);
}

TEST_F(SqliteConnection, ClosedConnectionRefusesWork) {
    Connection conn = open();
    conn.close();
    EXPECT_THROW(conn.execute("SELECT 1"), core::sqlite::Error);
    conn.close();
}

}  // namespace
