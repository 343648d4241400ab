#include "routes/health/statistics.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "http/response.h"
#include "util/number_format.h"

namespace routes::health {

namespace {

using core::database::Connection;
using Json = nlohmann::ordered_json;

// One element per row: the listed members from the row's columns in order.
Json elements(const std::vector<core::sqlite::Row>& rows, std::initializer_list<const char*> keys) {
    Json list = Json::array();
    for (const auto& row : rows) {
        Json element = Json::object();
        std::size_t column = 0;
        for (const char* key : keys) element[key] = row[column++].to_json();
        list.push_back(std::move(element));
    }
    return list;
}

Json latest_twelve_oldest_first(Connection& conn, const std::string& sql) {
    Json list = elements(conn.execute(sql), {"label", "value"});
    std::reverse(list.begin(), list.end());
    return list;
}

Json upper_case_labels(Json list) {
    for (Json& element : list) {
        if (!element["label"].is_string()) continue;
        std::string label = element["label"].get<std::string>();
        for (char& c : label) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        element["label"] = label;
    }
    return list;
}

// The hashes that more than one row has come from the hash index alone; only
// their rows are read, numbered by id within each hash, to sum the sizes of
// all but the first.
Json duplicates(Connection& conn) {
    const auto row = conn.execute(
                             "WITH shared AS MATERIALIZED (SELECT file_hash, COUNT(*) AS n "
                             "FROM stl_files WHERE file_hash IS NOT NULL AND file_hash != '' "
                             "GROUP BY file_hash HAVING COUNT(*) > 1) "
                             "SELECT (SELECT COUNT(*) FROM shared), "
                             "(SELECT COALESCE(SUM(n), 0) FROM shared), "
                             "(SELECT COALESCE(SUM(CASE WHEN rn > 1 THEN filesize ELSE 0 END), 0) "
                             "FROM (SELECT filesize, "
                             "ROW_NUMBER() OVER (PARTITION BY file_hash ORDER BY id) AS rn "
                             "FROM stl_files WHERE file_hash IN (SELECT file_hash FROM shared)))")
                         .at(0);
    return Json{{"groups", row[0].as_int()},
                {"files", row[1].as_int()},
                {"wasted_bytes", row[2].to_json()}};
}

std::function<void()>& charts_ranking_pause() {
    static std::function<void()> pause;
    return pause;
}

// The five files printed most. The ranking keeps the join, grouping and
// order it always had, so that SQLite breaks ties among equal counts as
// before (in the order its plan meets the files); it reads no file columns,
// which for every print made it read a wide row. Names and pictures are
// read for the five only, in the caller's read transaction: a file that a
// scan or the trash removed meanwhile is still there.
Json most_printed(Connection& conn) {
    Json list = Json::array();
    const auto ranking = conn.execute(
        "SELECT f.id, COUNT(*) AS n "
        "FROM print_log p JOIN stl_files f ON p.file_id = f.id "
        "GROUP BY f.id ORDER BY n DESC LIMIT 5");
    if (charts_ranking_pause()) charts_ranking_pause()();
    for (const auto& ranked : ranking) {
        const auto found = conn.execute(
            "SELECT filename, COALESCE(thumbnail_path, '') FROM stl_files WHERE id = ?",
            {ranked[0]});
        if (found.empty()) continue;  // only outside a transaction
        const auto& file = found[0];
        list.push_back(Json{{"id", ranked[0].to_json()},
                            {"name", file[0].to_json()},
                            {"thumb", file[1].to_json()},
                            {"count", ranked[1].to_json()}});
    }
    return list;
}

// The latest twelve indexing weeks, newest first. Where no row holds "now",
// the weeks are grouped by the indexed expression: read in index order, the
// twelve latest groups end the reading.
std::string indexing_weeks_sql(Connection& conn) {
    const std::string week = core::database::indexed_at_holds_now(conn)
                                 ? std::string("indexed_at")
                                 : std::string(core::database::kIndexedAtWithoutNow);
    return "SELECT strftime('%Y-%W', " + week +
           ") AS week, COUNT(*) FROM stl_files "
           "WHERE indexed_at IS NOT NULL GROUP BY week ORDER BY week DESC LIMIT 12";
}

// Every chart, read in one snapshot.
Json charts(Connection& conn) {
    // One snapshot for every figure; the session's end rolls it back.
    conn.execute("BEGIN");
    Json answer = Json::object();
    answer["format_dist"] = upper_case_labels(
        elements(conn.execute("SELECT file_type, COUNT(*) FROM stl_files GROUP BY file_type"),
                 {"label", "value"}));
    answer["rating_dist"] =
        elements(conn.execute("SELECT rating, COUNT(*) FROM stl_files WHERE rating > 0 "
                              "GROUP BY rating ORDER BY rating ASC"),
                 {"label", "value"});
    answer["unrated_count"] = conn.scalar_int("SELECT COUNT(*) FROM stl_files WHERE rating = 0");
    answer["category_dist"] = elements(
        conn.execute("SELECT c.id, c.name, c.icon, COUNT(fc.file_id) AS n FROM categories c "
                     "JOIN file_categories fc ON fc.category_id = c.id "
                     "GROUP BY c.id ORDER BY n DESC"),
        {"id", "label", "icon", "value"});
    answer["color_dist"] = Json::array();  // read last, shown fifth
    answer["tag_cloud"] =
        elements(conn.execute("SELECT t.id, t.name, t.color, COUNT(ft.file_id) AS n "
                              "FROM tags t JOIN file_tags ft ON ft.tag_id = t.id "
                              "GROUP BY t.id ORDER BY n DESC"),
                 {"id", "name", "color", "count"});
    answer["recent_trend"] = latest_twelve_oldest_first(conn, indexing_weeks_sql(conn));
    // Read from the material index ("> ''": as for the colour labels
    // below). Equal counts rank by material, descending: so they ranked
    // when the prints were grouped by sorting.
    answer["material_ranking"] =
        elements(conn.execute("SELECT material, COUNT(*) AS n FROM print_log "
                              "WHERE material IS NOT NULL AND material != '' "
                              "AND material > '' "
                              "GROUP BY material ORDER BY n DESC, material DESC LIMIT 10"),
                 {"label", "value"});
    answer["most_printed"] = most_printed(conn);
    answer["print_timeline"] = latest_twelve_oldest_first(
        conn,
        "SELECT strftime('%Y-%m', printed_at) AS month, COUNT(*) FROM print_log "
        "WHERE printed_at IS NOT NULL GROUP BY month ORDER BY month DESC LIMIT 12");
    answer["duplicates"] = duplicates(conn);
    // "> ''" holds for every text but the empty one (the column keeps
    // numbers as text) and lets the label index read only the labels.
    answer["color_dist"] =
        elements(conn.execute("SELECT color_label, COUNT(*) AS n FROM stl_files "
                              "WHERE color_label IS NOT NULL AND color_label != '' "
                              "AND color_label > '' "
                              "GROUP BY color_label ORDER BY n DESC"),
                 {"label", "value"});
    return answer;
}

// The charts of an earlier answer and the database's data version before
// they were read. PRAGMA data_version, asked on a connection of its own that
// never writes, changes with every commit of any other connection, in this
// process or another: while it stays, so do the charts (at 100,000 files
// they take about 100 ms to read).
struct ChartsCache {
    std::mutex mutex;
    std::optional<Connection> watcher;
    std::filesystem::path file;
    ino_t inode = 0;  // of the database file the watcher has open
    std::optional<std::int64_t> version;
    Json answer;
};

ChartsCache& charts_cache() {
    static ChartsCache cache;
    return cache;
}

ino_t inode_of(const std::filesystem::path& file) {
    struct stat facts {};
    return ::stat(file.c_str(), &facts) == 0 ? facts.st_ino : 0;
}

// The data version now, under the cache's lock; a watcher is opened for the
// database file in use (another one, or one made anew, forgets the charts).
std::int64_t current_data_version(ChartsCache& cache) {
    const std::filesystem::path& file = core::config::DB_PATH();
    const ino_t inode = inode_of(file);
    if (!cache.watcher || cache.file != file || cache.inode != inode) {
        cache.watcher.reset();
        cache.version.reset();
        cache.watcher.emplace(core::database::get_db());
        cache.file = file;
        cache.inode = inode;
    }
    return cache.watcher->scalar_int("PRAGMA data_version");
}

Json cached_charts() {
    ChartsCache& cache = charts_cache();
    std::optional<std::int64_t> version;
    {
        std::lock_guard lock(cache.mutex);
        try {
            version = current_data_version(cache);
        } catch (const core::sqlite::Error&) {
            cache.watcher.reset();  // read without the cache
        }
        if (version && cache.version == version) return cache.answer;
    }
    // Read after the version: these charts are at least as new as it says.
    Json answer = core::database::db_session([](Connection& conn) { return charts(conn); });
    if (version) {
        std::lock_guard lock(cache.mutex);
        cache.version = version;
        cache.answer = answer;
    }
    return answer;
}

}  // namespace

http::Response api_stats_kpi(http::Request&) {
    return core::database::db_session([](Connection& conn) {
        const auto row = conn.execute(
                                 "SELECT COUNT(*), COALESCE(SUM(filesize), 0), "
                                 "COALESCE(SUM(CASE WHEN favorite = 1 THEN 1 ELSE 0 END), 0), "
                                 "COALESCE(SUM(CASE WHEN file_type = 'stl' THEN 1 ELSE 0 END), 0), "
                                 "COALESCE(SUM(CASE WHEN file_type = '3mf' THEN 1 ELSE 0 END), 0), "
                                 "COALESCE(SUM(CASE WHEN file_type = 'obj' THEN 1 ELSE 0 END), 0) "
                                 "FROM stl_files")
                             .at(0);
        const std::int64_t total = row[0].as_int();
        const std::int64_t favorites = row[2].as_int();
        Json answer = Json::object();
        answer["total_files"] = total;
        answer["total_size"] = row[1].to_json();
        answer["fav_count"] = favorites;
        answer["fav_pct"] =
            total > 0 ? Json(util::python_round(
                            static_cast<double>(favorites) / static_cast<double>(total) * 100.0, 1))
                      : Json(0);
        answer["stl_count"] = row[3].as_int();
        answer["tmf_count"] = row[4].as_int();
        answer["obj_count"] = row[5].as_int();
        return http::Response::json(answer);
    });
}

http::Response api_stats_charts(http::Request&) { return http::Response::json(cached_charts()); }

void set_charts_ranking_pause(std::function<void()> pause) {
    charts_ranking_pause() = std::move(pause);
}

}  // namespace routes::health
