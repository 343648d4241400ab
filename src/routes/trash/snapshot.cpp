/*
 * Copies a file row's rating, favourite flag, notes, colour label and linked tags and categories
 * into one JSON object, and writes such an object onto a row later. read_metadata_snapshot does
 * the reading and throws on failure; the two null-returning wrappers catch that, one on the
 * caller's connection and one on its own session. Writing uses one session: first the row's
 * fields, then the link rows, then the commit. Tags and categories are resolved against the
 * current tables, because ids saved earlier may no longer exist.
 */
#include "routes/trash/snapshot.h"

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "core/tee.h"

namespace routes::trash {

namespace {

using core::sqlite::Connection;
using core::sqlite::Value;

// SQL NULL becomes "" here, so the snapshot holds a text that snapshot_text can write back
// unchanged.
Json text_or_empty(const Value& value) { return value.is_null() ? Json("") : value.to_json(); }

Json rows_as_objects(Connection& conn, const std::string& sql, std::int64_t file_id) {
    Json list = Json::array();
    for (const auto& row : conn.execute(sql, {file_id})) list.push_back(row.to_json());
    return list;
}

// One table of named things (tags or categories) to resolve against.
std::optional<std::int64_t> resolve_in(Connection& conn, const std::string& table,
                                       std::optional<std::int64_t> saved_id,
                                       const std::optional<std::string>& saved_name) {
    // The id wins, so a tag renamed since the snapshot is still found. If {"id": 7, "name": "PLA"}
    // was saved and row 7 is gone, the name lookup can still find "PLA" under id 12. The table
    // name is joined into the SQL because a placeholder cannot stand for it; the callers here pass
    // literals, while id and name are bound.
    if (saved_id) {
        const auto rows = conn.execute("SELECT id FROM " + table + " WHERE id = ?", {*saved_id});
        if (!rows.empty()) return rows[0][0].as_int();
    }
    if (saved_name && !saved_name->empty()) {
        const auto rows =
            conn.execute("SELECT id FROM " + table + " WHERE name = ?", {*saved_name});
        if (!rows.empty()) return rows[0][0].as_int();
    }
    return std::nullopt;
}

// A missing or non-numeric id is no error: resolve_in then goes straight to the name.
std::optional<std::int64_t> saved_id_of(const Json& entry) {
    const auto it = entry.find("id");
    if (it == entry.end() || !it->is_number()) return std::nullopt;
    return it->get<std::int64_t>();
}

std::optional<std::string> saved_name_of(const Json& entry) {
    const auto it = entry.find("name");
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Links every entry of the list that resolves; returns how many did.
int link_entries(Connection& conn, std::int64_t file_id, const Json& snapshot, const char* key,
                 const std::string& table, const std::string& link_sql) {
    // A snapshot without this list, or with something other than an array there, links nothing and
    // counts 0.
    const auto it = snapshot.find(key);
    if (it == snapshot.end() || !it->is_array()) return 0;
    int count = 0;
    for (const Json& entry : *it) {
        // A malformed entry is passed over alone; the entries after it are still linked.
        if (!entry.is_object()) continue;
        const auto id = resolve_in(conn, table, saved_id_of(entry), saved_name_of(entry));
        if (!id) continue;
        // OR IGNORE lets an existing link stand, yet the entry is still counted. The result is
        // therefore the number of resolved entries, not of inserted rows, and two entries
        // resolving to the same id count twice.
        conn.execute(link_sql, {file_id, *id});
        ++count;
    }
    return count;
}

Value snapshot_text(const Json& snapshot, const char* key) {
    const auto it = snapshot.find(key);
    if (it == snapshot.end() || !it->is_string()) return Value("");
    return Value(it->get<std::string>());
}

// A missing rating becomes 0. Integers are tested first because is_number also accepts them, and a
// saved 4 would otherwise be bound as 4.0. A value of another kind yields a default-constructed
// Value.
Value rating_member(const Json& snapshot) {
    const auto it = snapshot.find("rating");
    if (it == snapshot.end()) return Value(0);
    if (it->is_number_integer()) return Value(it->get<long long>());
    if (it->is_number()) return Value(it->get<double>());
    return Value();
}

void report_snapshot_failure(std::int64_t file_id, const std::exception& error) {
    core::tee::write_stderr_line("  ⚠ Metadaten-Snapshot für id=" + std::to_string(file_id) +
                                 " fehlgeschlagen: " + error.what());
}

}  // namespace

Json read_metadata_snapshot(Connection& conn, std::int64_t file_id) {
    const auto rows = conn.execute(
        "SELECT rating, favorite, notes, color_label FROM stl_files WHERE id = ?", {file_id});
    // Null stands for "no such row", which differs from the object with empty lists that an
    // existing row without tags or categories gives.
    if (rows.empty()) return nullptr;
    const auto& row = rows[0];
    Json snapshot = Json::object();
    snapshot["tags"] = rows_as_objects(
        conn,
        "SELECT t.id, t.name, t.color FROM tags t JOIN file_tags ft ON ft.tag_id = t.id "
        "WHERE ft.file_id = ?",
        file_id);
    snapshot["categories"] =
        rows_as_objects(conn,
                        "SELECT c.id, c.name, c.icon FROM categories c "
                        "JOIN file_categories fc ON fc.category_id = c.id WHERE fc.file_id = ?",
                        file_id);
    snapshot["rating"] = row["rating"].int_or_zero();
    // A NULL flag reads as not favourite; the null test comes first so that as_int is not called
    // on NULL.
    snapshot["favorite"] = !row["favorite"].is_null() && row["favorite"].as_int() != 0;
    snapshot["notes"] = text_or_empty(row["notes"]);
    snapshot["color_label"] = text_or_empty(row["color_label"]);
    return snapshot;
}

// Calls read_metadata_snapshot on the caller's connection and turns an exception into null, so
// losing the metadata does not stop the caller's own work.
Json snapshot_or_null(Connection& conn, std::optional<std::int64_t> source_file_id) {
    if (!source_file_id) return nullptr;
    try {
        return read_metadata_snapshot(conn, *source_file_id);
    } catch (const std::exception& error) {
        report_snapshot_failure(*source_file_id, error);
        return nullptr;
    }
}

// The id is checked before the session opens, so a file without one causes no database access.
Json snapshot_in_own_session(std::optional<std::int64_t> source_file_id) {
    if (!source_file_id) return nullptr;
    try {
        return core::database::db_session(
            [&](Connection& conn) { return read_metadata_snapshot(conn, *source_file_id); });
    } catch (const std::exception& error) {
        report_snapshot_failure(*source_file_id, error);
        return nullptr;
    }
}

Json _apply_metadata_snapshot(std::int64_t file_id, const Json& snapshot) {
    return core::database::db_session([&](Connection& conn) {
        const auto favorite = snapshot.find("favorite");
        // Accepts the boolean that read_metadata_snapshot writes as well as a number, where any
        // value but 0 means favourite. The type tests must precede get, which throws on a
        // mismatched type.
        const bool is_favorite =
            favorite != snapshot.end() && ((favorite->is_boolean() && favorite->get<bool>()) ||
                                           (favorite->is_number() && favorite->get<double>() != 0));
        // All four fields are overwritten, including those the snapshot lacks: an empty object
        // sets rating 0, favourite 0 and empty texts rather than keeping what the row had.
        conn.execute(
            "UPDATE stl_files SET rating = ?, favorite = ?, notes = ?, color_label = ? "
            "WHERE id = ?",
            {rating_member(snapshot), is_favorite ? 1 : 0, snapshot_text(snapshot, "notes"),
             snapshot_text(snapshot, "color_label"), file_id});
        const int tags =
            link_entries(conn, file_id, snapshot, "tags", "tags",
                         "INSERT OR IGNORE INTO file_tags (file_id, tag_id) VALUES (?, ?)");
        const int categories = link_entries(
            conn, file_id, snapshot, "categories", "categories",
            "INSERT OR IGNORE INTO file_categories (file_id, category_id) VALUES (?, ?)");
        // Fields and links are committed together. An exception in any statement above skips this
        // line and leaves the session through the lambda.
        conn.commit();
        Json counts = Json::object();
        counts["tags"] = tags;
        counts["categories"] = categories;
        return counts;
    });
}

std::optional<std::int64_t> _resolve_tag_id(Connection& conn, std::optional<std::int64_t> saved_id,
                                            const std::optional<std::string>& saved_name) {
    return resolve_in(conn, "tags", saved_id, saved_name);
}

std::optional<std::int64_t> _resolve_cat_id(Connection& conn, std::optional<std::int64_t> saved_id,
                                            const std::optional<std::string>& saved_name) {
    return resolve_in(conn, "categories", saved_id, saved_name);
}

}  // namespace routes::trash
