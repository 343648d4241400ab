/*
 * Creates and changes tags, each in one database session that commits before the answer is
 * returned. Names are cleaned and checked before the session opens, so a blank one costs no write.
 */
#include "routes/tags/tag_routes.h"

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "routes/tags/label_rows.h"

namespace routes::tags {

namespace {

using core::database::Connection;
using Json = nlohmann::ordered_json;

}  // namespace

Json api_tags() {
    // The hidden test stands in the join's ON, not in a WHERE, so a tag with no files or only
    // hidden ones keeps its row; COUNT(f.id) skips the NULLs and gives 0.
    return listed_rows(
        "SELECT t.id, t.name, t.color, COUNT(f.id) as count "
        "FROM tags t LEFT JOIN file_tags ft ON t.id = ft.tag_id "
        "LEFT JOIN stl_files f ON ft.file_id = f.id AND f.hidden = 0 "
        "GROUP BY t.id ORDER BY t.name");
}

Json api_create_tag(const std::string& name, const std::string& color) {
    const std::string clean = required_name(kTag, name);
    const std::int64_t id = core::database::db_session([&](Connection& conn) {
        write_unique_name(conn, kTag, "INSERT INTO tags (name, color) VALUES (?, ?)",
                          {clean, color}, clean);
        // Read on the connection that did the insert, before another insert there replaces it.
        const std::int64_t new_id = conn.last_insert_rowid();
        conn.commit();
        return new_id;
    });
    return Json{{"id", id}, {"name", clean}, {"color", color}};
}

Json api_update_tag(std::int64_t tag_id, const std::optional<std::string>& name,
                    const std::optional<std::string>& color) {
    const std::optional<std::string> new_name =
        name ? std::optional(required_name(kTag, *name)) : std::nullopt;
    const long long id = tag_id;
    return core::database::db_session([&](Connection& conn) {
        // The name goes first: a taken one ends the call before the colour is written.
        if (new_name) {
            write_unique_name(conn, kTag, "UPDATE tags SET name=? WHERE id=?", {*new_name, id},
                              *new_name);
        }
        if (color) conn.execute("UPDATE tags SET color=? WHERE id=?", {trimmed(*color), id});
        conn.commit();
        const auto rows = conn.execute("SELECT id, name, color FROM tags WHERE id=?", {id});
        return rows.empty() ? Json{{"id", tag_id}} : rows.front().to_json();
    });
}

}  // namespace routes::tags
