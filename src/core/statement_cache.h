// The compiled statements of one SQLite connection, kept by their SQL text
// for the next call with the same text: compiling a statement costs more than
// running a small one. Bounded; the statement unused the longest goes first.
// A statement is taken out while it runs, so it is never shared, and comes
// back reset with its bindings cleared.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3_stmt;

namespace core::sqlite {

struct StatementDeleter {
    void operator()(sqlite3_stmt* stmt) const;
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

class StatementCache {
  public:
    explicit StatementCache(std::size_t capacity) : _capacity(capacity) {}
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // The kept statement of this text, taken out of the cache; null when none.
    Statement take(std::string_view sql);
    // Resets the statement, clears its bindings and keeps it, dropping the
    // least recently used one beyond the bound.
    void put_back(std::string_view sql, Statement stmt);
    // Finalizes every kept statement.
    void clear();
    std::size_t size() const { return _entries.size(); }

  private:
    struct Entry {
        std::string sql;
        Statement stmt;
    };

    std::size_t _capacity;
    std::list<Entry> _entries;  // most recently used first
    // Keys view the text of their entry, whose list node never moves.
    std::unordered_map<std::string_view, std::list<Entry>::iterator> _index;
};

}  // namespace core::sqlite
