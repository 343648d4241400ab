/*
 * Carries out the steps that tags and categories have in common, with a LabelKind supplying the
 * table, column and title. Those table and column names are pasted into the SQL, so they must come
 * from constants such as kTag, while ids and names travel as bound parameters. listed_rows,
 * delete_label and untag_all open their own session; write_unique_name works in the caller's and
 * leaves the commit to it.
 */
#include "routes/tags/label_rows.h"

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "http/response.h"
#include "util/unicode_class.h"
#include "util/utf8.h"

namespace routes::tags {

namespace {

using core::database::Connection;

// For kTag: "DELETE FROM file_tags WHERE tag_id = ?".
std::string link_delete_sql(const LabelKind& kind) {
    return "DELETE FROM " + std::string(kind.link_table) + " WHERE " +
           std::string(kind.link_column) + " = ?";
}

}  // namespace

std::string trimmed(std::string_view text) { return std::string(util::strip_unicode_space(text)); }

std::string required_name(const LabelKind& kind, std::string_view name) {
    std::string clean = trimmed(name);
    if (clean.empty()) throw http::HttpError(400, std::string(kind.title) + "-Name erforderlich");
    // Measured after trimming and in characters: 200 times "ä" passes although it takes 400 bytes,
    // 201 are refused.
    if (util::utf8_length(clean) > kMaxNameLength) {
        throw http::HttpError(400, std::string(kind.title) + "-Name zu lang (höchstens " +
                                       std::to_string(kMaxNameLength) + " Zeichen)");
    }
    return clean;
}

// Leaves the uniqueness test to the database instead of looking first, so no other write can slip
// in between. Any integrity error of the statement is answered as a taken name.
void write_unique_name(Connection& conn, const LabelKind& kind, std::string_view sql,
                       const core::sqlite::Params& params, const std::string& name) {
    try {
        conn.execute(sql, params);
    } catch (const core::sqlite::IntegrityError&) {
        throw http::HttpError(409, std::string(kind.title) + " '" + name + "' existiert bereits");
    }
}

nlohmann::ordered_json listed_rows(std::string_view sql) {
    return core::database::db_session([&](Connection& conn) {
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (const auto& row : conn.execute(sql)) rows.push_back(row.to_json());
        return rows;
    });
}

// Links and row go in one commit, so no link outlives its row. An unknown id deletes nothing and
// raises no error.
void delete_label(const LabelKind& kind, std::int64_t id) {
    core::database::db_session([&](Connection& conn) {
        conn.execute(link_delete_sql(kind), {static_cast<long long>(id)});
        conn.execute("DELETE FROM " + std::string(kind.table) + " WHERE id = ?",
                     {static_cast<long long>(id)});
        conn.commit();
    });
}

std::int64_t untag_all(const LabelKind& kind, std::int64_t id) {
    return core::database::db_session([&](Connection& conn) {
        conn.execute(link_delete_sql(kind), {static_cast<long long>(id)});
        // Counts the rows of the latest statement, so it is read directly after the DELETE.
        const std::int64_t removed = conn.changes();
        conn.commit();
        return removed;
    });
}

}  // namespace routes::tags
