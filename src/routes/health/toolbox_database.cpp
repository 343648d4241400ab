/*
 * Counts leftovers in the library database, deletes them and compacts the database file. The check
 * and the clean-up use the same orphan conditions, written from FROM onwards so that either a
 * count or a delete can be put in front. The clean-up runs its deletions in one session and
 * commits after the last. The compaction measures the database file and its log before and after
 * the vacuum and answers with the sizes in MiB.
 */
#include "routes/health/toolbox_database.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/config.h"
#include "core/database.h"
#include "http/response.h"
#include "util/number_format.h"

namespace routes::health {

namespace {

using core::database::Connection;
using Json = nlohmann::ordered_json;

// Relies on tag_id not being NULL in file_tags: a single NULL in the inner list would keep NOT IN
// from matching any row. The same holds for the two conditions below.
constexpr const char* kOrphanTags =
    "FROM tags WHERE id NOT IN (SELECT DISTINCT tag_id FROM file_tags)";
constexpr const char* kOrphanCategories =
    "FROM categories WHERE id NOT IN (SELECT DISTINCT category_id FROM file_categories)";
constexpr const char* kOrphanPrints =
    "FROM print_log WHERE file_id NOT IN (SELECT id FROM stl_files)";

std::int64_t count_from(Connection& conn, const char* from_where) {
    return conn.scalar_int(std::string("SELECT COUNT(*) ") + from_where);
}

std::int64_t delete_from(Connection& conn, const char* from_where) {
    conn.execute(std::string("DELETE ") + from_where);
    // Read straight after the delete, before another statement on this connection can replace the
    // count.
    return conn.changes();
}

std::uintmax_t size_or_zero(const std::filesystem::path& file) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    // On failure file_size returns the largest possible value, so ec decides. A log file that does
    // not exist counts as 0 bytes.
    return ec ? 0 : size;
}

// Rounded to one decimal: 1572864 bytes give 1.5.
double mib(double bytes) { return util::python_round(bytes / 1024.0 / 1024.0, 1); }

}  // namespace

http::Response api_toolbox_db_check(http::Request&) {
    return core::database::db_session([](Connection& conn) {
        const std::int64_t placeholders = conn.scalar_int(
            "SELECT COUNT(*) FROM stl_files WHERE file_hash = '' OR file_hash IS NULL");
        const std::int64_t corrupt =
            conn.scalar_int("SELECT COUNT(*) FROM stl_files WHERE file_hash = 'corrupt'");
        const std::int64_t orphan_tags = count_from(conn, kOrphanTags);
        const std::int64_t orphan_cats = count_from(conn, kOrphanCategories);
        const std::int64_t orphan_prints = count_from(conn, kOrphanPrints);
        const std::int64_t total_files = conn.scalar_int("SELECT COUNT(*) FROM stl_files");
        const std::int64_t lazy_3mf =
            conn.scalar_int("SELECT COUNT(*) FROM stl_files WHERE geometry_parsed = 0");
        // Counts hashes that occur more than once, not files: three files with the same hash add
        // one.
        const std::int64_t duplicates = conn.scalar_int(
            "SELECT COUNT(*) FROM (SELECT file_hash FROM stl_files WHERE file_hash != '' AND "
            "file_hash != 'corrupt' AND file_hash IS NOT NULL GROUP BY file_hash "
            "HAVING COUNT(*) > 1)");
        Json answer = Json::object();
        answer["total_files"] = total_files;
        answer["placeholders"] = placeholders;
        answer["corrupt"] = corrupt;
        answer["orphan_tags"] = orphan_tags;
        answer["orphan_cats"] = orphan_cats;
        answer["orphan_prints"] = orphan_prints;
        answer["lazy_3mf"] = lazy_3mf;
        answer["duplicates"] = duplicates;
        // Unparsed geometry and duplicates are reported but do not count as issues.
        answer["issues"] = placeholders + corrupt + orphan_tags + orphan_cats + orphan_prints;
        return http::Response::json(answer);
    });
}

http::Response api_toolbox_db_cleanup(http::Request&) {
    return core::database::db_session([](Connection& conn) {
        Json answer = Json::object();
        // Goes first, so that print entries still pointing to the removed files match
        // kOrphanPrints further down in the same run.
        answer["corrupt_removed"] = delete_from(conn, "FROM stl_files WHERE file_hash = 'corrupt'");
        answer["orphan_tags_removed"] = delete_from(conn, kOrphanTags);
        answer["orphan_cats_removed"] = delete_from(conn, kOrphanCategories);
        answer["orphan_prints_removed"] = delete_from(conn, kOrphanPrints);
        conn.commit();
        std::int64_t total = 0;
        // The total is added to the answer only after this loop, which therefore sums the four
        // counts alone: 2, 5, 0 and 3 give 10.
        for (const auto& [key, removed] : answer.items()) total += removed.get<std::int64_t>();
        answer["total_cleaned"] = total;
        return http::Response::json(answer);
    });
}

http::Response api_toolbox_vacuum(http::Request&) {
    const std::filesystem::path db = core::config::DB_PATH();
    // SQLite keeps the write-ahead log beside the database, under the same name with this ending.
    const std::filesystem::path wal = db.string() + "-wal";
    const double db_before = static_cast<double>(size_or_zero(db));
    const double wal_before = static_cast<double>(size_or_zero(wal));
    core::database::db_session([](Connection& conn) {
        // Moves logged pages into the database file and cuts the log to zero length, unless
        // another connection holds it back. VACUUM fails inside an open transaction, so nothing
        // may be left uncommitted ahead of it.
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)");
        conn.execute("VACUUM");
        // The session's connection stays open for the next one, so the
        // rewritten pages would wait in the log: move them into the file now.
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)");
    });
    const double db_after = static_cast<double>(size_or_zero(db));
    const double wal_after = static_cast<double>(size_or_zero(wal));
    Json answer = Json::object();
    answer["size_before_mb"] = mib(db_before);
    answer["size_after_mb"] = mib(db_after);
    answer["wal_before_mb"] = mib(wal_before);
    answer["wal_after_mb"] = mib(wal_after);
    // File and log are taken together, so pages that merely move from one to the other do not
    // count as saved. With 50 and 10 MiB before and 45 and 0 after, the answer is 15.0; it is
    // negative if the two have grown.
    answer["saved_mb"] = mib(db_before + wal_before - db_after - wal_after);
    return http::Response::json(answer);
}

}  // namespace routes::health
