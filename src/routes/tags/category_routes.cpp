/*
 * Runs the category statements in database sessions and turns the rows into JSON. Create and
 * update clean their texts, write, commit, and only then call reload_keywords, so the keyword map
 * is not renewed for a change that failed. Deleting keeps the same order and removes the icon file
 * last, when the row is already gone.
 */
#include "routes/tags/category_routes.h"

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/database.h"
#include "routes/tags/label_rows.h"
#include "scanner/auto_tagger/keyword_map.h"

namespace routes::tags {

namespace {

using core::database::Connection;
using Json = nlohmann::ordered_json;

// Uses the overload that reports through error instead of throwing. A file that was never cached
// is no error, so only real failures are printed.
void remove_cached_icon(std::int64_t cat_id) {
    const std::filesystem::path icon =
        core::config::ICON_CACHE_DIR() / (std::to_string(cat_id) + ".svg");
    std::error_code error;
    std::filesystem::remove(icon, error);
    if (error) {
        std::cerr << "  Kategorie-Icon " << icon.string() << " nicht entfernt: " << error.message()
                  << '\n';
    }
}

}  // namespace

// The hidden test belongs to the join: in a WHERE clause it would drop categories without visible
// files. COUNT(f.id) skips the NULLs of unmatched links, so three links with one hidden file count
// 2.
Json api_categories() {
    return listed_rows(
        "SELECT c.id, c.name, c.icon, COALESCE(c.keywords, '') as keywords, "
        "COUNT(f.id) as count "
        "FROM categories c LEFT JOIN file_categories fc ON c.id = fc.category_id "
        "LEFT JOIN stl_files f ON fc.file_id = f.id AND f.hidden = 0 "
        "GROUP BY c.id ORDER BY c.name");
}

Json api_create_category(const std::string& name, const std::string& icon,
                         const std::string& keywords) {
    const std::string clean = required_name(kCategory, name);
    const std::string clean_icon = trimmed(icon);
    const std::string clean_keywords = trimmed(keywords);
    const std::int64_t id = core::database::db_session([&](Connection& conn) {
        write_unique_name(conn, kCategory,
                          "INSERT INTO categories (name, icon, keywords) VALUES (?, ?, ?)",
                          {clean, clean_icon, clean_keywords}, clean);
        // Read on the same connection before any further insert could change it.
        const std::int64_t new_id = conn.last_insert_rowid();
        conn.commit();
        return new_id;
    });
    scanner::auto_tagger::reload_keywords();
    return Json{{"id", id},
                {"name", clean},
                {"icon", clean_icon},
                {"keywords", clean_keywords},
                {"count", 0}};
}

Json api_update_category(std::int64_t cat_id, const CategoryChange& change) {
    // A given but blank name throws here, before a session is opened.
    const std::optional<std::string> new_name =
        change.name ? std::optional(required_name(kCategory, *change.name)) : std::nullopt;
    const long long id = cat_id;
    Json answer = core::database::db_session([&](Connection& conn) {
        // The name goes first and all updates share one commit, so a taken name ends the call with
        // icon and keywords unchanged.
        if (new_name) {
            write_unique_name(conn, kCategory, "UPDATE categories SET name=? WHERE id=?",
                              {*new_name, id}, *new_name);
        }
        if (change.icon) {
            conn.execute("UPDATE categories SET icon=? WHERE id=?", {trimmed(*change.icon), id});
        }
        if (change.keywords) {
            conn.execute("UPDATE categories SET keywords=? WHERE id=?",
                         {trimmed(*change.keywords), id});
        }
        conn.commit();
        // An UPDATE for an unknown id changes nothing and raises no error; only this read reveals
        // it. It also supplies the fields that were not given.
        const auto rows = conn.execute(
            "SELECT id, name, icon, COALESCE(keywords, '') as keywords FROM categories WHERE id=?",
            {id});
        return rows.empty() ? Json{{"id", cat_id}} : rows.front().to_json();
    });
    scanner::auto_tagger::reload_keywords();
    return answer;
}

// If the database deletion throws, the cached icon is kept along with the category.
void api_delete_category(std::int64_t cat_id) {
    delete_label(kCategory, cat_id);
    scanner::auto_tagger::reload_keywords();
    remove_cached_icon(cat_id);
}

}  // namespace routes::tags
