/*
 * Suggests categories and tags for one stored file and stores the links a user has confirmed. The
 * suggestion path reads the file row, lets the auto-tagger work on it, then matches the suggested
 * names against the stored ones to attach ids. The apply path works with ids alone and writes all
 * its links in a single transaction.
 */
#include "routes/auto_tag/file_suggestions.h"

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "http/response.h"
#include "routes/auto_tag/tagging_rows.h"
#include "scanner/auto_tagger/suggestions.h"

namespace routes::auto_tag {

namespace {

using core::database::Connection;
using Json = nlohmann::ordered_json;

// Keeps the order of the names and drops each one without a stored row, so a suggested name that
// nobody has created does not appear in the answer.
Json id_refs(const std::vector<std::string>& names, const NameIds& ids) {
    Json refs = Json::array();
    for (const std::string& name : names) {
        if (const auto found = ids.find(name); found != ids.end()) {
            refs.push_back(Json{{"id", found->second}, {"name", name}});
        }
    }
    return refs;
}

void insert_all(Connection& conn, const char* sql, std::int64_t file_id,
                const std::vector<std::int64_t>& ids) {
    for (const std::int64_t id : ids) {
        conn.execute(sql, {static_cast<long long>(file_id), static_cast<long long>(id)});
    }
}

}  // namespace

Json api_auto_tag_single(std::int64_t file_id) {
    const std::vector<Json> rows = core::database::db_session([&](Connection& conn) {
        return file_rows(conn, std::string(kFileColumnsSelect) + " WHERE id = ?",
                         {static_cast<long long>(file_id)});
    });
    if (rows.empty()) throw http::HttpError(404, std::string("Datei nicht gefunden"));
    // Runs between two database sessions, so neither is held open while the suggestion is worked
    // out.
    const auto suggestion = scanner::auto_tagger::suggest_for_file(rows.front());
    const auto [categories, tags] = core::database::db_session([](Connection& conn) {
        return std::pair(name_ids(conn, "categories"), name_ids(conn, "tags"));
    });
    return Json{{"file_id", file_id},
                {"categories", id_refs(suggestion.categories, categories)},
                {"tags", id_refs(suggestion.tags, tags)},
                {"reasons", suggestion.reasons},
                {"confidence", suggestion.confidence}};
}

std::int64_t api_auto_tag_apply(const std::vector<ConfirmedLinks>& items) {
    if (items.empty()) return 0;
    return core::database::db_session([&](Connection& conn) {
        std::int64_t applied = 0;
        for (const ConfirmedLinks& item : items) {
            // An id of 0 counts as no file, just like null.
            if (!item.file_id || *item.file_id == 0) continue;
            // OR IGNORE passes over a link that is already stored, but in SQLite it does not cover
            // foreign key errors: those still throw, and the commit below is then not reached.
            insert_all(conn, "INSERT OR IGNORE INTO file_tags (file_id, tag_id) VALUES (?, ?)",
                       *item.file_id, item.tag_ids);
            insert_all(conn,
                       "INSERT OR IGNORE INTO file_categories (file_id, category_id) VALUES (?, ?)",
                       *item.file_id, item.category_ids);
            // Counts files named with ids, not rows inserted. Items {7, tags 1 and 2}, {null, tag
            // 3} and {9, no ids} give 1, even if file 7 had both tags before.
            if (!item.tag_ids.empty() || !item.category_ids.empty()) ++applied;
        }
        conn.commit();
        return applied;
    });
}

}  // namespace routes::auto_tag
