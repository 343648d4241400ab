// A thin owner of one SQLite connection over the C API. It keeps the
// transaction rule that every writer of the system relies on: a row-changing
// statement opens a deferred transaction when none is open, commit is
// explicit, and closing a connection never commits. Compiled statements are
// kept for reuse by their SQL text (PRAGMAs excepted: they act while compiled).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;

namespace core::sqlite {

class StatementCache;

// An error of the engine, with its primary result code (SQLITE_*).
class Error : public std::runtime_error {
  public:
    Error(int code, const std::string& message) : std::runtime_error(message), _code(code) {}
    int code() const { return _code; }

  private:
    int _code;
};

// Operational failures: a locked database ("database is locked"), a missing
// table or column, a failed file access, a busy wait that ran out.
class OperationalError : public Error {
  public:
    using Error::Error;
};

// Constraint violations (UNIQUE, NOT NULL, FOREIGN KEY, CHECK).
class IntegrityError : public Error {
  public:
    using Error::Error;
};

// One SQL value: NULL, a 64-bit integer, a double or a text (a BLOB column
// reads as text holding its bytes).
class Value {
  public:
    enum class Type { Null, Integer, Real, Text };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool v) : _v(std::int64_t{v}) {}
    Value(int v) : _v(std::int64_t{v}) {}
    Value(long v) : _v(std::int64_t{v}) {}
    Value(long long v) : _v(std::int64_t{v}) {}
    Value(unsigned v) : _v(std::int64_t{v}) {}
    Value(unsigned long v) : _v(static_cast<std::int64_t>(v)) {}
    Value(double v) : _v(v) {}
    Value(std::string v) : _v(std::move(v)) {}
    Value(std::string_view v) : _v(std::string(v)) {}
    Value(const char* v) : _v(std::string(v)) {}

    Type type() const { return static_cast<Type>(_v.index()); }
    bool is_null() const { return type() == Type::Null; }
    // Integer as stored; a Real is truncated. Throws std::logic_error for
    // NULL and Text.
    std::int64_t as_int() const;
    // Real or Integer; throws std::logic_error for NULL and Text.
    double as_real() const;
    // Text only; throws std::logic_error otherwise.
    const std::string& as_text() const;
    // The same, with NULL read as "" and as 0 (a column the row leaves empty).
    std::string text_or_empty() const;
    std::int64_t int_or_zero() const;
    // The text of a Text value and "" for any other (NULL or a number), for
    // columns whose rows may hold anything; never throws.
    std::string lenient_text() const;
    nlohmann::ordered_json to_json() const;

    bool operator==(const Value&) const = default;

  private:
    std::variant<std::monostate, std::int64_t, double, std::string> _v;
};

using Params = std::vector<Value>;

// A result row: values by position or by column name, column names in the
// order of the query.
class Row {
  public:
    Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
        : _columns(std::move(columns)), _values(std::move(values)) {}

    std::size_t size() const { return _values.size(); }
    const Value& operator[](std::size_t index) const { return _values.at(index); }
    // Throws std::out_of_range when the query has no such column.
    const Value& operator[](std::string_view column) const;
    const std::vector<std::string>& columns() const { return *_columns; }
    // {column: value, ...} in query order.
    nlohmann::ordered_json to_json() const;

  private:
    std::shared_ptr<const std::vector<std::string>> _columns;
    std::vector<Value> _values;
};

class Connection {
  public:
    // Opens (creating when missing) the database file; statements wait up to
    // busy_wait for a lock. Throws OperationalError.
    static Connection open(const std::filesystem::path& file, std::chrono::milliseconds busy_wait);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs one statement with its parameters and returns every result row.
    // INSERT, UPDATE, DELETE and REPLACE open a deferred transaction first
    // when none is open; other statements run in autocommit outside one.
    std::vector<Row> execute(std::string_view sql, const Params& params = {});
    // The first column of the first row as an integer (a count, a maximum);
    // throws std::out_of_range when the statement gives no row.
    std::int64_t scalar_int(std::string_view sql, const Params& params = {});
    // The same statement once per parameter row (one transaction rule check).
    void executemany(std::string_view sql, const std::vector<Params>& rows);
    // Commits an open transaction, then runs the statements of the script one
    // after another, each taking effect at once.
    void executescript(std::string_view sql);

    // Ends the open transaction; nothing when none is open.
    void commit();
    void rollback();
    bool in_transaction() const;

    std::int64_t last_insert_rowid() const;
    // Rows changed by the latest INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    // The file of the main database; empty for one in memory.
    std::filesystem::path file() const;

    // Closes now, discarding an open transaction. Later use throws.
    void close();

    // True once a PRAGMA or a script has run since the last
    // forget_setting_changes(): either may have changed a connection setting.
    bool settings_may_have_changed() const { return _settings_touched; }
    void forget_setting_changes() { _settings_touched = false; }

    // How many compiled statements are kept for reuse (at most kMaxCachedStatements).
    std::size_t cached_statements() const;
    static constexpr std::size_t kMaxCachedStatements = 64;

  private:
    class CachedStatement;

    explicit Connection(sqlite3* db);
    sqlite3* handle() const;

    sqlite3* _db = nullptr;
    std::unique_ptr<StatementCache> _statements;
    bool _settings_touched = false;
};

}  // namespace core::sqlite
