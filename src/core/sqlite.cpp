/*
 * Runs SQL on one SQLite connection and turns results and errors into C++ values and exceptions. A
 * call to execute takes a kept statement or compiles one, binds the parameters, reads all rows
 * into memory and hands the statement back if nothing failed. The first statement that changes
 * rows opens a transaction, which stays open across calls until commit or rollback; closing the
 * connection discards it. Reads outside a transaction pass a gate shared by the whole process. The
 * engine's settings must be made before the first connection opens, which Connection::open sees
 * to.
 */
#include "core/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <semaphore>
#include <thread>

#include "core/statement_cache.h"

namespace core::sqlite {

namespace {

// The engine's result codes split the way the retry logic needs them.
[[noreturn]] void throw_error(int code, const std::string& message) {
    // Extended codes carry the primary one in their low byte: SQLITE_CONSTRAINT_UNIQUE is 2067,
    // and 2067 & 0xff gives 19, SQLITE_CONSTRAINT.
    int primary = code & 0xff;
    switch (primary) {
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
            throw IntegrityError(primary, message);
        case SQLITE_ERROR:
        case SQLITE_PERM:
        case SQLITE_ABORT:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_INTERRUPT:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
        case SQLITE_EMPTY:
        case SQLITE_SCHEMA:
            throw OperationalError(primary, message);
        // Codes such as SQLITE_CORRUPT or SQLITE_NOMEM land here and are thrown as the plain
        // Error.
        default:
            throw Error(primary, message);
    }
}

// The text belongs to the connection's latest failure, so call this before another call on db
// replaces it.
[[noreturn]] void throw_last_error(sqlite3* db, int code) { throw_error(code, sqlite3_errmsg(db)); }

// Skips white space and SQL comments.
std::string_view skip_space_and_comments(std::string_view sql) {
    // Loops because space and comments may alternate. A comment without an end swallows the rest
    // of the text.
    for (;;) {
        while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front()))) {
            sql.remove_prefix(1);
        }
        if (sql.starts_with("--")) {
            auto end = sql.find('\n');
            sql.remove_prefix(end == std::string_view::npos ? sql.size() : end + 1);
        } else if (sql.starts_with("/*")) {
            auto end = sql.find("*/", 2);
            sql.remove_prefix(end == std::string_view::npos ? sql.size() : end + 2);
        } else {
            return sql;
        }
    }
}

bool is_blank_sql(std::string_view sql) { return skip_space_and_comments(sql).empty(); }

// Gives the leading letters in upper case, so "select*" yields "SELECT". Text that starts with
// another character, such as "(", yields an empty word, which no check here matches.
std::string first_keyword(std::string_view sql) {
    sql = skip_space_and_comments(sql);
    std::string word;
    for (char c : sql) {
        if (!std::isalpha(static_cast<unsigned char>(c))) break;
        word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return word;
}

// Statements that change rows and therefore open a transaction.
bool changes_rows(const std::string& keyword, sqlite3_stmt* stmt) {
    if (keyword == "INSERT" || keyword == "UPDATE" || keyword == "DELETE" || keyword == "REPLACE") {
        return true;
    }
    // WITH can introduce a SELECT as well as an INSERT, so the compiled statement is asked.
    return keyword == "WITH" && !sqlite3_stmt_readonly(stmt);
}

// A PRAGMA does its work (a setting, a read) while it is compiled: a kept
// one run again would repeat neither.
bool is_reusable(const std::string& keyword) { return keyword != "PRAGMA"; }

// A statement that is kept is compiled as a long-lived one; like every
// statement of sqlite3_prepare_v3 it compiles itself again when the schema
// changed meanwhile.
Statement prepare(sqlite3* db, std::string_view sql, bool persistent) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const unsigned flags = persistent ? SQLITE_PREPARE_PERSISTENT : 0;
    // The length is passed along, so the view needs no terminating zero. SQL that is blank or just
    // comments succeeds with a null statement, which the callers test for.
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &raw, &tail);
    Statement stmt(raw);
    if (rc != SQLITE_OK) throw_last_error(db, rc);
    // The engine compiles the first statement and points tail behind it. "SELECT 1; -- done"
    // passes because the rest is blank, "SELECT 1; SELECT 2" throws.
    std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    if (!is_blank_sql(rest)) {
        throw Error(SQLITE_MISUSE, "You can only execute one statement at a time.");
    }
    return stmt;
}

// The count is checked here because SQLite would silently read an unbound parameter as NULL. A
// numbered parameter such as ?1 used twice counts once.
void bind_all(sqlite3* db, sqlite3_stmt* stmt, const Params& params) {
    int expected = sqlite3_bind_parameter_count(stmt);
    if (expected != static_cast<int>(params.size())) {
        throw Error(SQLITE_RANGE,
                    "Incorrect number of bindings supplied. The current statement uses " +
                        std::to_string(expected) + ", and there are " +
                        std::to_string(params.size()) + " supplied.");
    }
    for (int i = 0; i < expected; ++i) {
        const Value& value = params[static_cast<std::size_t>(i)];
        int rc = SQLITE_OK;
        switch (value.type()) {
            case Value::Type::Null:
                // Bind positions start at 1, the vector at 0.
                rc = sqlite3_bind_null(stmt, i + 1);
                break;
            case Value::Type::Integer:
                rc = sqlite3_bind_int64(stmt, i + 1, value.as_int());
                break;
            case Value::Type::Real:
                rc = sqlite3_bind_double(stmt, i + 1, value.as_real());
                break;
            case Value::Type::Text: {
                const std::string& text = value.as_text();
                // SQLITE_TRANSIENT makes the engine copy the text, so the parameters need not
                // outlive this call. The explicit size keeps embedded zero bytes.
                rc = sqlite3_bind_text64(stmt, i + 1, text.data(), text.size(), SQLITE_TRANSIENT,
                                         SQLITE_UTF8);
                break;
            }
        }
        if (rc != SQLITE_OK) throw_last_error(db, rc);
    }
}

Value column_value(sqlite3_stmt* stmt, int index) {
    switch (sqlite3_column_type(stmt, index)) {
        case SQLITE_INTEGER:
            return Value(static_cast<long long>(sqlite3_column_int64(stmt, index)));
        case SQLITE_FLOAT:
            return Value(sqlite3_column_double(stmt, index));
        case SQLITE_NULL:
            return Value();
        // Text and blobs both become a Text value, byte for byte.
        default: {
            // The pointer is null for an empty blob, hence the fallback. It is fetched before the
            // size, the order SQLite recommends.
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, index));
            int size = sqlite3_column_bytes(stmt, index);
            return Value(std::string(bytes ? bytes : "", static_cast<std::size_t>(size)));
        }
    }
}

// All rows of a result share this one list, which outlives the statement because the names are
// copied.
std::shared_ptr<const std::vector<std::string>> column_names(sqlite3_stmt* stmt) {
    const int count = sqlite3_column_count(stmt);
    auto columns = std::make_shared<std::vector<std::string>>();
    columns->reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) columns->emplace_back(sqlite3_column_name(stmt, i));
    return columns;
}

// Runs the statement to its end and so leaves no read open behind the returned rows. On an error
// the rows collected so far are lost with the exception.
std::vector<Row> step_all(sqlite3* db, sqlite3_stmt* stmt) {
    std::vector<Row> rows;
    int rc = sqlite3_step(stmt);
    // Only now: a statement compiled before a schema change has compiled
    // itself again in its first step, perhaps with other columns.
    const auto columns = column_names(stmt);
    const int count = static_cast<int>(columns->size());
    for (;; rc = sqlite3_step(stmt)) {
        if (rc == SQLITE_DONE) return rows;
        if (rc != SQLITE_ROW) throw_last_error(db, rc);
        std::vector<Value> values;
        values.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) values.push_back(column_value(stmt, i));
        rows.emplace_back(columns, std::move(values));
    }
}

void exec_plain(sqlite3* db, const char* sql) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_last_error(db, rc);
}

// Once per process, before the engine starts: without the allocation
// statistics (which this system never reads) each allocation of every
// connection no longer passes one process-wide lock, the main cost of many
// threads reading at once.
void configure_engine_once() {
    // A static initializer runs once even when several threads open connections together. SQLite
    // refuses this setting after it has started; the refusal is ignored and the engine works with
    // its default.
    static const bool configured = [] {
        return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    }();
    (void)configured;
}

// SQLite begins and ends every read of a WAL database under one lock of the
// process. Far more threads reading at once than there are cores only queue
// on it, and a holder that loses its core stalls them all: reads outside a
// transaction pass this gate first. They hold no lock another statement
// waits for, so no statement waits at the gate for one that waits on it.
class ReadGate {
  public:
    ReadGate() { gate().acquire(); }
    ~ReadGate() { gate().release(); }
    ReadGate(const ReadGate&) = delete;
    ReadGate& operator=(const ReadGate&) = delete;

  private:
    static constexpr std::ptrdiff_t kMaxReaders = 256;
    static std::counting_semaphore<kMaxReaders>& gate() {
        // One semaphore serves all connections. The clamp also covers hardware_concurrency
        // returning 0 when it is unknown: 0 gives 2 places, 16 gives 16, 1000 gives 256.
        static std::counting_semaphore<kMaxReaders> readers(
            std::clamp<std::ptrdiff_t>(std::thread::hardware_concurrency(), 2, kMaxReaders));
        return readers;
    }
};

bool is_plain_read(const std::string& keyword, sqlite3_stmt* stmt) {
    return (keyword == "SELECT" || keyword == "WITH") && sqlite3_stmt_readonly(stmt);
}

[[noreturn]] void throw_wrong_type(const char* wanted) {
    throw std::logic_error(std::string("SQL value is not ") + wanted);
}

}  // namespace

// A real number is cut toward zero, so 2.9 gives 2. NULL and text throw std::logic_error.
std::int64_t Value::as_int() const {
    if (const auto* i = std::get_if<std::int64_t>(&_v)) return *i;
    if (const auto* d = std::get_if<double>(&_v)) return static_cast<std::int64_t>(*d);
    throw_wrong_type("a number");
}

double Value::as_real() const {
    if (const auto* d = std::get_if<double>(&_v)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&_v)) return static_cast<double>(*i);
    throw_wrong_type("a number");
}

// The reference points into this Value and is valid as long as it is.
const std::string& Value::as_text() const {
    if (const auto* s = std::get_if<std::string>(&_v)) return *s;
    throw_wrong_type("a text");
}

// NULL becomes empty, but a number still throws; lenient_text gives empty text for both.
std::string Value::text_or_empty() const { return is_null() ? std::string() : as_text(); }

std::string Value::lenient_text() const { return type() == Type::Text ? as_text() : std::string(); }

// NULL alone becomes 0; text throws as in as_int.
std::int64_t Value::int_or_zero() const { return is_null() ? 0 : as_int(); }

nlohmann::ordered_json Value::to_json() const {
    switch (type()) {
        case Type::Null:
            return nullptr;
        case Type::Integer:
            return std::get<std::int64_t>(_v);
        case Type::Real:
            return std::get<double>(_v);
        case Type::Text:
            return std::get<std::string>(_v);
    }
    return nullptr;
}

// Compares names exactly, case included, and takes the leftmost of equal names. An unknown name
// throws std::out_of_range.
const Value& Row::operator[](std::string_view column) const {
    auto it = std::find(_columns->begin(), _columns->end(), column);
    if (it == _columns->end()) throw std::out_of_range("no column " + std::string(column));
    return _values[static_cast<std::size_t>(it - _columns->begin())];
}

nlohmann::ordered_json Row::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // With equal column names the last value wins: 1 and 2, both named "a", give {"a": 2}, whereas
    // operator[] finds the 1.
    for (std::size_t i = 0; i < _values.size(); ++i) out[(*_columns)[i]] = _values[i].to_json();
    return out;
}

Connection Connection::open(const std::filesystem::path& file,
                            std::chrono::milliseconds busy_wait) {
    configure_engine_once();
    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Wrapped before the check, because SQLite usually hands out a handle even when opening fails,
    // and it has to be closed.
    Connection conn(raw);
    if (rc != SQLITE_OK) {
        // Without a handle there is no connection to ask for a message, so the text comes from the
        // code alone.
        if (raw == nullptr) throw_error(rc, sqlite3_errstr(rc));
        throw_last_error(raw, rc);
    }
    sqlite3_busy_timeout(raw, static_cast<int>(busy_wait.count()));
    return conn;
}

// The statement of one call: the kept one of its text when there is one,
// else compiled anew. Only a call that succeeded hands it back for reuse; a
// failed one finalizes it, so that nothing of the failure is carried on.
class Connection::CachedStatement {
  public:
    CachedStatement(Connection& conn, std::string_view sql, const std::string& keyword)
        : _cache(*conn._statements), _sql(sql), _reusable(is_reusable(keyword)) {
        if (_reusable) _stmt = _cache.take(sql);
        if (!_stmt) _stmt = prepare(conn._db, sql, _reusable);
    }
    ~CachedStatement() {
        // Reached on an exception as well; then _succeeded is still false and the member _stmt
        // finalizes the statement.
        if (_succeeded && _reusable && _stmt) _cache.put_back(_sql, std::move(_stmt));
    }
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;

    sqlite3_stmt* get() const { return _stmt.get(); }
    void succeeded() { _succeeded = true; }

  private:
    StatementCache& _cache;
    // A view of the caller's text, which must outlive this object; it does, as both last for one
    // call.
    std::string_view _sql;
    bool _reusable;
    bool _succeeded = false;
    Statement _stmt;
};

Connection::Connection(sqlite3* db)
    : _db(db), _statements(std::make_unique<StatementCache>(kMaxCachedStatements)) {}

Connection::Connection(Connection&& other) noexcept
    : _db(other._db),
      _statements(std::move(other._statements)),
      _settings_touched(other._settings_touched) {
    // The moved-from object counts as closed: its null _db makes close return before it touches
    // the cache that moved away.
    other._db = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // Releases this object's own connection first, rolling back its open transaction; the
        // self-assignment test keeps that from destroying the source.
        close();
        _db = other._db;
        _statements = std::move(other._statements);
        _settings_touched = other._settings_touched;
        other._db = nullptr;
    }
    return *this;
}

Connection::~Connection() { close(); }

// Every use of the engine after close or a move ends here in an exception instead of a null
// handle.
sqlite3* Connection::handle() const {
    if (_db == nullptr) throw Error(SQLITE_MISUSE, "Cannot operate on a closed database.");
    return _db;
}

std::vector<Row> Connection::execute(std::string_view sql, const Params& params) {
    sqlite3* db = handle();
    const std::string keyword = first_keyword(sql);
    if (keyword == "PRAGMA") _settings_touched = true;
    CachedStatement stmt(*this, sql, keyword);
    // Blank SQL is no error and gives no rows.
    if (!stmt.get()) return {};
    // Bound before BEGIN, so a wrong number of parameters opens no transaction.
    bind_all(db, stmt.get(), params);
    std::vector<Row> rows;
    if (in_transaction() || !is_plain_read(keyword, stmt.get())) {
        // This transaction outlives the call. If the statement then fails, it stays open for the
        // caller to roll back, unless the engine has done so itself.
        if (changes_rows(keyword, stmt.get()) && !in_transaction()) exec_plain(db, "BEGIN");
        rows = step_all(db, stmt.get());
    } else {
        // Held while the rows are read and released on an exception too.
        ReadGate gate;
        rows = step_all(db, stmt.get());
    }
    // Must follow the last step that can throw, or a failed statement would be kept.
    stmt.succeeded();
    return rows;
}

std::int64_t Connection::scalar_int(std::string_view sql, const Params& params) {
    // No row throws std::out_of_range, and NULL throws std::logic_error: COUNT(*) over an empty
    // table gives 0, but SUM throws.
    return execute(sql, params).at(0)[0].as_int();
}

void Connection::executemany(std::string_view sql, const std::vector<Params>& rows) {
    sqlite3* db = handle();
    const std::string keyword = first_keyword(sql);
    if (keyword == "PRAGMA") _settings_touched = true;
    CachedStatement stmt(*this, sql, keyword);
    if (!stmt.get()) return;
    // One transaction covers all the rows, and it is opened even for an empty list. If the third
    // row fails, the first two remain in it until the caller decides.
    if (changes_rows(keyword, stmt.get()) && !in_transaction()) exec_plain(db, "BEGIN");
    for (const Params& params : rows) {
        bind_all(db, stmt.get(), params);
        step_all(db, stmt.get());
        // SQLite refuses new bindings on a statement that was stepped and not reset.
        sqlite3_reset(stmt.get());
        sqlite3_clear_bindings(stmt.get());
    }
    stmt.succeeded();
}

void Connection::executescript(std::string_view sql) {
    // Ends the pending transaction first, so a script may contain its own BEGIN.
    commit();
    _settings_touched = true;
    exec_plain(handle(), std::string(sql).c_str());
}

void Connection::commit() {
    // Does nothing without a transaction. The check goes through handle, so a closed connection
    // throws before _db is used.
    if (in_transaction()) exec_plain(_db, "COMMIT");
}

void Connection::rollback() {
    if (in_transaction()) exec_plain(_db, "ROLLBACK");
}

// Asks the engine instead of keeping a flag, so a rollback by the engine or a BEGIN in a script is
// noticed.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(handle()) == 0; }

// Empty for an in-memory or temporary database.
std::filesystem::path Connection::file() const {
    const char* name = sqlite3_db_filename(handle(), "main");
    return name != nullptr ? std::filesystem::path(name) : std::filesystem::path();
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle()); }

// Counts for the latest INSERT, UPDATE or DELETE; after executemany that is the last row's run,
// not the sum.
std::int64_t Connection::changes() const { return sqlite3_changes64(handle()); }

std::size_t Connection::cached_statements() const { return _statements ? _statements->size() : 0; }

void Connection::close() {
    // Makes a second close harmless and covers a moved-from object, whose _statements is null as
    // well.
    if (_db == nullptr) return;
    // With the kept statements finalized first the close is immediate; an
    // open transaction is rolled back by the engine.
    _statements->clear();
    sqlite3_close_v2(_db);
    _db = nullptr;
}

}  // namespace core::sqlite
