/*
 * Changes the favourite flag or the category links of many files in chunks of ids. Both writers
 * run all their chunks in one db_write_retry callback and commit once at its end, so an error in a
 * later chunk leaves the earlier ones uncommitted. For categories the requested categories are
 * checked first, then each chunk is reduced to the files that exist, and only those reach
 * change_links. Callers pass the ids through distinct_ids beforehand, since the counts are summed
 * over the chunks.
 */
#include "routes/metadata/bulk_metadata.h"

#include <array>
#include <span>
#include <unordered_set>

#include "core/database.h"
#include "http/response.h"
#include "routes/id_chunks.h"

namespace routes::metadata {

namespace {

using core::database::Connection;
using core::sqlite::Params;
using IdSpan = std::span<const std::int64_t>;

// The message in check_bulk_mode repeats these names by hand, and change_links branches on them; a
// new mode has to be added in all three places.
constexpr std::array<std::string_view, 4> VALID_MODES = {"add", "remove", "replace", "clear"};

// The first column of every row, as ids.
std::vector<std::int64_t> id_column(const std::vector<core::sqlite::Row>& rows) {
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) ids.push_back(row[0].as_int());
    return ids;
}

// "[3, 7]" as Python prints a list of integers.
std::string python_list(const std::vector<std::int64_t>& ids) {
    std::string text = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(ids[i]);
    }
    return text + "]";
}

// 400 with the ids of cat_ids, in their order, that name no category.
void check_categories_exist(Connection& conn, const std::vector<std::int64_t>& cat_ids) {
    // Filled over all chunks before anything is judged, so that the error names every unknown id
    // at once: for 3, 7 and 9 with only 7 in the table it reads "[3, 9]".
    std::unordered_set<std::int64_t> known;
    for_each_id_chunk(cat_ids, CHUNK, [&](IdSpan chunk) {
        Params params;
        append_ids(params, chunk);
        for (const std::int64_t id : id_column(conn.execute(
                 "SELECT id FROM categories WHERE id IN " + in_list(chunk.size()), params))) {
            known.insert(id);
        }
    });
    std::vector<std::int64_t> invalid;
    for (const std::int64_t id : cat_ids) {
        if (!known.contains(id)) invalid.push_back(id);
    }
    if (!invalid.empty()) {
        throw http::HttpError(400, "Ungueltige Kategorie-IDs: " + python_list(invalid));
    }
}

// sql takes the file id first and the category id second. It runs once for each combination, so 50
// files with 4 categories make 200 statements.
void for_each_pair(Connection& conn, const char* sql, const std::vector<std::int64_t>& file_ids,
                   const std::vector<std::int64_t>& cat_ids) {
    for (const std::int64_t file_id : file_ids) {
        for (const std::int64_t cat_id : cat_ids) {
            conn.execute(sql, {static_cast<long long>(file_id), static_cast<long long>(cat_id)});
        }
    }
}

void change_links(Connection& conn, const std::string& mode,
                  const std::vector<std::int64_t>& valid_fids,
                  const std::vector<std::int64_t>& cat_ids) {
    // "replace" passes through both blocks, first deleting all links of the files and then
    // inserting the new ones; "clear" stops after the deletion. valid_fids must not be empty and
    // is at most one chunk long, as it is bound in a single statement.
    if (mode == "clear" || mode == "replace") {
        Params params;
        append_ids(params, valid_fids);
        conn.execute("DELETE FROM file_categories WHERE file_id IN " + in_list(valid_fids.size()),
                     params);
    }
    if (mode == "replace" || mode == "add") {
        for_each_pair(conn,
                      "INSERT OR IGNORE INTO file_categories (file_id, category_id) VALUES (?, ?)",
                      valid_fids, cat_ids);
    } else if (mode == "remove") {
        for_each_pair(conn, "DELETE FROM file_categories WHERE file_id = ? AND category_id = ?",
                      valid_fids, cat_ids);
    }
}

}  // namespace

// Keeps an id only when the set had not seen it yet: 4, 2, 4 gives 4, 2.
std::vector<std::int64_t> distinct_ids(const std::vector<std::int64_t>& ids) {
    std::unordered_set<std::int64_t> seen;
    std::vector<std::int64_t> distinct;
    for (const std::int64_t id : ids) {
        if (seen.insert(id).second) distinct.push_back(id);
    }
    return distinct;
}

std::int64_t api_bulk_favorite(const std::vector<std::int64_t>& file_ids, bool favorite) {
    if (file_ids.empty()) return 0;
    return core::database::db_write_retry([&](Connection& conn) {
        // Declared inside the callback so that a repeated run counts from 0 again.
        std::int64_t updated = 0;
        for_each_id_chunk(file_ids, CHUNK, [&](IdSpan chunk) {
            // The flag comes first because its placeholder stands before the id list in the
            // statement.
            Params params{favorite ? 1 : 0};
            append_ids(params, chunk);
            conn.execute("UPDATE stl_files SET favorite = ? WHERE id IN " + in_list(chunk.size()),
                         params);
            // SQLite's count covers only the latest statement, so it is added up after each chunk.
            // It includes files that already had the requested flag.
            updated += conn.changes();
        });
        conn.commit();
        return updated;
    });
}

void check_bulk_mode(const std::string& mode) {
    for (const std::string_view valid : VALID_MODES) {
        if (mode == valid) return;
    }
    throw http::HttpError(
        400, std::string("mode muss einer von {'add', 'remove', 'replace', 'clear'} sein"));
}

std::int64_t api_bulk_categories(const std::vector<std::int64_t>& file_ids,
                                 const std::vector<std::int64_t>& cat_ids,
                                 const std::string& mode) {
    if (mode != "clear" && cat_ids.empty()) {
        throw http::HttpError(400,
                              std::string("category_ids darf bei diesem Modus nicht leer sein"));
    }
    return core::database::db_write_retry([&](Connection& conn) {
        // Runs before the first change, so an unknown id ends the request with nothing written.
        // Ids sent along with "clear" are checked too, though that mode does not use them.
        if (!cat_ids.empty()) check_categories_exist(conn, cat_ids);
        std::int64_t existing_count = 0;
        for_each_id_chunk(file_ids, CHUNK, [&](IdSpan chunk) {
            Params params;
            append_ids(params, chunk);
            const std::vector<std::int64_t> valid_fids = id_column(conn.execute(
                "SELECT id FROM stl_files WHERE id IN " + in_list(chunk.size()), params));
            // Counts the files found, not the links changed: adding a category a file already has
            // still counts that file.
            existing_count += static_cast<std::int64_t>(valid_fids.size());
            if (!valid_fids.empty()) change_links(conn, mode, valid_fids, cat_ids);
        });
        // One commit for all chunks: 120 files are handled as 50, 50 and 20, but become visible
        // together.
        conn.commit();
        return existing_count;
    });
}

}  // namespace routes::metadata
