/*
 * Keeps a list ordered by last use and an index into it in step, so a compiled statement is found
 * by its text without searching the list.
 */
#include "core/statement_cache.h"

#include <sqlite3.h>

namespace core::sqlite {

void StatementDeleter::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Statement StatementCache::take(std::string_view sql) {
    const auto found = _index.find(sql);
    if (found == _index.end()) return nullptr;
    const auto entry = found->second;
    Statement stmt = std::move(entry->stmt);
    // The index entry goes first, because its key views text owned by the list entry.
    _index.erase(found);
    _entries.erase(entry);
    return stmt;
}

void StatementCache::put_back(std::string_view sql, Statement stmt) {
    if (_capacity == 0 || _index.contains(sql)) return;  // dropping finalizes it
    sqlite3_reset(stmt.get());
    sqlite3_clear_bindings(stmt.get());
    _entries.push_front(Entry{std::string(sql), std::move(stmt)});
    // The key must view the stored copy, as the caller's sql may not outlive the call.
    _index.emplace(_entries.front().sql, _entries.begin());
    if (_entries.size() > _capacity) {
        _index.erase(_entries.back().sql);
        _entries.pop_back();
    }
}

void StatementCache::clear() {
    _index.clear();
    _entries.clear();
}

}  // namespace core::sqlite
